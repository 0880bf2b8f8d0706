// The tiled OpenEXR render image writer: one region per tile.
#include <OpenEXR/IexBaseExc.h>
#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfThreading.h>
#include <OpenEXR/ImfTileDescription.h>

#include <cstring>
#include <exception>
#include <new>

#include "exrpixels.h"
#include "qutils/chunkedbuffer.h"
#include "qutils/framebuffer/regiondata.h"
#include "qutils/image/exrthreadpool.h"
#include "renderimage/exr/ExrFile.h"

using QUtils::ChannelType;
using QUtils::ErrorChain;
using QUtils::makeError;

ExrTiledFileData::ExrTiledFileData() = default;

// The ErrorChain of close() is dropped here, so a caller that must know whether the file was
// finished properly has to call close() itself first.
ExrTiledFileData::~ExrTiledFileData() { close(); }

// finishOutput receives outputFile and writeFailed while they still describe the run that ends;
// the resets follow it. Clearing created and createError is what lets the next create() try again
// instead of repeating the old answer.
ErrorChain ExrTiledFileData::close() {
  ErrorChain result;
  closeInput();
  result = finishOutput(outputFile, writeFailed, "ExrTiledFileData::close");
  outputFile = nullptr;
  delete headers;
  headers = nullptr;
  freeBandBuffers();
  created = 0;
  createError = QUtils::CharString();
  writeFailed = false;
  return result;
}

// Builds the header that create() hands to OpenEXR and sizes bandBuffers to one slot per list
// entry, so writeRegion can pair channels and buffers by index. Width and height must be set
// before, and a repeated call replaces the header.
ErrorChain ExrTiledFileData::setChannels(const RegionChannelList* list) {
  const char* context = "ExrTiledFileData::setChannels";
  if (!list) return makeError(context, -1, "No channels specified");
  if (width == 0 || height == 0) return makeError(context, -2, "No resolution specified yet");
  delete headers;
  headers = nullptr;
  // A first value of -1 means that no region was chosen, and the whole image is taken: 640 x 480
  // gives {-1, 0, 0, 640, 480}. The -1 stays in place, so a later call derives the region again
  // from the size of that time.
  if (renderRegion.values[0] == -1) renderRegion = RenderRegion{{-1, 0, 0, width, height}};
  const int rx = renderRegion.values[1], ry = renderRegion.values[2];
  const int rw = renderRegion.values[3], rh = renderRegion.values[4];
  try {
    // Imath boxes include their maximum corner, hence the -1: a region at x 10 with width 100
    // spans 10 to 109. The display window is the full image, the data window just the region.
    headers = new Imf::Header(Imath::Box2i(Imath::V2i(0, 0), Imath::V2i(width - 1, height - 1)),
                              Imath::Box2i(Imath::V2i(rx, ry), Imath::V2i(rx + rw - 1, ry + rh - 1)), pixelAspect,
                              Imath::V2f(0, 0), 1.0f, Imf::INCREASING_Y, compression());
    // Kept in a member because writeRegion has to pass the same value to componentNames; otherwise
    // its slice names could differ from the channels declared here.
    severalZ = countSeveralZ(*list, QUtils::ChannelFlags::NoBuffer);
    freeBandBuffers();
    bandBuffers.setCount(list->count);
    for (int i = 0; i < list->count; ++i) bandBuffers[i] = nullptr;
    for (int i = 0; i < list->count; ++i) {
      QUtils::RegionChannelCallback* c = (*list)[i];
      // A skipped entry declares no channel but keeps its index in bandBuffers.
      if (!c || (c->getFlags() & QUtils::ChannelFlags::NoBuffer)) continue;
      QUtils::CharString names[4];
      int count = ExrPixels::componentNames(c->getType(), c->getId(), severalZ, c->getName(), names);
      Imf::PixelType type = channelPixelType(c->getType(), c->getFlags());
      for (int k = 0; k < count; ++k) headers->channels().insert(names[k].ptr(), Imf::Channel(type, 1, 1, false));
    }
  } catch (const std::exception& e) {
    return makeError(context, -1, "%s", e.what());
  }
  return ErrorChain();
}

// Opens the file once. Until close() resets created, further calls only repeat the first outcome,
// a failure included.
ErrorChain ExrTiledFileData::create() {
  const char* context = "ExrTiledFileData::create";
  if (created) {
    if (!createError.empty()) return makeError(context, -1, "Error creating OpenExr file: %s", createError.ptr());
    return ErrorChain();
  }
  delete outputFile;
  outputFile = nullptr;
  ErrorChain e;
  if (bucketSizeVaries)
    e = makeError(context, -1, "Tiled OpenExr does not support variable bucket size");
  else if (!headers)
    e = makeError(context, -1, "Header not created yet");
  created = 1;
  if (e.isError()) {
    createError = e.getRecord()->message;
    return e;
  }
  try {
    // The tile layout has to be in the header before the file is constructed from it. With
    // ONE_LEVEL there is only level 0, the level writeRegion uses.
    headers->setTileDescription(Imf::TileDescription(unsigned(tileWidth), unsigned(tileHeight), Imf::ONE_LEVEL,
                                                     Imf::ROUND_DOWN));
    EnsureEXRThreadPool();
    outputFile = new EXRTiledOutputFile(fileName.ptr() ? fileName.ptr() : "", *headers, Imf::globalThreadCount());
  } catch (const std::exception& x) {
    // An empty message must not be stored: the next create() takes an empty createError for
    // success.
    createError = *x.what() ? x.what() : "unknown error";
    return makeError(context, -1, "Error creating OpenExr file: %s", x.what());
  }
  return ErrorChain();
}

