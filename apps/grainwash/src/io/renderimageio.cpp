/*
 * Moves render images between files and a region of channels. On reading, the callback takes the
 * image size, channel count and descriptions before pixel data, which comes as records or goes
 * straight into a channel's own buffer; it checks records against the region, counts those that do
 * not fit and warns per channel and reason after the read. On writing, the source's colour is lent
 * or copied to a one-channel region that the file object writes out. Records may come from several
 * threads, so writing is locked per channel and the drop counts have a lock of their own.
 */
#include "io/renderimageio.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "qutils/bufstream.h"
#include "qutils/chunkedbuffer.h"
#include "qutils/fileops.h"
#include "qutils/framebuffer/channelrecord.h"
#include "qutils/framebuffer/regiondata.h"
#include "qutils/interfaces/progress.h"

namespace QUtils {

void RGBChannelCallback::initPixels(void* pixels, int count) {
  std::memset(pixels, 0, size_t(count) * size_t(bytesPerChannelType(2)));
}

void RGBChannelCallback::setValue(void* value, const void* source) { std::memcpy(value, source, 12); }

}  // namespace QUtils

ReadRegionDataCb::ReadRegionDataCb(QUtils::QLRegionData* r) : region(r) {}

ReadRegionDataCb::~ReadRegionDataCb() { delete[] channelLocks; }

int ReadRegionDataCb::setImageSize(int width, int height, float aspect) {
  QUtils::ImageRect rect;
  rect.set(0, 0, width, height);
  region->setRegion(rect);
  pixelAspect = aspect;
  return 1;
}

// A new count forgets all descriptions and lent buffers, so addChannel has to follow. The locks
// are remade only when the count changes; no writePixels may be running then, since it could hold
// one of the deleted locks.
int ReadRegionDataCb::setChannelCount(int count) {
  if (count < 0 || count > MAX_CHANNELS) return 0;
  region->setNumChannels(count);
  described.assign(size_t(count), 0);
  stores.assign(size_t(count), 0);
  if (count != channelLockCount) {
    delete[] channelLocks;
    channelLocks = count > 0 ? new QUtils::CriticalSection[size_t(count)] : nullptr;
    channelLockCount = count;
  }
  return 1;
}

int ReadRegionDataCb::addChannel(int index, int type, int id, const char* name) {
  region->setChannelInfo(index, type, id, name);
  if (index >= 0 && index < region->channels.count && size_t(index) < described.size()) described[size_t(index)] = 1;
  if (index >= 0 && index < region->channels.count && name &&
      (std::strcmp(name, "BloomIDMask") == 0 || std::strcmp(name, "GlareIDMask") == 0))
    region->channels[index].flags |= QUtils::ChannelFlags::IdMask;
  return 1;
}

int ReadRegionDataCb::writePixels(QUtils::ChunkedBuffer* pixels, int, int index, int x0, int y0, int width,
                                  int height, int, int) {
  // Threads writing different channels do not wait for each other here; records with an index out
  // of range share one lock.
  QUtils::CriticalSection* lock =
      index >= 0 && index < channelLockCount ? &channelLocks[index] : &defaultLock;
  QUtils::CriticalSectionLock hold(lock);
  const bool listed = index >= 0 && index < region->channels.count && size_t(index) < described.size() &&
                      described[size_t(index)];
  const int type = index >= 0 && index < region->channels.count ? region->channels[index].type : 0;
  // A record without pixels drops nothing.
  if (pixels && width > 0 && height > 0) {
    const int64_t right = int64_t(x0) + width, bottom = int64_t(y0) + height;
    const int size = listed ? QUtils::bytesPerChannelType(type) : 0;
    // The first matching reason is noted, one per record. In a 100 x 50 image, a record at x 100
    // is Outside, while one at x 90 with width 20 ends at 110 and is PartlyOutside, provided its
    // pixel size fits the channel type.
    if (!listed) {
      noteDropped(index, Dropped::NotListed, x0, y0, width, height, pixels->bytesPerPixel);
    } else if (x0 >= region->x1 || y0 >= region->y1 || right <= region->x0 || bottom <= region->y0) {
      noteDropped(index, Dropped::Outside, x0, y0, width, height, pixels->bytesPerPixel);
    } else if (size != pixels->bytesPerPixel) {
      noteDropped(index, Dropped::OtherSize, x0, y0, width, height, pixels->bytesPerPixel);
    } else if (x0 < region->x0 || y0 < region->y0 || right > region->x1 || bottom > region->y1) {
      noteDropped(index, Dropped::PartlyOutside, x0, y0, width, height, pixels->bytesPerPixel);
    }
  }
  // Records noted above are passed on too: the tests only gather warnings and hold nothing back.
  region->writeChannelPixels(pixels, type, index, x0, y0, width, height);
  return 1;
}

