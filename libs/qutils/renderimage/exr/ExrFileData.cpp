// The scan-line OpenEXR render image writer, optionally one part per render element. The image is
// staged in bands of about 32 MiB per channel and written part by part; with OpenEXR threads the
// rows of a band are staged on as many workers of a thread manager.
#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfOutputPart.h>
#include <OpenEXR/ImfPartType.h>
#include <OpenEXR/ImfThreading.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <vector>

#include "exrpixels.h"
#include "qutils/chunkedbuffer.h"
#include "qutils/framebuffer/regiondata.h"
#include "qutils/image/exrsave.h"
#include "qutils/image/exrthreadpool.h"
#include "qutils/parallelfor.h"
#include "qutils/threadmanager.h"
#include "renderimage/exr/ExrFile.h"

using QUtils::ChannelType;
using QUtils::ErrorChain;
using QUtils::makeError;

namespace {

// Channels with either flag are dropped by setChannels and checked again against the region's own
// flags in channelStore, so a channel marked later is left out too.
const int kSkipFlags = QUtils::ChannelFlags::NoBuffer | QUtils::ChannelFlags::NotSaved;

// The region channel's store when it holds pixels of the entry's size, else null.
const QUtils::ChunkedBuffer* channelStore(QUtils::QLRegionData* region, int index, int type) {
  // Null stands for "nothing to write": a bad index, no pixels, a skip flag, or an element size
  // that differs from what the entry's type needs. The size check keeps later copies from reading
  // elements with the wrong stride.
  if (index < 0 || index >= region->channels.count) return nullptr;
  const QUtils::ChannelRecord& r = region->channels[index];
  if (!r.buffer || r.buffer->isEmpty() || (r.flags & kSkipFlags)) return nullptr;
  if (r.buffer->bytesPerPixel != QUtils::bytesPerChannelType(type)) return nullptr;
  return r.buffer;
}

// Copies the rows of one band of every kept channel into its band buffer, averages alpha and
// converts to half where the channel is written so. One index stages a run of rows of one
// channel; runs never share a byte, so any split gives the same buffers.
class BandStaging final : public QUtils::MultiThreadedFor {
 public:
  // The store covers the whole region, while the buffer holds only the current band and only the
  // columns of the data window. bpp is the element size in both.
  struct Channel {
    const QUtils::ChunkedBuffer* store;
    unsigned char* buffer;
    int bpp;
    bool alpha;
    bool half;
  };

  // Rows y .. y + n - 1, columns x0 .. x0 + w - 1 of a region regionWidth wide.
  void setBand(int y, int n) {
    bandY = y;
    bandRows = n;
    // Runs of about 256 KiB of the widest channel.
    int bpp = 4;
    // The widest channel sets one row count for all channels, so that a run number alone gives the
    // channel and its rows. With w = 1920 and 12 bytes a pixel a row is 23040 bytes, which makes
    // 11 rows per run; a band of 1472 rows then has 134 runs per channel, the last with 9 rows. w
    // must not be 0 here, which writePart ensures by returning early.
    for (const Channel& c : channels) bpp = c.bpp > bpp ? c.bpp : bpp;
    const size_t rowBytes = size_t(w) * size_t(bpp);
    rowsPerRun = int(size_t(256 << 10) / rowBytes);
    if (rowsPerRun < 1) rowsPerRun = 1;
    if (rowsPerRun > n) rowsPerRun = n > 0 ? n : 1;
    runsPerChannel = (n + rowsPerRun - 1) / rowsPerRun;
  }

  int runs() const { return runsPerChannel * int(channels.size()); }

  void stage(int run) const {
    // Runs are numbered channel by channel. With 134 runs of 11 rows per channel, run 135 is run 1
    // of channel 1 and covers rows 11 to 21 of the band.
    const Channel& c = channels[size_t(run / runsPerChannel)];
    const int first = run % runsPerChannel * rowsPerRun;
    const int last = first + rowsPerRun < bandRows ? first + rowsPerRun : bandRows;
    const size_t rowBytes = size_t(w) * size_t(c.bpp);
    unsigned char* out = c.buffer + size_t(first) * rowBytes;
    // The source index counts in full region rows from bandY and skips x0 columns, while the
    // output is packed at w pixels a row. A row that cannot be copied is zeroed, as the buffer
    // still holds the rows of an earlier band.
    for (int r = first; r < last; ++r)
      if (!ExrPixels::copyElements(*c.store, (long long)(bandY + r) * regionWidth + x0, w, out + size_t(r - first) * rowBytes))
        std::memset(out + size_t(r - first) * rowBytes, 0, rowBytes);
    const size_t pixels = size_t(last - first) * size_t(w);
    // Averaging has to come before the half conversion, which overwrites the first two bytes of
    // each float. The conversion counts floats, not pixels: bpp / 4 for each pixel. Values stay in
    // their 4-byte slots, so the strides given to the frame buffer are the same for half and
    // float.
    if (c.alpha) ExrPixels::averageAlpha(out, pixels);
    if (c.half) convertFloatsToHalfInPlace(out, pixels * size_t(c.bpp / 4));
  }