// Writes one region as exactly one tile: checks its bounds against the file, stages each channel
// in its band buffer, then passes all slices to OpenEXR at once. Mismatches come back as an
// ErrorChain, while exceptions from the write itself reach the caller.
ErrorChain ExrTiledFileData::writeRegion(QUtils::QLRegionData* region) {
  const char* context = "ExrTiledFileData::writeRegion";
  // Without a tile size nothing is written and success is answered; this also keeps the divisions
  // below from dividing by zero.
  if (tileWidth == 0 || tileHeight == 0) return ErrorChain();
  if (!outputFile) return makeError(context, -1, "Header not created yet");
  // Tiles count from the data window's corner: x0 138 in a region starting at 10 with 64 pixel
  // tiles gives (138 - 10) / 64 = 2. An x0 of 140 also truncates to 2, and the comparison with the
  // tile's bounds then rejects it.
  const int tx = (region->x0 - renderRegion.values[1]) / tileWidth;
  const int ty = (region->y0 - renderRegion.values[2]) / tileHeight;
  try {
    // OpenEXR clips edge tiles to the data window and includes the maximum corner. With a window
    // 100 wide from 0 and 64 pixel tiles, tile 1 spans 64 to 99, so x1 must be 100.
    Imath::Box2i tile = outputFile->file().dataWindowForTile(tx, ty, 0);
    if (tile.min.x != region->x0 || tile.min.y != region->y0 || tile.max.x + 1 != region->x1 ||
        tile.max.y + 1 != region->y1)
      return makeError(context, -1, "Region data ((%i, %i)-(%i, %i)) and tile size ((%i, %i)-(%i, %i)) do not match",
                       region->x0, region->y0, region->x1, region->y1, tile.min.x, tile.min.y, tile.max.x + 1,
                       tile.max.y + 1);
  } catch (const Iex::ArgExc&) {
    return makeError(context, -1, "Region data ((%i, %i)-(%i, %i)) and tile size do not match", region->x0,
                     region->y0, region->x1, region->y1);
  }
  const int w = region->x1 - region->x0, h = region->y1 - region->y0;
  // The copies and strides below use w and h, and the staging buffers hold one full tile, so the
  // region's own size must agree with its bounds and fit.
  if (w != region->width || h != region->height || w > tileWidth || h > tileHeight)
    return makeError(context, -1, "Region data ((%i, %i)-(%i, %i)) and tile size do not match", region->x0,
                     region->y0, region->x1, region->y1);

  Imf::FrameBuffer frame;
  // Channels beyond the list given to setChannels have no place in the file.
  const int n = region->channels.count < bandBuffers.count ? region->channels.count : bandBuffers.count;
  for (int i = 0; i < n; ++i) {
    const QUtils::ChannelRecord& r = region->channels[i];
    // A channel skipped here gets no slice; OpenEXR fills a declared channel that has no slice
    // with zeros.
    if (!r.buffer || r.buffer->isEmpty() || (r.flags & (QUtils::ChannelFlags::NoBuffer | QUtils::ChannelFlags::NotSaved)))
      continue;
    const int bpp = QUtils::bytesPerChannelType(r.type);
    if (bpp == 0 || r.buffer->bytesPerPixel != bpp) continue;
    unsigned char* buffer = bandBuffer(i, size_t(tileWidth) * size_t(tileHeight) * size_t(bpp));
    if (!buffer) return makeError(context, -1, "Out of memory");
    const size_t pixels = size_t(w) * size_t(h);
    if (!ExrPixels::copyElements(*r.buffer, 0, int(pixels), buffer)) continue;
    // This colour channel goes out as the single component "A", read from the first float. The
    // averaging works on floats and so has to come before the conversion to half.
    const bool alpha = r.type == int(ChannelType::Color) && r.id == 125;
    if (alpha) ExrPixels::averageAlpha(buffer, pixels);
    const Imf::PixelType type = channelPixelType(r.type, r.flags);
    if (type == Imf::HALF) convertFloatsToHalfInPlace(buffer, pixels * size_t(bpp / 4));
    QUtils::CharString names[4];
    int count = ExrPixels::componentNames(r.type, r.id, severalZ, r.name, names);
    // Rows were copied without gaps, so the stride follows the region's width, not the tile's: 36
    // pixels of 12 bytes give 432.
    ExrPixels::insertSlices(frame, names, count, type, buffer, bpp, size_t(w) * size_t(bpp), region->x0, region->y0);
  }
  try {
    outputFile->file().setFrameBuffer(frame);
    outputFile->file().writeTile(tx, ty, 0);
  } catch (...) {
    // Remembered for close(), which passes it to finishOutput.
    writeFailed = true;
    throw;
  }
  return ErrorChain();
}