// Lends the region's own buffer so that a reader can fill it without records. It does so only for
// a described channel whose image size and pixel size match exactly; otherwise it returns null.
// The reader has to call storeFilled once the buffer is complete, or a failed read discards it.
QUtils::ChunkedBuffer* ReadRegionDataCb::channelStore(int index, int width, int height, int bytesPerPixel) {
  if (index < 0 || index >= region->channels.count || size_t(index) >= described.size() || !described[size_t(index)])
    return nullptr;
  if (region->x0 != 0 || region->y0 != 0 || region->width != width || region->height != height) return nullptr;
  if (QUtils::bytesPerChannelType(region->channels[index].type) != bytesPerPixel) return nullptr;
  region->allocateChannelBuffer(index, false);
  QUtils::ChunkedBuffer* store = region->channels[index].buffer;
  if (!store || store->bytesPerPixel != bytesPerPixel) return nullptr;
  if (stores.size() < described.size()) stores.resize(described.size(), 0);
  // States per channel: 0 nothing lent, 1 lent and not yet complete, 2 complete.
  stores[size_t(index)] = 1;
  return store;
}

void ReadRegionDataCb::storeFilled(int index) {
  if (index >= 0 && size_t(index) < stores.size() && stores[size_t(index)]) stores[size_t(index)] = 2;
}

void ReadRegionDataCb::dropUnfilledStores() {
  for (size_t i = 0; i < stores.size(); ++i) {
    // Buffers completed before the failure stay; those still at 1 may hold partial pixels. A
    // foreign buffer belongs to someone else and is just unlinked.
    if (stores[i] != 1) continue;
    QUtils::ChannelRecord& r = region->channels[int(i)];
    if (!(r.flags & QUtils::ChannelFlags::ForeignBuffer)) delete r.buffer;
    r.buffer = nullptr;
    stores[i] = 0;
  }
}

void ReadRegionDataCb::noteDropped(int index, Dropped why, int x0, int y0, int width, int height,
                                   int bytesPerPixel) {
  // writePixels holds just its channel's lock here, so two channels can arrive together; this lock
  // guards the shared map.
  QUtils::CriticalSectionLock hold(&droppedLock);
  DroppedRecords& d = dropped[{index, why}];
  // The first by position, whichever thread came first.
  if (d.count == 0 || std::make_pair(y0, x0) < std::make_pair(d.y0, d.x0)) {
    d.x0 = x0;
    d.y0 = y0;
    d.width = width;
    d.height = height;
    d.bytesPerPixel = bytesPerPixel;
  }
  ++d.count;
}