  int processIndex(int index, std::atomic<int>*, int, int) override {
    stage(index);
    return 0;
  }

  std::vector<Channel> channels;
  int regionWidth = 0, x0 = 0, w = 0;

 private:
  int bandY = 0, bandRows = 0, rowsPerRun = 1, runsPerChannel = 1;
};

// Bands of less than this stage on the calling thread.
constexpr size_t kParallelStagingBytes = size_t(1) << 20;

}  // namespace

ExrFileData::ExrFileData(bool multiPart) : multiPart(multiPart) {}

// The result of close() is lost here, so a caller that needs to know whether the file was
// completed must call close() itself first.
ExrFileData::~ExrFileData() { close(); }

// Nothing can be created yet: the data window may depend on the pixels, so headers and file are
// made in writeRegion.
ErrorChain ExrFileData::create() { return ErrorChain(); }

ErrorChain ExrFileData::close() {
  ErrorChain result;
  closeInput();
  result = finishOutput(outputFile, writeFailed, "ExrFileData::close");
  outputFile = nullptr;
  delete[] headers;
  headers = nullptr;
  headerCapacity = 0;
  partCount = 0;
  mainPart = -1;
  freeBandBuffers();
  channels.freeMem();
  created = 0;
  // Clearing the error state lets the object write another file. The channel list is gone as well,
  // so setChannels has to be called again before that.
  createError = QUtils::CharString();
  writeFailed = false;
  return result;
}

// Only a copy is kept, because the headers do not exist until buildHeaders, which hands the copy
// to the base class version.
ErrorChain ExrFileData::setCameraInfo(const CameraInfo& c) {
  camera = c;
  return ErrorChain();
}

ErrorChain ExrFileData::setQuilonInfo(const QUtils::StringHashTable& table) {
  // Passing the object's own table must leave it alone, since removeAll would empty the source
  // before it is copied.
  if (&table != &renderInfo) {
    renderInfo.removeAll();
    renderInfo.insertAll(table);
  }
  return ErrorChain();
}

void ExrFileData::setCropToAlpha(int value) { cropToAlpha = value; }

ErrorChain ExrFileData::setExtraAttributes(const char* text) {
  // A null or empty text keeps the attributes set earlier.
  if (text && *text) extraAttributes = text;
  return ErrorChain();
}

ErrorChain ExrFileData::setChannels(const RegionChannelList* list) {
  const char* context = "ExrFileData::setChannels";
  if (!list) return makeError(context, -1, "No channels specified");
  if (width == 0 || height == 0) return makeError(context, -2, "No resolution specified yet");
  channels.freeMem();
  severalZ = countSeveralZ(*list, kSkipFlags);
  freeBandBuffers();
  int kept = 0;
  for (int i = 0; i < list->count; ++i)
    if ((*list)[i] && !((*list)[i]->getFlags() & kSkipFlags)) ++kept;
  bandBuffers.setCount(kept);
  // A null slot is what makes bandBuffer allocate, so new slots must be cleared before use.
  for (int i = 0; i < kept; ++i) bandBuffers[i] = nullptr;
  channels.setCount(kept);
  int n = 0;
  for (int i = 0; i < list->count; ++i) {
    QUtils::RegionChannelCallback* c = (*list)[i];
    if (!c || (c->getFlags() & kSkipFlags)) continue;
    ExrChannelEntry& e = channels[n++];
    e = ExrChannelEntry();
    // The index is the position in the full list, counting null and skipped entries, because
    // writePart uses it to look up region->channels. If entry 1 of 4 is skipped, the kept entries
    // hold 0, 2 and 3. The region must therefore list its channels in the same order as this list.
    e.regionIndex = i;
    e.type = c->getType();
    e.id = c->getId();
    e.flags = c->getFlags();
    e.name = c->getName() ? c->getName() : "";
    e.part = -1;
  }
  return ErrorChain();
}

