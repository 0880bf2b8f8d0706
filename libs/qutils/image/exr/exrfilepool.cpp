// Tile loader state of tiled OpenEXR textures.
#include "qutils/image/exrfilepool.h"

#include <OpenEXR/Iex.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>

#include "qutils/image/exrthreadpool.h"

// Keeps one tiled OpenEXR file open, with a grey or colour tile buffer, for repeated reads. The
// first successful request opens it; later ones ignore their size and name arguments. Opening and
// the read callback both run under the lock.
EXRFilePool::EXRFilePool(void *owner) : owner(owner) {}

EXRFilePool::~EXRFilePool() { delete file; }

void EXRFilePool::open(int tileWidth, int tileHeight, int grey, const char *fileName) {
  EnsureEXRThreadPool();
  // In 32 bits, 65536 x 65536 would wrap to 0; here it exceeds the limit and throws.
  const long long tilePixels = static_cast<long long>(tileWidth) * tileHeight;
  if (tilePixels < 0 || tilePixels > 0x7fffffff) throw std::bad_alloc();
  const int pixels = static_cast<int>(tilePixels);
  delete file;
  // Cleared at once, so a throw below leaves no dangling pointer for the destructor.
  file = nullptr;
  // The file first: one whose bytes cannot hold a tile of its level 0 gets no tile buffer.
  std::unique_ptr<CachedTiledInputFile> opened(new (std::nothrow) CachedTiledInputFile(owner, fileName));
  if (opened) {
    const Imf::Header &header = opened->header();
    const Imath::Box2i &window = header.dataWindow();
    const int64_t width = int64_t(window.max.x) - window.min.x + 1, height = int64_t(window.max.y) - window.min.y + 1;
    opened->checkPixelBytes(header, std::min<int64_t>(tileWidth, width), std::min<int64_t>(tileHeight, height));
  }
  if (grey) {
    colorTile.freeMem();
    greyTile.reserve(pixels, true);
  } else {
    greyTile.freeMem();
    colorTile.reserve(pixels, true);
  }
  // Ownership moves last: if reserving a buffer throws, the unique_ptr still closes the file.
  file = opened.release();
}

// Gives the file only while request is running a read.
CachedTiledInputFile *EXRFilePool::getFile() { return file && file->inUse ? file : nullptr; }

void EXRFilePool::request(int tileWidth, int tileHeight, int grey, const char *fileName,
                          const std::function<void(Imf::TiledInputFile &)> &read) {
  QUtils::CriticalSectionLock guard(&lock);
  if (!opened) {
    open(tileWidth, tileHeight, grey, fileName);
    opened = 1;
  }
  if (!file) throw Iex::InputExc("Could not reuse EXR file from the file pool");
  struct InUse {
    CachedTiledInputFile *file;
    explicit InUse(CachedTiledInputFile *f) : file(f) { file->inUse = 1; }
    // Runs even when the callback throws, and before the lock is released.
    ~InUse() { file->inUse = 0; }
  } inUse(file);
  read(*getFile());
}