// Takes no lock, so it must run after the reading threads are done. Each channel and reason gets
// one line up to the limit; the records of the rest are summed. With lines = 2 and counts 1, 4 and
// 5, two lines appear and then a last one for 5 more records.
void ReadRegionDataCb::warnDropped(QUtils::ProgressCallback* progress, const char* name, int lines) const {
  if (!progress) return;
  int shown = 0, rest = 0;
  for (const auto& [key, d] : dropped) {
    if (shown == lines) {
      rest += d.count;
      continue;
    }
    ++shown;
    const int index = key.first;
    char channel[96];
    if (key.second == Dropped::NotListed)
      std::snprintf(channel, sizeof channel, "channel %d", index);
    else
      std::snprintf(channel, sizeof channel, "channel %d \"%s\"", index, region->channels[index].name);
    char more[48] = "";
    if (d.count > 1) std::snprintf(more, sizeof more, " (%d records)", d.count);
    char line[QUtils::ProgressCallback::MESSAGE_SIZE];
    const int w = region->width, h = region->height;
    switch (key.second) {
      case Dropped::NotListed:
        std::snprintf(line, sizeof line, "\"%s\": pixel data of %s, which is not in the channel list, ignored%s",
                      name, channel, more);
        break;
      case Dropped::Outside:
        std::snprintf(line, sizeof line,
                      "\"%s\": pixel data of %s at %d, %d (%d x %d) lies outside the %d x %d image, ignored%s", name,
                      channel, d.x0, d.y0, d.width, d.height, w, h, more);
        break;
      case Dropped::PartlyOutside:
        std::snprintf(line, sizeof line,
                      "\"%s\": pixel data of %s at %d, %d (%d x %d) lies partly outside the %d x %d image, clipped%s",
                      name, channel, d.x0, d.y0, d.width, d.height, w, h, more);
        break;
      case Dropped::OtherSize:
        std::snprintf(line, sizeof line,
                      "\"%s\": pixel data of %s has %d bytes per pixel, its type %d bytes, ignored%s", name, channel,
                      d.bytesPerPixel, QUtils::bytesPerChannelType(region->channels[index].type), more);
        break;
    }
    // Passed as an argument, so a percent sign in a file or channel name is not read as a format.
    progress->warning("%s", line);
  }
  if (rest > 0)
    progress->warning("\"%.400s\": %d more channel data records outside the image or the channel list", name, rest);
}

bool ReadRegionDataCb::setCameraInfo(const CameraInfo& camera) {
  if (cameraOut) *cameraOut = camera;
  return true;
}

bool ReadRegionDataCb::setRenderRegion(const RenderRegion& r) {
  if (renderRegionOut) *renderRegionOut = r;
  return true;
}

bool ReadRegionDataCb::setSceneInfo(SceneInfo& scene) {
  if (sceneInfoOut) *sceneInfoOut = scene;
  delete[] scene.text;
  scene.text = nullptr;
  return true;
}

// Reads what is left of the stream in pieces of 32768 bytes.
static bool readAll(PBufStream& from, QUtils::Table<unsigned char>& to) {
  to.setCount(0);
  unsigned char piece[32768];
  for (;;) {
    int got = 0;
    const int e = from.read(piece, int(sizeof piece), got);
    if (got > 0) {
      const int at = to.count;
      to.setCount(at + got);
      std::memcpy(&to[at], piece, size_t(got));
    }
    // A short read counts as the end: 40000 bytes take a full piece and one of 7232, while 65536
    // bytes take two full pieces and a third read that gets 0. Bytes that arrive along with an
    // error are kept.
    if (e != 0 || got < int(sizeof piece)) return true;
  }
}

bool ReadRegionDataCb::setStamp(PBufStream& stamp) { return readAll(stamp, stampText); }

bool ReadRegionDataCb::readNote(const char*) { return true; }

bool ReadRegionDataCb::setOverlayTexts(PBufStream& texts) { return readAll(texts, overlayTexts); }

bool hasExrExtension(const char* name) {
  if (!name) return false;
  const char* dot = std::strrchr(name, '.');
  if (!dot) return false;
  static const char exr[] = ".exr";
  // The fifth character compared is the terminating zero, so "a.exr2" fails, and a shorter ending
  // such as ".ex" mismatches at its own zero before anything past it is read.
  for (int i = 0; i < 5; ++i) {
    char c = dot[i];
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (c != exr[i]) return false;
  }
  return true;
}