// Finds the part for a channel and shortens name to what is left for its component names. In a
// multi-part file "light.key.a" gives part "light" and name "key.a". A name without a splitting
// dot goes to part "other" and stays whole if otherFlag is set; otherwise it becomes the part name
// and name becomes empty. A single-part file leaves name unchanged and has one unnamed part.
int ExrFileData::findOrAddPart(QUtils::CharString& name, int otherFlag) {
  QUtils::CharString partName("");
  if (multiPart) {
    const char* text = name.ptr() ? name.ptr() : "";
    int length = int(std::strlen(text));
    const char* dot = std::strchr(text, '.');
    if (dot && dot == text + length - 1) dot = nullptr;  // a final '.' does not split
    if (dot) {
      partName = QUtils::CharString(text, int(dot - text));
      name = QUtils::CharString(dot + 1);
    } else if (otherFlag) {
      partName = "other";
    } else {
      // The part name is copied before name is cleared, as text points into name.
      partName = text;
      name = "";
    }
  }
  for (int p = 0; p < partCount; ++p) {
    if (!multiPart) return p;
    if (headers[p].name() == partName.ptr()) return p;
  }
  // The box maxima are inclusive in OpenEXR, while dataWindow holds exclusive ends, hence the - 1.
  Imath::Box2i window(Imath::V2i(dataWindow[0], dataWindow[1]), Imath::V2i(dataWindow[2] - 1, dataWindow[3] - 1));
  Imath::Box2i display(Imath::V2i(0, 0), Imath::V2i(width - 1, height - 1));
  Imf::Header& h = headers[partCount];
  h = Imf::Header(display, window, pixelAspect, Imath::V2f(0, 0), 1.0f, Imf::INCREASING_Y, compression());
  h.setType(Imf::SCANLINEIMAGE);
  h.setName(partName.ptr());
  return partCount++;
}

ErrorChain ExrFileData::buildHeaders() {
  partCount = 0;
  mainPart = -1;
  delete[] headers;
  // Each channel adds at most one part, so one header per channel is enough and findOrAddPart
  // needs no bounds check.
  headerCapacity = multiPart ? (channels.count > 0 ? channels.count : 1) : 1;
  headers = new Imf::Header[size_t(headerCapacity)];
  freeBandBuffers();
  bandBuffers.setCount(channels.count);
  for (int i = 0; i < channels.count; ++i) bandBuffers[i] = nullptr;

  for (int i = 0; i < channels.count; ++i) {
    ExrChannelEntry& e = channels[i];
    for (auto& n : e.componentNames) n = QUtils::CharString();
    // findOrAddPart edits this copy, so the entry keeps its full name and the headers can be built
    // again from it. A channel sent to the main part keeps its whole name, because main() passes a
    // string of its own.
    QUtils::CharString name = e.name;
    auto main = [&]() {
      if (mainPart < 0) {
        QUtils::CharString none("");
        mainPart = findOrAddPart(none, 0);
      }
      return mainPart;
    };
    switch (ChannelType(e.type)) {
      case ChannelType::Float:
        // A single channel of id 117 joins the main part. When there are several, each is placed
        // by its own name instead.
        e.part = e.id == 117 && !severalZ ? main() : findOrAddPart(name, 1);
        break;
      case ChannelType::Color:
        e.part = e.id == 125 || e.id == 126 ? main() : findOrAddPart(name, 0);
        break;
      case ChannelType::Float2:
      case ChannelType::Vector:
      case ChannelType::Float4:
        e.part = findOrAddPart(name, 0);
        break;
      case ChannelType::Int:
        e.part = findOrAddPart(name, 1);
        break;
      default:
        // Part -1 matches no part in writePart, so a channel of another type is neither declared
        // nor written.
        e.part = -1;
        break;
    }
    if (e.part < 0) continue;
    int count = ExrPixels::componentNames(e.type, e.id, severalZ, name.ptr(), e.componentNames);
    Imf::PixelType type = channelPixelType(e.type, e.flags);
    for (int k = 0; k < count; ++k)
      headers[e.part].channels().insert(e.componentNames[k].ptr(), Imf::Channel(type, 1, 1, false));
  }
  // Errors of the stored attributes are dropped: the pixels matter more.
  ExrFileDataBase::setCameraInfo(camera);
  // The qualified calls are needed: this class overrides these methods only to store the values,
  // so a plain call would never reach the base versions.
  ExrFileDataBase::setExtraAttributes(extraAttributes.ptr());
  ExrFileDataBase::setQuilonInfo(renderInfo);
  return ErrorChain();
}

