// qlimgtool: test support for render image files.
//   qlimgtool dump FILE
//   qlimgtool make OUT --size WxH --channels N --type float|color|vector|float2|int|float4 [--threads N]
//   qlimgtool read FILE [--threads N]
//   qlimgtool toexr IN.qlimg OUT.exr [--kind 0|1|2] [--float] [--tile N]
//   qlimgtool fromexr IN.exr OUT.qlimg
//   qlimgtool note FILE [--set TEXT]
//   qlimgtool preview FILE W H OUT.ppm [--keep-aspect]
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <algorithm>
#include <limits>

#include "qlimgwalk.h"
#include "qutils/chunkedbuffer.h"
#include "qutils/framebuffer/regiondata.h"
#include "qutils/interfaces/pixelbuffer.h"
#include "recordingcallback.h"
#include "renderimage/RIFile.h"
#include "renderimage/RIFileMT.h"
#include "renderimage/callbacks/qlimgcallbacks.h"
#include "renderimage/exr/ExrFile.h"

namespace {

// Runs one command per call on render image files: inspecting, generating, reading, converting to
// and from OpenEXR, and handling notes and previews. Pixels travel in a QLRegionData: make fills
// one with computed values, while the converters let a reader fill one through RegionBuilder and
// pass it to the other format's writer. Writers follow a fixed sequence from Create to the
// regions, in which the first error stops the later steps, and closeAndReport ends it. Commands
// return 0 on success, 1 when a file fails and 2 for bad arguments.
int usage() {
  std::fprintf(stderr,
               "usage: qlimgtool dump FILE\n"
               "       qlimgtool make OUT --size WxH --channels N --type float|color|vector|float2|int|float4"
               " [--threads N]\n"
               "       qlimgtool read FILE [--threads N]\n"
               "       qlimgtool toexr IN.qlimg OUT.exr [--kind 0|1|2] [--float] [--tile N]\n"
               "       qlimgtool fromexr IN.exr OUT.qlimg\n"
               "       qlimgtool note FILE [--set TEXT]\n"
               "       qlimgtool preview FILE W H OUT.ppm [--keep-aspect]\n");
  return 2;
}

int dump(const char* path) {
  // Opened only to tell a file that cannot be opened from one with bad contents; the walk below
  // reads it again by path.
  std::FILE* probe = std::fopen(path, "rb");
  if (!probe) {
    std::fprintf(stderr, "cannot open %s\n", path);
    return 1;
  }
  std::fclose(probe);
  QlimgWalk::File f = QlimgWalk::walk(QlimgWalk::readFile(path));
  QlimgWalk::dump(f, std::cout);
  // Success needs a good magic, a walk that did not stop early and an index without mismatches.
  // The dump is printed either way.
  return f.magicOk && f.stop.empty() && QlimgWalk::indexMismatches(f).empty() ? 0 : 1;
}

// Closes the written file; the first failure of the writing or of the close is reported.
int closeAndReport(RIFileBase& file, QUtils::ErrorChain e, const char* command) {
  QUtils::ErrorChain closed = file.Close();
  if (!e.isError()) e = closed;
  if (e.isError()) {
    std::fprintf(stderr, "qlimgtool %s: %s\n", command, QUtils::errorToString(e).ptr());
    return 1;
  }
  return 0;
}

// Render-like values: smooth gradients, a flat area and noise in the lower right.
float sample(int x, int y, int w, int h, int channel, int component, uint32_t& seed) {
  float gx = float(x) / float(w), gy = float(y) / float(h);
  // The flat area is the upper left quarter in each direction; channel 2, for example, holds 0.75
  // there. It returns before the noise, so it does not advance the seed.
  if (x < w / 4 && y < h / 4) return 0.25f * float(channel + 1);
  float v = gx * (1.0f + float(component)) + gy * 0.5f + 0.1f * std::sin(float(x + channel) * 0.2f);
  if (x > w / 2 && y > h / 2) {
    // The generator wraps modulo 2^32. The top 12 bits, divided by 4096, give a value in [0, 1),
    // so the noise stays below 0.05. The seed carries over from call to call, which makes the
    // image depend on the order in which the caller visits channels, pixels and components.
    seed = seed * 1664525u + 1013904223u;
    v += float(seed >> 20) / 4096.0f * 0.05f;
  }
  return v;
}

int make(int argc, char** argv) {
  if (argc < 3) return usage();
  const char* out = argv[2];
  int w = 0, h = 0, n = 0, type = -1, threads = 0;
  for (int i = 3; i + 1 < argc; i += 2) {
    std::string key = argv[i];
    const char* value = argv[i + 1];
    if (key == "--threads") {
      threads = std::atoi(value);
      if (threads < 1) return usage();
    } else if (key == "--size") {
      if (std::sscanf(value, "%dx%d", &w, &h) != 2) return usage();
    } else if (key == "--channels") {
      n = std::atoi(value);
    } else if (key == "--type") {
      // The position in this list is the type number given to setChannelInfo, so the order
      // matters: "vector" is 5. An unknown name leaves -1, which is refused below.
      const char* names[] = {"", "float", "color", "float2", "int", "vector", "float4"};
      for (int t = 1; t <= 6; ++t)
        if (std::strcmp(value, names[t]) == 0) type = t;
    } else {
      return usage();
    }
  }
  // The product is taken in 64 bits so that it cannot overflow before the comparison. The limit is
  // 67108864 pixels, for example 8192 x 8192.
  if (w <= 0 || h <= 0 || n <= 0 || n > 256 || type < 0 || int64_t(w) * h > (1 << 26)) {
    std::fprintf(stderr, "qlimgtool make: bad size, channel count or type\n");
    return 2;
  }
  std::unique_ptr<QUtils::QLRegionData> region(new QUtils::QLRegionData);
  // Rectangle, channel count and channel infos are set before the buffers are allocated; cutRegion
  // keeps the same order.
  QUtils::ImageRect rect;
  rect.set(0, 0, w, h);
  region->setRegion(rect);
  region->setNumChannels(n);
  for (int c = 0; c < n; ++c) {
    std::string name = c == 0 && (type == 2) ? "RGB color" : "channel " + std::to_string(c);
    region->setChannelInfo(c, type, c == 0 && type == 2 ? 126 : 1000, name.c_str());
  }
  region->allocateBuffers();
  uint32_t seed = 12345;
  for (int c = 0; c < n; ++c) {
    QUtils::ChunkedBuffer* b = region->channels[c].buffer;
    if (!b) {
      std::fprintf(stderr, "qlimgtool make: no storage for %d x %d\n", w, h);
      return 1;
    }
    // Each component takes four bytes, whether float or int, so a 12-byte pixel has three.
    int components = b->bytesPerPixel / 4;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        // Pixels are numbered row by row: with a width of 10, pixel (2, 1) is element 12.
        unsigned char* px = b->element(y * w + x);
        for (int k = 0; k < components; ++k) {
          float v = sample(x, y, w, h, c, k, seed);
          if (type == 4) {
            // Scaled so that the fractions survive as integers: the flat 0.25 becomes 25. The cast
            // cuts towards zero.
            int32_t i = int32_t(v * 100.0f);
            std::memcpy(px + 4 * k, &i, 4);
          } else {
            std::memcpy(px + 4 * k, &v, 4);
          }
        }
      }
  }
  // With --threads the channels are compressed by RIFileMT's jobs.
  std::unique_ptr<RIFile> file(threads > 0 ? new RIFileMT(nullptr, threads) : new RIFile);
  // Each step runs only while `e` holds no error, so the first failure reaches closeAndReport
  // unchanged.
  QUtils::ErrorChain e = file->Create(out, nullptr);
  if (!e.isError()) e = file->WriteHeader(0);
  if (!e.isError()) e = file->WTResolution(w, h, 1.0f);
  if (!e.isError()) e = file->WTChannelInfo(region.get());
  if (!e.isError()) e = file->WTRenderRegion(RenderRegion{{0, 0, 0, w, h}});
  if (!e.isError())
    e = threads > 0 ? static_cast<RIFileMT*>(file.get())->WTRegionMT(region.get(), -1, 0, 0)
                    : file->WTRegion(region.get(), -1, 0, 0);
  return closeAndReport(*file, e, "make");
}