// The return value tells whether there was an error, even when a missing heading or progress keeps
// it from being logged.
bool printFileError(QUtils::ProgressCallback* progress, const QUtils::ErrorChain& error, const char* heading) {
  if (!error.isError()) return false;
  if (heading && progress) {
    char text[512];
    error.getErrorMessages(text, sizeof text);
    progress->error("%s: (%s)", heading, text);
  }
  return true;
}

// Logs one line at error level, cut to what the sink takes.
static void logError(QUtils::ProgressCallback* progress, const char* format, ...) QUTILS_PRINTF_FORMAT(2, 3);
static void logError(QUtils::ProgressCallback* progress, const char* format, ...) {
  char line[QUtils::ProgressCallback::MESSAGE_SIZE];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  progress->error("%s", line);
}

// Opens the file, empties the region, reads through a callback and closes. Returns false when the
// file cannot be opened or the read fails; after a failed read the region may still hold the
// channels finished by then, and pixelAspect is written all the same.
bool readImageFile(QUtils::ProgressCallback* progress, const char* name, QUtils::QLRegionData* region,
                   float* pixelAspect, CameraInfo* camera, RenderRegion* renderRegion, SceneInfo* sceneInfo) {
  std::unique_ptr<RIFileBase> file(newRenderImageFile(name, true));
  QUtils::ErrorChain e;
  if (name && QUtils::isDirectory(name)) e = QUtils::makeError("readImageFile", EISDIR, "%s", "Is a directory");
  else e = file->Open(name, nullptr);
  if (e.isError()) {
    if (progress) {
      char text[512];
      e.getErrorMessages(text, sizeof text);
      logError(progress, "Could not open raw image file name \"%s\": %s", name ? name : "", text);
    }
    return false;
  }
  if (progress) progress->info("Reading file \"%s\"", name);
  bool ok = true;
  {
    ReadRegionDataCb callback(region);
    callback.cameraOut = camera;
    callback.renderRegionOut = renderRegion;
    callback.sceneInfoOut = sceneInfo;
    region->setNumChannels(0);
    region->freeChannels();
    const int result = file->Read(callback);
    // Has to come while the callback still knows which buffers it lent; the region outlives it and
    // would keep half-filled ones.
    if (result != 0) callback.dropUnfilledStores();
    if (pixelAspect) *pixelAspect = callback.pixelAspect;
    callback.warnDropped(progress, name);
    if (result != 0) {
      if (progress) {
        // The reader's reason; a reader that keeps none gives its code.
        char text[512];
        const QUtils::ErrorChain reason = file->lastReadError();
        if (reason.isError())
          reason.getErrorMessages(text, sizeof text);
        else
          std::snprintf(text, sizeof text, "read error %d", result);
        logError(progress, "Error reading raw image file name \"%s\": %s", name, text);
      }
      ok = false;
    } else if (progress) {
      progress->info("File read successfully.");
    }
    file->Close();
  }
  return ok;
}