ErrorChain ExrFileData::createFile() {
  const char* context = "ExrFileData::createFile";
  if (created) {
    if (!createError.empty()) return makeError(context, -1, "Error creating OpenExr file: %s", createError.ptr());
    return ErrorChain();
  }
  delete outputFile;
  outputFile = nullptr;
  // Set before the attempt, so a failed creation is not tried again; later calls return the stored
  // error until close() resets it.
  created = 1;
  if (!headers || partCount <= 0) {
    createError = "Header not created yet";
    return makeError(context, -1, "Header not created yet");
  }
  try {
    EnsureEXRThreadPool();
    outputFile = new EXRMultiPartOutputFile(fileName.ptr() ? fileName.ptr() : "", headers, partCount, false,
                                            Imf::globalThreadCount());
  } catch (const std::exception& e) {
    createError = e.what();
    // An empty createError means success to later calls, so a failure must never leave it empty.
    if (createError.empty()) createError = "unknown error";
    return makeError(context, -1, "Error creating OpenExr file: %s", e.what());
  }
  return ErrorChain();
}

void ExrFileData::computeDataWindow(QUtils::QLRegionData* region) {
  // The full region is the fallback for each early return below: no cropping, no usable colour
  // channel of id 125, a row that cannot be read, or an image with no pixel above the threshold.
  // The window is thus never empty because of cropping.
  dataWindow[0] = 0, dataWindow[1] = 0, dataWindow[2] = region->width, dataWindow[3] = region->height;
  if (!cropToAlpha) return;
  int a = region->findChannel(125);
  if (a < 0 || region->channels[a].type != int(ChannelType::Color)) return;
  const QUtils::ChunkedBuffer* store = channelStore(region, a, int(ChannelType::Color));
  if (!store) return;
  int w = region->width, h = region->height;
  int minX = w, minY = h, maxX = -1, maxY = -1;
  std::unique_ptr<float[]> row(new float[size_t(w) * 3]);
  for (int y = 0; y < h; ++y) {
    if (!ExrPixels::copyElements(*store, (long long)y * w, w, reinterpret_cast<unsigned char*>(row.get()))) return;
    for (int x = 0; x < w; ++x) {
      const float* p = &row[size_t(x) * 3];
      if (std::fabs(p[0]) > 1e-12f || std::fabs(p[1]) > 1e-12f || std::fabs(p[2]) > 1e-12f) {
        if (x < minX) minX = x;
        if (x > maxX) maxX = x;
        if (y < minY) minY = y;
        // Rows are visited in ascending order, so the latest hit is the maximum. Hits in columns
        // 10 to 19 and rows 5 to 7 give the window 10, 5, 20, 8.
        maxY = y;
      }
    }
  }
  if (maxX < 0) return;
  dataWindow[0] = minX, dataWindow[1] = minY, dataWindow[2] = maxX + 1, dataWindow[3] = maxY + 1;
}