// The callback calls in file order, then per channel its pixel statistics and checksum, which
// do not depend on the order in which a threaded read delivers the channels.
int read(int argc, char** argv) {
  int threads = 1;
  for (int i = 3; i < argc; i += 2) {
    if (i + 1 >= argc || std::strcmp(argv[i], "--threads") != 0) return usage();
    threads = std::atoi(argv[i + 1]);
    if (threads < 1) return usage();
  }
  // The threaded reader is used even for a single thread.
  RIFileMT file(nullptr, threads);
  QUtils::ErrorChain e = file.Open(argv[2], nullptr);
  if (e.isError()) {
    std::fprintf(stderr, "qlimgtool read: %s\n", QUtils::errorToString(e).ptr());
    return 1;
  }
  ritest::RecordingCallback calls;
  // The code is kept until the report is printed, so a file that fails halfway still shows what
  // was delivered before the command returns 1.
  int code = file.Read(calls);
  file.Close();
  for (const std::string& line : calls.calls) std::printf("%s\n", line.c_str());
  for (const auto& [index, p] : calls.pixels) {
    auto type = calls.types.find(index);
    // A channel whose type was not recorded is read as floats.
    bool integers = type != calls.types.end() && type->second == 4;
    double lo = std::numeric_limits<double>::infinity(), hi = -lo, sum = 0;
    // Statistics run over components, not pixels: a three-component pixel adds three values.
    size_t values = p.bytes.size() / 4;
    for (size_t k = 0; k < values; ++k) {
      double v = 0;
      if (integers) {
        int32_t i;
        std::memcpy(&i, p.bytes.data() + 4 * k, 4);
        v = i;
      } else {
        float f;
        std::memcpy(&f, p.bytes.data() + 4 * k, 4);
        v = f;
      }
      // A NaN fails both comparisons and leaves lo and hi alone, but it turns the sum, and so the
      // mean, into NaN.
      lo = std::min(lo, v), hi = std::max(hi, v), sum += v;
    }
    // 32-bit FNV-1a over the raw bytes, so a change in byte order or in the last bit of a float
    // shows even where the rounded statistics agree.
    uint32_t check = 2166136261u;
    for (uint8_t b : p.bytes) check = (check ^ b) * 16777619u;
    // An empty channel prints zeros in place of the infinities that lo and hi start from.
    std::printf("%s: min %.6g max %.6g mean %.6g checksum %08x\n", p.call.c_str(), values ? lo : 0.0,
                values ? hi : 0.0, values ? sum / double(values) : 0.0, check);
  }
  if (code != 0) {
    std::printf("read: code %d\n", code);
    return 1;
  }
  return 0;
}