QUtils::ErrorChain writeImageFile(QUtils::ProgressCallback* progress, QUtils::QLRegionData* source, const char* name) {
  if (progress) progress->info("Writing image file \"%s\"", name);
  const int width = source->getWidth(), height = source->getHeight();
  const bool exr = hasExrExtension(name);
  std::unique_ptr<RIFileBase> file(newRenderImageFile(name, false));
  QUtils::ErrorChain e;
  e = file->Create(name, nullptr);
  if (e.isError()) {
    printFileError(progress, e, "Error creating file");
    return e;
  }
  file->WriteHeader(exr ? 16 : 0x20);
  file->WTResolution(width, height, 1.0f);

  QUtils::RGBChannelCallback handler;
  auto copy = std::unique_ptr<QUtils::QLRegionData>(new QUtils::QLRegionData);
  copy->addChannel(&handler);
  QUtils::ImageRect rect;
  rect.set(0, 0, width, height);
  copy->setRegion(rect);
  const int from = source->findChannel(126);
  const QUtils::ChunkedBuffer* colour = from >= 0 ? source->channels[from].buffer : nullptr;
  // A colour of three floats for every pixel is written from where it is: the writers take the
  // first width x height elements, as a copy would hold them. The buffer counts as foreign while
  // the storage is made; then the record's flags are the handler's again (they go into .qlimg
  // files), and the pointer is taken back before the region goes.
  struct Borrowed {
    // Declared after copy, so it is destroyed first on every way out: the pointer is cleared
    // before copy's region could free the source's buffer.
    QUtils::QLRegionData* region = nullptr;
    ~Borrowed() {
      if (region) region->channels[0].buffer = nullptr;
    }
  } borrowed;
  // The product is taken in 64 bits: 50000 x 50000 is 2.5 billion, more than an int holds. Any
  // condition that fails leads to the pixel copy below.
  if (colour && !colour->isEmpty() && colour->bytesPerPixel == 12 && width > 0 && height > 0 &&
      int64_t(colour->blockPixelCapacity) >= int64_t(width) * height && copy->channels.count == 1) {
    // While the buffer is borrowed the copy loop below is skipped, so nothing is written through
    // this pointer there; source has to stay alive and unchanged until WTRegion is done.
    copy->channels[0].buffer = const_cast<QUtils::ChunkedBuffer*>(colour);
    copy->channels[0].flags |= QUtils::ChannelFlags::ForeignBuffer;
    borrowed.region = copy.get();
  }
  copy->allocateBuffers();
  copy->allocateChannelBuffer(0);
  if (borrowed.region) copy->channels[0].flags &= ~QUtils::ChannelFlags::ForeignBuffer;
  QUtils::ChunkedBuffer* to = copy->channels.count > 0 ? copy->channels[0].buffer : nullptr;
  if (!borrowed.region && from >= 0 && to && source->channels[from].buffer) {
    const QUtils::ChunkedBuffer* src = source->channels[from].buffer;
    const int floats = src->bytesPerPixel / 4;
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        // Pixels run row by row: with width 100, x 5 and y 2 give element 205. An element past
        // either buffer's capacity is left as allocated.
        const int k = y * width + x;
        if (k >= src->blockPixelCapacity || k >= to->blockPixelCapacity) continue;
        const float* a = reinterpret_cast<const float*>(src->element(k));
        float* b = reinterpret_cast<float*>(to->element(k));
        // Three or more floats give their first three, so 16-byte pixels lose the fourth; one or
        // two repeat the first as grey, 0.5 becoming 0.5, 0.5, 0.5; a pixel under 4 bytes gives
        // zeros.
        for (int c = 0; c < 3; ++c) b[c] = floats >= 3 ? a[c] : (floats >= 1 ? a[0] : 0.0f);
      }
  }

  // Each step runs only when the one before succeeded, so e still holds the first error at the
  // test below.
  e = file->WTChannelInfo(copy.get());
  if (printFileError(progress, e, "Error writing channel information")) {
  } else {
    RenderRegion region = {{0, 0, 0, width, height}};
    e = file->WTRenderRegion(region);
    if (!printFileError(progress, e, "Error writing image region information")) {
      e = file->WTRegion(copy.get(), 0, 0, 0);
      printFileError(progress, e, "Error writing image data");
    }
  }
  if (e.isError()) {
    // Close must not put a partial file in place: drop the file object unclosed.
    file.reset();
    return e;
  }
  // Closing can fail too, so success is reported only after it.
  QUtils::ErrorChain closed = file->Close();
  if (closed.isError()) {
    e = closed;
    printFileError(progress, e, "Error closing file");
  }
  if (!e.isError() && progress) progress->info("File written successfully.");
  return e;
}