void ExrFileData::writePart(QUtils::QLRegionData* region, int part) {
  const int x0 = dataWindow[0], y0 = dataWindow[1], x1 = dataWindow[2], y1 = dataWindow[3];
  const int w = x1 - x0 > 0 ? x1 - x0 : 0;
  const int h = y1 - y0 > 0 ? y1 - y0 : 0;
  if (w == 0 || h == 0) return;
  const int L = EXRLinesPerChunk(headers[part].compression());
  // About 32 MiB of 12-byte pixels, rounded up to whole chunks of L lines and limited to the
  // window height. For w = 1920 this is 1456 rows, or 1472 with L = 32; a window 4000 rows high is
  // then written as 1472, 1472 and 1056 rows. Whole chunks let each band be compressed without
  // waiting for rows of the next.
  uint64_t band = 0x2000000ull / (uint64_t(w) * 12ull);
  if (band < 1) band = 1;
  band = (band + uint64_t(L) - 1) / uint64_t(L) * uint64_t(L);
  if (band < uint64_t(L)) band = uint64_t(L);
  if (band > uint64_t(h)) band = uint64_t(h);
  const int bandRows = int(band);

  BandStaging staging;
  staging.regionWidth = region->width;
  staging.x0 = x0;
  staging.w = w;
  std::vector<int> entries;
  size_t bandBytes = 0;
  for (int i = 0; i < channels.count; ++i) {
    ExrChannelEntry& e = channels[i];
    const QUtils::ChunkedBuffer* store = e.part == part ? channelStore(region, e.regionIndex, e.type) : nullptr;
    if (!store || (e.flags & kSkipFlags)) {
      // Buffers of channels outside this part are released, so staging memory is held for one part
      // at a time. A channel of this part without a store gets no slice, and OpenEXR fills it with
      // zeros.
      delete[] bandBuffers[i];
      bandBuffers[i] = nullptr;
      continue;
    }
    int bpp = QUtils::bytesPerChannelType(e.type);
    unsigned char* buffer = bandBuffer(i, size_t(bandRows) * size_t(w) * size_t(bpp));
    if (!buffer) throw std::bad_alloc();
    bool alpha = e.type == int(ChannelType::Color) && e.id == 125;
    bool half = channelPixelType(e.type, e.flags) == Imf::HALF;
    staging.channels.push_back({store, buffer, bpp, alpha, half});
    // entries and staging.channels grow together; the frame buffer loop relies on index k meaning
    // the same channel in both.
    entries.push_back(i);
    bandBytes += size_t(bandRows) * size_t(w) * size_t(bpp);
  }

  // The band's rows are staged on OpenEXR's thread count, whose workers sit idle meanwhile.
  const int threads = Imf::globalThreadCount();
  if (threads > 1 && bandBytes >= kParallelStagingBytes && !stagingThreads)
    stagingThreads = QUtils::newThreadManager();
  QUtils::ThreadManager* manager = threads > 1 && bandBytes >= kParallelStagingBytes ? stagingThreads : nullptr;

  Imf::OutputPart out(outputFile->file(), part);
  for (int y = y0; y < y1; y += bandRows) {
    const int n = y1 - y < bandRows ? y1 - y : bandRows;
    bandStart = y;
    staging.setBand(y, n);
    const int runs = staging.runs();
    if (manager && runs > 1)
      staging.run(manager, runs, threads < runs ? threads : runs, nullptr, 0);
    else
      for (int r = 0; r < runs; ++r) staging.stage(r);
    // The slices are rebuilt for each band because the same buffers are reused: bandStart shifts
    // their origin so that image row y falls on the first buffer row.
    Imf::FrameBuffer frame;
    for (size_t k = 0; k < entries.size(); ++k) {
      const ExrChannelEntry& e = channels[entries[k]];
      const BandStaging::Channel& c = staging.channels[k];
      int names = 0;
      while (names < 4 && !e.componentNames[names].empty()) ++names;
      ExrPixels::insertSlices(frame, e.componentNames, names, channelPixelType(e.type, e.flags), c.buffer, c.bpp,
                              size_t(w) * size_t(c.bpp), x0, bandStart);
    }
    out.setFrameBuffer(frame);
    // writePixels continues from the part's current scan line, so the bands must be written in
    // order and without gaps.
    out.writePixels(n);
  }
}

ErrorChain ExrFileData::writeRegion(QUtils::QLRegionData* region) {
  const char* context = "ExrFileData::writeRegion";
  if (width != region->width || height != region->height)
    return makeError(context, -1, "Region size %ix%i does not match resolution %ix%i", region->width, region->height,
                     width, height);
  // The order is fixed: buildHeaders puts the data window into each header, and createFile passes
  // the finished headers to the file.
  computeDataWindow(region);
  ErrorChain e = buildHeaders();
  if (e.isError()) return e;
  e = createFile();
  if (e.isError()) return e;
  if (!outputFile) return makeError(context, -1, "Header not created yet");
  // The staging workers live for this region only.
  struct StopStaging {
    // A reference to the member, so that the destructor also resets stagingThreads, on a normal
    // return as well as when a write throws.
    QUtils::ThreadManager*& manager;
    ~StopStaging() {
      QUtils::deleteThreadManager(manager);
      manager = nullptr;
    }
  } stop{stagingThreads};
  try {
    // The main part is written ahead of the others: with mainPart 2 of 4 the order is 2, 0, 1, 3.
    // If it is part 0, the loop already takes it first.
    if (mainPart > 0 && mainPart < partCount) writePart(region, mainPart);
    for (int p = 0; p < partCount; ++p) {
      if (p == mainPart && mainPart > 0) continue;
      writePart(region, p);
    }
  } catch (...) {
    // The exception goes on to the caller instead of becoming an ErrorChain; the flag makes
    // close() drop the incomplete file.
    writeFailed = true;
    throw;
  }
  return ErrorChain();
}