// Builds a region from what the OpenEXR reader hands over.
class RegionBuilder : public RIFileCallback {
 public:
  int setImageSize(int w, int h, float aspect) override {
    QUtils::ImageRect rect;
    rect.set(0, 0, w, h);
    region.setRegion(rect);
    // The size and aspect are kept beside the region because the converters need them for
    // WTResolution after the reading.
    width = w, height = h, pixelAspect = aspect;
    return 1;
  }
  int setChannelCount(int count) override {
    region.setNumChannels(count);
    return 1;
  }
  int addChannel(int index, int type, int id, const char* name) override {
    region.setChannelInfo(index, type, id, name);
    return 1;
  }
  int writePixels(QUtils::ChunkedBuffer* pixels, int, int index, int x0, int y0, int w, int h, int, int) override {
    // Allocation waits for the first pixels, so the size and all the channel infos have to arrive
    // before them.
    if (!allocated) region.allocateBuffers();
    allocated = true;
    region.writeChannelPixels(pixels, 0, index, x0, y0, w, h);
    return 1;
  }

  QUtils::QLRegionData region;
  int width = 0, height = 0;
  float pixelAspect = 1.0f;
  // Stays false when the file delivered no pixels; the converters then allocate the buffers
  // themselves before writing.
  bool allocated = false;
};

int fromExr(const char* in, const char* out) {
  ExrFile exr(1);
  QUtils::ErrorChain e = exr.Open(in, nullptr);
  RegionBuilder builder;
  // Read is not reached when Open failed. Only an Open failure has an error text to print; a
  // failed Read reports just the path.
  if (e.isError() || exr.Read(builder) != 0) {
    std::fprintf(stderr, "qlimgtool fromexr: cannot read %s%s%s\n", in, e.isError() ? ": " : "",
                 e.isError() ? QUtils::errorToString(e).ptr() : "");
    return 1;
  }
  exr.Close();
  if (!builder.allocated) builder.region.allocateBuffers();
  RIFile file;
  e = file.Create(out, nullptr);
  if (!e.isError()) e = file.WriteHeader(0);
  if (!e.isError()) e = file.WTResolution(builder.width, builder.height, builder.pixelAspect);
  if (!e.isError()) e = file.WTChannelInfo(&builder.region);
  if (!e.isError()) e = file.WTRegion(&builder.region, -1, 0, 0);
  return closeAndReport(file, e, "fromexr");
}

// The part of a whole-image region inside (x0, y0)-(x1, y1), with the same channels.
std::unique_ptr<QUtils::QLRegionData> cutRegion(QUtils::QLRegionData& full, int width, int x0, int y0, int x1,
                                                int y1) {
  // x1 and y1 are exclusive, and the result owns copies of the pixels, so it does not depend on
  // `full` staying unchanged.
  auto part = std::make_unique<QUtils::QLRegionData>();
  QUtils::ImageRect rect;
  rect.set(x0, y0, x1, y1);
  part->setRegion(rect);
  const int n = full.getChannelCount();
  part->setNumChannels(n);
  for (int c = 0; c < n; ++c) {
    ChannelInfo info{};
    full.getChannelInfo(c, info);
    part->setChannelInfo(c, info.type, info.id, info.name);
  }
  part->allocateBuffers();
  for (int c = 0; c < n; ++c) {
    QUtils::ChunkedBuffer* from = full.channels[c].buffer;
    QUtils::ChunkedBuffer* to = part->channels[c].buffer;
    // A channel without storage on either side, or with a different pixel size, is not copied; its
    // part keeps what allocateBuffers left there.
    if (!from || !to || from->isEmpty() || from->bytesPerPixel != to->bytesPerPixel) continue;
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x)
        std::memcpy(to->element((y - y0) * (x1 - x0) + (x - x0)), from->element(y * width + x),
                    size_t(from->bytesPerPixel));
  }
  return part;
}

// Reads a .qlimg file into a region and writes it with the OpenEXR render image writer; the
// tiled kind gets one region per tile.
int toExr(int argc, char** argv) {
  const char* in = argv[2];
  const char* out = argv[3];
  int kind = 0, tile = 64;
  bool full = false;
  // Advances by one because --float stands alone; the options with a value step over it themselves
  // with ++i.
  for (int i = 4; i < argc; ++i) {
    std::string key = argv[i];
    if (key == "--float") {
      full = true;
    } else if (key == "--kind" && i + 1 < argc) {
      kind = std::atoi(argv[++i]);
      if (kind < 0 || kind > 2) return usage();
    } else if (key == "--tile" && i + 1 < argc) {
      tile = std::atoi(argv[++i]);
      if (tile < 1) return usage();
    } else {
      return usage();
    }
  }
  RIFile qlimg;
  QUtils::ErrorChain e = qlimg.Open(in, nullptr);
  RegionBuilder builder;
  // A failed Open becomes code -1, so the single test below covers both failures.
  int code = e.isError() ? -1 : qlimg.Read(builder);
  qlimg.Close();
  if (code != 0) {
    std::fprintf(stderr, "qlimgtool toexr: cannot read %s (%s%d)\n", in,
                 e.isError() ? QUtils::errorToString(e).ptr() : "code ", code);
    return 1;
  }
  // Guards the writer and the tile loops against a file that read without error but never reported
  // a usable size.
  if (builder.width <= 0 || builder.height <= 0) {
    std::fprintf(stderr, "qlimgtool toexr: %s has no image size\n", in);
    return 1;
  }
  if (!builder.allocated) builder.region.allocateBuffers();
  const int w = builder.width, h = builder.height;
  ExrFile exr(kind);
  e = exr.Create(out, nullptr);
  if (!e.isError()) e = exr.WriteHeader(full ? 17 : 16);
  if (!e.isError()) e = exr.WTResolution(w, h, builder.pixelAspect);
  // Only the tiled kind, 1, announces a tile size, and it does so before the channels are
  // described.
  if (!e.isError() && kind == 1) e = exr.WTTileInfo(tile, tile, 0);
  if (!e.isError()) e = exr.WTChannelInfo(&builder.region);
  if (kind != 1) {
    // Kinds 0 and 2 take the whole image in one call.
    if (!e.isError()) e = exr.WTRegion(&builder.region, -1, 0, 0);
  } else {
    // Both loops also test `e`, so the first tile that fails ends the writing.
    for (int y = 0; y < h && !e.isError(); y += tile)
      for (int x = 0; x < w && !e.isError(); x += tile) {
        // Tiles at the right and lower edges are cut to the image: a width of 150 with tiles of 64
        // gives widths 64, 64 and 22. Each part is freed before the next is built, so only one
        // tile is held beside the full image.
        auto part = cutRegion(builder.region, w, x, y, std::min(x + tile, w), std::min(y + tile, h));
        e = exr.WTRegion(part.get(), -1, 0, 0);
      }
  }
  return closeAndReport(exr, e, "toexr");
}

}  // namespace

// Prints the note, or replaces it and prints what the file describes.
int note(int argc, char** argv) {
  const char* path = argv[2];
  // Any other form with extra arguments falls through to the argc test below and gets the usage
  // text.
  if (argc == 5 && std::strcmp(argv[3], "--set") == 0) {
    QLIMGInfo info;
    if (!ReplaceQLIMGNote(path, argv[4], 0, &info)) {
      std::fprintf(stderr, "qlimgtool note: cannot replace the note of %s\n", path);
      return 1;
    }
    // The marker's number is printed in both cases, with "absent " before it when the file has
    // none.
    std::printf("size %dx%d scene %d \"%s\" marker %s%d\n", info.width, info.height, info.sceneValue,
                info.sceneText.c_str(), info.markerPresent ? "" : "absent ", info.marker);
    return 0;
  }
  if (argc != 3) return usage();
  char text[1024];
  if (!ReadQLIMGNote(path, text, sizeof(text))) {
    std::fprintf(stderr, "qlimgtool note: cannot read %s\n", path);
    return 1;
  }
  std::printf("%s\n", text);
  return 0;
}

// Writes a W x H RGB preview (black background) as a binary PPM.
int preview(int argc, char** argv) {
  if (argc != 6 && !(argc == 7 && std::strcmp(argv[6], "--keep-aspect") == 0)) return usage();
  const int w = std::atoi(argv[3]), h = std::atoi(argv[4]);
  // atoi gives 0 for text that is not a number, so such arguments are refused here as well. The
  // pixel limit is the one make uses and keeps the buffer at or below 201326592 bytes.
  if (w <= 0 || h <= 0 || int64_t(w) * h > (1 << 26)) {
    std::fprintf(stderr, "qlimgtool preview: bad size\n");
    return 2;
  }
  std::vector<unsigned char> pixels(size_t(w) * size_t(h) * 3);
  const unsigned char black[3] = {0, 0, 0};
  QLIMGInfo info;
  // argc == 7 can only mean that --keep-aspect was given, as checked at the top.
  if (!ReadQLIMGPreview(argv[2], w, h, pixels.data(), &info, argc == 7, black, nullptr)) {
    std::fprintf(stderr, "qlimgtool preview: cannot read %s\n", argv[2]);
    return 1;
  }
  std::FILE* out = std::fopen(argv[5], "wb");
  if (!out) {
    std::fprintf(stderr, "qlimgtool preview: cannot write %s\n", argv[5]);
    return 1;
  }
  // The file is open in binary mode because raw bytes follow this text header, three per pixel
  // with a maximum of 255.
  std::fprintf(out, "P6\n%d %d\n255\n", w, h);
  bool ok = std::fwrite(pixels.data(), 1, pixels.size(), out) == pixels.size();
  // fclose comes first in the condition so that the file is closed even after a short write. Its
  // result counts too, since buffered bytes may fail to reach the disk only at that point.
  if (std::fclose(out) != 0 || !ok) {
    std::fprintf(stderr, "qlimgtool preview: cannot write %s\n", argv[5]);
    return 1;
  }
  // This is the size reported for the source image, not the W x H of the preview.
  std::printf("image %dx%d\n", info.width, info.height);
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string command = argv[1];
  // The argc tests guarantee the arguments that a command reads unchecked, such as argv[3] in
  // toExr; make tests its own count. A known command with too few arguments ends in the usage text
  // like an unknown one.
  if (command == "dump" && argc == 3) return dump(argv[2]);
  if (command == "make") return make(argc, argv);
  if (command == "read" && argc >= 3) return read(argc, argv);
  if (command == "toexr" && argc >= 4) return toExr(argc, argv);
  if (command == "fromexr" && argc == 4) return fromExr(argv[2], argv[3]);
  if (command == "note" && argc >= 3) return note(argc, argv);
  if (command == "preview" && argc >= 6) return preview(argc, argv);
  return usage();
}
