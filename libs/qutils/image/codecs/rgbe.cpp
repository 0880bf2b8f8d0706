/*
 * Reads and writes Radiance RGBE images over a PStream: a text header, then pixels of three
 * mantissa bytes and a shared exponent, flat or run-length coded per scanline. Callers handle the
 * header first, since its size drives the pixel calls and the stream is consumed in order. The
 * readers share readFlat and decodePixels, which hand each pixel to a sink that stores it as
 * floats, raw words or image pixels. Failures leave their cause in errno, reportRGBEError prints
 * it, and -1 travels up to the caller.
 */
#include "qutils/image/rgbe.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>

#include "qutils/interfaces/imgbuffer.h"
#include "qutils/stream.h"

namespace {

constexpr int kMinRLEWidth = 8;
// The scanline marker stores the width in 15 bits; the sixteenth must be clear, as decodePixels
// tells a marker from a pixel by it.
constexpr int kMaxRLEWidth = 0x7FFF;
constexpr int kLineCapacity = 128;
// Leaves room in the line buffer for the terminating NUL.
constexpr int kMaxLineChars = 126;
constexpr int kChunkPixels = 1024;

// Entry e holds 2^(e - 136): 128 for the exponent bias and 8 because mantissas are bytes out of
// 256. Byte 129 thus gives 2^-7, and a mantissa of 128 decodes to 1.0. Entry 0 stays 0.
constexpr std::array<float, 256> makeExponentTable() {
  std::array<float, 256> table{};
  double factor = 1.0;
  for (int i = 0; i < 135; ++i) factor *= 0.5;  // 2^-135, the factor of exponent byte 1
  for (int e = 1; e < 256; ++e) {
    table[e] = static_cast<float>(factor);
    factor *= 2.0;
  }
  return table;
}

// Reader and writer both decide by this test, so they agree that widths outside 8..32767 are
// stored flat, without markers.
bool useRLE(int width) { return width >= kMinRLEWidth && width <= kMaxRLEWidth; }

// Leaves in errno what a failed transfer of a stream reports: the stream's error number, or 0
// when the stream only moved fewer bytes (the end of the data). -1.
int transferFailed(int result) {
  if (result > 0)
    errno = result;
  else if (result == 0)
    errno = 0;
  // A negative result leaves errno as it was.
  return -1;
}

// A short write counts as a failure and is not retried.
int writeAll(PStream* stream, const void* data, int count) {
  int written = 0;
  int result = stream->write(data, count, written);
  if (result != 0 || written != count) return transferFailed(result);
  return 0;
}

// Reads exactly count bytes; -1 on a stream error or a short read.
int readAll(PStream* stream, void* data, int count) {
  int got = 0;
  int result = stream->read(data, count, got);
  if (result != 0 || got != count) return transferFailed(result);
  return 0;
}

// One header line into line (NUL-terminated): up to and including '\n', a CR or
// CRLF ending stored as '\n', or 126 characters. 0, or -1 after a failed read.
int readHeaderLine(PStream* stream, char (&line)[kLineCapacity]) {
  int n = 0;
  // The rest of a longer line is returned by the next call.
  while (n < kMaxLineChars) {
    char c = 0;
    if (readAll(stream, &c, 1) != 0) return reportRGBEError(RGBE_READ_ERROR, nullptr);
    if (c == '\n') {
      line[n++] = '\n';
      break;
    }
    if (c == '\r') {
      line[n++] = '\n';
      char next = 0;
      int got = 0;
      if (int result = stream->read(&next, 1, got); result != 0) {
        transferFailed(result);
        return reportRGBEError(RGBE_READ_ERROR, nullptr);
      }
      // A lone CR also ends a line, which shows only after reading one byte further. That byte
      // belongs to the next line and is given back. Nothing read (got 0) means the data ended
      // right after the CR, which is accepted.
      if (got == 1 && next != '\n') {
        if (int result = stream->seekCur(-1); result != 0) {
          transferFailed(result);
          return reportRGBEError(RGBE_READ_ERROR, nullptr);
        }
      }
      break;
    }
    line[n++] = c;
  }
  line[n] = '\0';
  return 0;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// "PREFIX%g" read the C-locale way: blanks, an optional sign, a decimal, inf or nan.
bool scanFloatAfter(const char* line, const char* prefix, float& value) {
  size_t prefixLength = std::strlen(prefix);
  if (std::strncmp(line, prefix, prefixLength) != 0) return false;
  const char* p = line + prefixLength;
  while (isBlank(*p)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = *p == '-';
    ++p;
    // from_chars accepts a minus of its own, so without this test "+-1" would pass as a number.
    if (*p == '+' || *p == '-') return false;
  }
  const char* end = p + std::strlen(p);
  double number = 0;
  auto [stop, error] = std::from_chars(p, end, number, std::chars_format::general);
  if (error == std::errc::invalid_argument) return false;
  // from_chars leaves number unset here but moves stop past the text. The sign of the exponent
  // tells the two cases apart: 1e-999 becomes 0 and 1e999 infinity.
  if (error == std::errc::result_out_of_range) {
    bool tiny = false;
    for (const char* q = p; q < stop; ++q) {
      if ((*q == 'e' || *q == 'E') && q[1] == '-') tiny = true;
    }
    number = tiny ? 0.0 : std::numeric_limits<double>::infinity();
  }
  if (negative) number = -number;
  // Converting a finite double beyond the float range is undefined, so it is turned into an
  // infinity first.
  if (std::isfinite(number) && std::fabs(number) > std::numeric_limits<float>::max()) {
    number = number > 0 ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity();
  }
  value = static_cast<float>(number);
  return true;
}

// The C library's "%d": blanks, an optional sign, digits; false when none or out of int range.
bool scanInt(const char*& p, int& value) {
  while (isBlank(*p)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = *p == '-';
    ++p;
  }
  if (*p < '0' || *p > '9') return false;
  long long number = 0;
  while (*p >= '0' && *p <= '9') {
    number = number * 10 + (*p - '0');
    // The bound is one above the int maximum so that -2147483648 can still be read; the exact
    // range is checked once the sign is applied. Stopping here also keeps number from overflowing
    // on long digit strings.
    if (number > static_cast<long long>(std::numeric_limits<int>::max()) + 1) return false;
    ++p;
  }
  if (negative) number = -number;
  if (number > std::numeric_limits<int>::max() || number < std::numeric_limits<int>::min()) return false;
  value = static_cast<int>(number);
  return true;
}

// "%cA %d %cB %d": four fields, the axis letters A and B fixed, the rest free.
bool scanResolution(const char* line, char firstAxis, char secondAxis, int& first, int& second) {
  const char* p = line;
  if (*p == '\0') return false;
  ++p;
  // If the line has ended, the NUL read here differs from the axis letter, so the scan stops
  // before going past it.
  if (*p++ != firstAxis) return false;
  if (!scanInt(p, first)) return false;
  while (isBlank(*p)) ++p;
  if (*p == '\0') return false;
  ++p;
  if (*p++ != secondAxis) return false;
  return scanInt(p, second);
}

// Four bytes per pixel, flat, handed out in chunks: sink(index, bytes) for count pixels.
template <typename Sink>
int readFlat(PStream* stream, int64_t first, int64_t count, Sink& sink) {
  uint8_t chunk[kChunkPixels * 4];
  int64_t done = 0;
  while (done < count) {
    int ask = static_cast<int>(std::min<int64_t>(count - done, kChunkPixels));
    int got = 0;
    int result = stream->read(chunk, ask * 4, got);
    // Keeps the loop below inside chunk whatever count the stream reports.
    if (got < 0 || got > ask * 4) got = 0;
    int pixels = got / 4;
    for (int i = 0; i < pixels; ++i) sink(first + done + i, chunk + 4 * i);
    if (result != 0 || pixels != ask) {
      transferFailed(result);
      return reportRGBEError(RGBE_READ_ERROR, nullptr);
    }
    done += ask;
  }
  return 0;
}

// Decodes height scanlines of width pixels; sink(index, bytes) gets each pixel in
// file order, index = y * width + x.
template <typename Sink>
int decodePixels(PStream* stream, int width, int height, Sink& sink) {
  if (width <= 0 || height <= 0) return 0;
  // 64-bit, as width * height can exceed an int.
  int64_t total = static_cast<int64_t>(width) * height;
  if (!useRLE(width)) return readFlat(stream, 0, total, sink);

  uint8_t* scan = nullptr;
  struct Release {
    // Holds a reference to the pointer, so it frees the buffer allocated later in the loop on
    // every return path, and does nothing harmful while it is still null.
    uint8_t*& buffer;
    ~Release() { delete[] buffer; }
  } release{scan};

  for (int k = 0; k < height; ++k) {
    uint8_t start[4];
    if (readAll(stream, start, 4) != 0) return reportRGBEError(RGBE_READ_ERROR, nullptr);
    int64_t rowStart = static_cast<int64_t>(k) * width;
    // Without a marker these four bytes are already a pixel. That pixel is handed out and
    // everything left, not only this scanline, is read flat. This may also happen after some coded
    // scanlines.
    if (start[0] != 2 || start[1] != 2 || (start[2] & 0x80) != 0) {
      sink(rowStart, start);
      return readFlat(stream, rowStart + 1, total - rowStart - 1, sink);
    }
    // The width is stored high byte first: 2 and 128 stand for 2 * 256 + 128 = 640.
    if (((start[2] << 8) | start[3]) != width) return reportRGBEError(RGBE_FORMAT_ERROR, "wrong scanline width");
    if (!scan) {
      scan = new (std::nothrow) uint8_t[static_cast<size_t>(width) * 4];
      if (!scan) return reportRGBEError(RGBE_MEMORY_ERROR, "unable to allocate buffer space");
    }
    // A scanline is stored as four sections of width bytes: all reds, all greens, all blues, then
    // all exponents. Packets must end exactly at the section's end.
    for (int component = 0; component < 4; ++component) {
      uint8_t* section = scan + static_cast<size_t>(component) * width;
      int filled = 0;
      while (filled < width) {
        uint8_t packet[2];
        if (readAll(stream, packet, 2) != 0) return reportRGBEError(RGBE_READ_ERROR, nullptr);
        int room = width - filled;
        // Above 128 the first byte is a run: 131 followed by 7 means three bytes of 7. Up to 128
        // it counts literal bytes, the first of which is already in packet[1].
        if (packet[0] > 128) {
          int run = packet[0] - 128;
          // The checks against room here and for literals keep damaged data from writing beyond
          // the section.
          if (run > room) return reportRGBEError(RGBE_FORMAT_ERROR, "bad scanline data");
          std::memset(section + filled, packet[1], static_cast<size_t>(run));
          filled += run;
        } else {
          int count = packet[0];
          if (count == 0 || count > room) return reportRGBEError(RGBE_FORMAT_ERROR, "bad scanline data");
          section[filled++] = packet[1];
          if (count > 1) {
            if (readAll(stream, section + filled, count - 1) != 0) return reportRGBEError(RGBE_READ_ERROR, nullptr);
            filled += count - 1;
          }
        }
      }
    }
    // Reached only when all four sections have decoded, so a damaged scanline hands out none of
    // its pixels.
    for (int x = 0; x < width; ++x) {
      uint8_t pixel[4] = {scan[x], scan[width + x], scan[2 * width + x], scan[3 * width + x]};
      sink(rowStart + x, pixel);
    }
  }
  return 0;
}

struct FloatSink {
  float* out;
  int stride;
  void operator()(int64_t index, const uint8_t* bytes) {
    // index counts pixels and stride floats per pixel; with a stride of 4 the fourth float is an
    // opaque alpha.
    float* p = out + index * stride;
    rgbeToFloat(bytes, p[0], p[1], p[2]);
    if (stride == 4) p[3] = 1.0f;
  }
};

struct RawSink {
  uint32_t* out;
  void operator()(int64_t index, const uint8_t* bytes) {
    // Red goes in the lowest byte on any host: bytes 1 2 3 4 give 0x04030201.
    out[index] = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
                 static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
  }
};

struct ImageSink {
  ImgBuffer* image;
  int width;
  void operator()(int64_t index, const uint8_t* bytes) {
    float r, g, b;
    rgbeToFloat(bytes, r, g, b);
    // Turns the file index back into a place: at width 700, index 1405 is column 5 of row 2.
    image->setPixelFloat(static_cast<int>(index % width), static_cast<int>(index / width), r, g, b, 1.0f);
  }
};

// Writes one component section with run packets for runs of 4 or more, and for
// 2 or 3 equal bytes that stand alone before such a run.
int writeSection(PStream* stream, const uint8_t* data, int count) {
  constexpr int kMinRun = 4;
  int cur = 0;
  while (cur < count) {
    int runStart = cur;
    int runLength = 0;
    int previousRun = 0;
    // Steps from one group of equal bytes to the next until a group is long enough or the data
    // ends. Short groups passed on the way stay between cur and runStart. At the end of the data
    // runStart equals count, and runLength stays too small for a run packet.
    while (runLength < kMinRun && runStart < count) {
      runStart += runLength;
      previousRun = runLength;
      runLength = 1;
      // A run stops at 127, since 128 + 127 = 255 is the largest packet byte. 200 equal bytes
      // become runs of 127 and 73.
      while (runStart + runLength < count && runLength < 127 && data[runStart] == data[runStart + runLength]) {
        ++runLength;
      }
    }
    // True only if one short group makes up the whole stretch before the run; as a run packet it
    // takes two bytes instead of the count and its literals.
    if (previousRun > 1 && previousRun == runStart - cur) {
      uint8_t packet[2] = {static_cast<uint8_t>(128 + previousRun), data[cur]};
      if (writeAll(stream, packet, 2) != 0) return -1;
      cur = runStart;
    }
    while (cur < runStart) {
      // 128 is the largest count that the reader still takes as literals.
      int literal = std::min(runStart - cur, 128);
      uint8_t countByte = static_cast<uint8_t>(literal);
      if (writeAll(stream, &countByte, 1) != 0 || writeAll(stream, data + cur, literal) != 0) return -1;
      cur += literal;
    }
    if (runLength >= kMinRun) {
      uint8_t packet[2] = {static_cast<uint8_t>(128 + runLength), data[runStart]};
      if (writeAll(stream, packet, 2) != 0) return -1;
      cur += runLength;
    }
  }
  return 0;
}

}  // namespace

// constinit guarantees that the table is built at compile time, so code running during static
// initialisation can already use it.
constinit const std::array<float, 256> rgbeExponentTable = makeExponentTable();

// Returns -1 for every kind, so callers can report and return in one statement. For read and write
// errors text is ignored and errno must still hold the cause left by transferFailed.
int reportRGBEError(int kind, const char* text) {
  switch (kind) {
    case RGBE_READ_ERROR:
      // errno 0: the data ended early, which no system error text describes.
      if (errno == 0)
        std::fprintf(stderr, "RGBE read error: unexpected end of file\n");
      else
        std::perror("RGBE read error");
      break;
    case RGBE_WRITE_ERROR:
      if (errno == 0)
        std::fprintf(stderr, "RGBE write error: incomplete write\n");
      else
        std::perror("RGBE write error");
      break;
    case RGBE_FORMAT_ERROR:
      std::fprintf(stderr, "RGBE bad file format: %s\n", text ? text : "");
      break;
    default:
      std::fprintf(stderr, "RGBE error: %s\n", text ? text : "");
      break;
  }
  return -1;
}

int streamPrintf(PStream* stream, const char* format, ...) {
  char buffer[1025];
  va_list args;
  va_start(args, format);
  int length = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  // Text of 1024 characters or more is refused before anything reaches the stream, rather than
  // written cut off.
  if (length < 0 || length >= 1024) return -1;
  if (length == 0) return 0;
  return writeAll(stream, buffer, length) == 0 ? length : -1;
}

// Splits the largest component into mantissa and exponent and scales all three by the same power
// of two. For 1.0 in each channel frexp gives 0.5 and e = 1, so the bytes are 128 128 128 129.
void floatToRGBE(float red, float green, float blue, uint8_t rgbe[4]) {
  // NaN and negative components count as 0.
  if (!(red > 0.0f)) red = 0.0f;
  if (!(green > 0.0f)) green = 0.0f;
  if (!(blue > 0.0f)) blue = 0.0f;
  double v = std::max(red, std::max(green, blue));
  // Smaller values become the all-zero pixel. This also keeps frexp away from zero, and e + 128
  // well above 0, which is reserved for black.
  if (v < 1e-32) {
    rgbe[0] = rgbe[1] = rgbe[2] = rgbe[3] = 0;
    return;
  }
  int e = 0;
  float m = std::isinf(v) ? 1.0f : static_cast<float>(std::frexp(v, &e));
  // e can reach 128 for finite floats, and 128 + 128 would wrap to 0 in a byte and read back as
  // black.
  if (std::isinf(v) || e > 127) {
    // Beyond the format: the largest exponent, mantissas clamped at 255.
    const float scale = std::ldexp(1.0f, 8 - 127);
    auto clampByte = [scale](float c) {
      float scaled = c * scale;
      return static_cast<uint8_t>(scaled >= 255.0f ? 255 : static_cast<int>(scaled));
    };
    rgbe[0] = clampByte(red);
    rgbe[1] = clampByte(green);
    rgbe[2] = clampByte(blue);
    rgbe[3] = 255;
    return;
  }
  // Works out to exactly 2^(8 - e), so the largest component lands in 128..255. A coloured pixel
  // written flat can therefore not be taken for a scanline marker, which needs 2, 2 and a third
  // byte below 128.
  float s = static_cast<float>(static_cast<double>(m) * 256.0 / v);
  // The cast cuts fractions off instead of rounding, which keeps the largest byte at 255 or below.
  rgbe[0] = static_cast<uint8_t>(static_cast<int>(red * s));
  rgbe[1] = static_cast<uint8_t>(static_cast<int>(green * s));
  rgbe[2] = static_cast<uint8_t>(static_cast<int>(blue * s));
  rgbe[3] = static_cast<uint8_t>(e + 128);
}

void rgbeToFloat(const uint8_t rgbe[4], float& red, float& green, float& blue) {
  // Exponent 0 means black whatever the mantissas hold.
  if (rgbe[3] == 0) {
    red = green = blue = 0.0f;
    return;
  }
  float f = rgbeExponentTable[rgbe[3]];
  red = rgbe[0] * f;
  green = rgbe[1] * f;
  blue = rgbe[2] * f;
}

// Writes the identification line, the optional values flagged in valid, the format line, a blank
// line and the size. The blank line matters, as readRGBEHeader ends the variable lines there and
// expects the size next. A null info leaves out the optional values.
int writeRGBEHeader(PStream* stream, int width, int height, const RGBEHeaderInfo* info) {
  const char* program = "RGBE";
  char programText[16];
  if (info && (info->valid & RGBE_VALID_PROGRAMTYPE)) {
    std::memcpy(programText, info->programType, sizeof programText);
    // The field may fill all 16 bytes without a terminator, so the copy is cut to 15 characters.
    programText[15] = '\0';
    program = programText;
  }
  if (streamPrintf(stream, "#?%s\n", program) < 0) return reportRGBEError(RGBE_WRITE_ERROR, nullptr);
  // %g of the C locale, whatever the process's locale.
  auto writeNumberLine = [stream](const char* key, float value) {
    char number[64];
    // One byte is held back for the NUL, which to_chars does not write. Six significant digits
    // turn 2.2f into "2.2".
    auto result = std::to_chars(number, number + sizeof number - 1, value, std::chars_format::general, 6);
    *result.ptr = '\0';
    return streamPrintf(stream, "%s=%s\n", key, number) >= 0;
  };
  if (info && (info->valid & RGBE_VALID_GAMMA) && !writeNumberLine("GAMMA", info->gamma)) {
    return reportRGBEError(RGBE_WRITE_ERROR, nullptr);
  }
  if (info && (info->valid & RGBE_VALID_EXPOSURE) && !writeNumberLine("EXPOSURE", info->exposure)) {
    return reportRGBEError(RGBE_WRITE_ERROR, nullptr);
  }
  if (streamPrintf(stream, "FORMAT=32-bit_rle_rgbe\n\n") < 0) return reportRGBEError(RGBE_WRITE_ERROR, nullptr);
  if (streamPrintf(stream, "-Y %d +X %d\n", height, width) < 0) return reportRGBEError(RGBE_WRITE_ERROR, nullptr);
  return 0;
}

// Sets width and height only on success, while info is reset at once and may be partly filled
// after a failure. The stream is left at the first pixel byte, ready for the pixel readers.
int readRGBEHeader(PStream* stream, int& width, int& height, RGBEHeaderInfo* info) {
  if (info) {
    info->valid = 0;
    info->programType[0] = '\0';
    info->gamma = 1.0f;
    info->exposure = 1.0f;
  }
  char line[kLineCapacity];
  if (readHeaderLine(stream, line) != 0) return -1;
  // The identification line is optional; without it this first line goes through the loop below
  // like any other.
  if (line[0] == '#' && line[1] == '?') {
    if (info) {
      info->valid |= RGBE_VALID_PROGRAMTYPE;
      int i = 0;
      // Copies at most 15 characters up to the first blank, which leaves room for the terminator.
      for (; i < 15 && line[2 + i] != '\0' && !isBlank(line[2 + i]); ++i) info->programType[i] = line[2 + i];
      info->programType[i] = '\0';
    }
    if (readHeaderLine(stream, line) != 0) return -1;
  }
  for (;;) {
    // readHeaderLine stores every line ending as '\n', so a blank line is recognised with CR and
    // CRLF files too.
    if (line[0] == '\n') break;
    if (line[0] == '\0') return reportRGBEError(RGBE_FORMAT_ERROR, "no FORMAT specifier found");
    if (info) {
      float value = 0;
      // A key that appears again replaces the earlier value. Lines with other keys, FORMAT among
      // them, are passed over.
      if (scanFloatAfter(line, "GAMMA=", value)) {
        info->gamma = value;
        info->valid |= RGBE_VALID_GAMMA;
      } else if (scanFloatAfter(line, "EXPOSURE=", value)) {
        info->exposure = value;
        info->valid |= RGBE_VALID_EXPOSURE;
      }
    }
    if (readHeaderLine(stream, line) != 0) return -1;
  }
  if (readHeaderLine(stream, line) != 0) return -1;
  int first = 0, second = 0;
  if (!scanResolution(line, 'Y', 'X', first, second) && !scanResolution(line, 'X', 'Y', first, second)) {
    return reportRGBEError(RGBE_FORMAT_ERROR, "missing image size specifier");
  }
  if (first <= 0 || second <= 0) return reportRGBEError(RGBE_FORMAT_ERROR, "invalid image size");
  // The first number counts the scanlines and the second their length, whichever axis each one
  // names.
  height = first;
  width = second;
  return 0;
}

// Converts and writes up to 1024 pixels at a time from three floats each. A count of 0 writes
// nothing.
int writeRGBEPixels(PStream* stream, const float* pixels, int64_t count) {
  uint8_t chunk[kChunkPixels * 4];
  int64_t done = 0;
  while (done < count) {
    int n = static_cast<int>(std::min<int64_t>(count - done, kChunkPixels));
    for (int i = 0; i < n; ++i) {
      const float* p = pixels + (done + i) * 3;
      floatToRGBE(p[0], p[1], p[2], chunk + 4 * i);
    }
    if (writeAll(stream, chunk, n * 4) != 0) return reportRGBEError(RGBE_WRITE_ERROR, nullptr);
    done += n;
  }
  return 0;
}

int writeRGBEPixelsRLE(PStream* stream, const float* pixels, int width, int height) {
  if (width <= 0 || height <= 0) return 0;
  // A width unfit for run-length coding and a failed allocation both leave scan null, and the
  // image is then written flat, which decodePixels also reads.
  uint8_t* scan = useRLE(width) ? new (std::nothrow) uint8_t[static_cast<size_t>(width) * 4] : nullptr;
  if (!scan) return writeRGBEPixels(stream, pixels, static_cast<int64_t>(width) * height);
  int result = 0;
  for (int y = 0; y < height && result == 0; ++y) {
    // The marker that decodePixels looks for: two bytes of 2, then the width, high byte first.
    uint8_t start[4] = {2, 2, static_cast<uint8_t>(width >> 8), static_cast<uint8_t>(width & 0xFF)};
    if (writeAll(stream, start, 4) != 0) {
      result = -1;
      break;
    }
    const float* row = pixels + static_cast<int64_t>(y) * width * 3;
    for (int x = 0; x < width; ++x) {
      uint8_t bytes[4];
      floatToRGBE(row[3 * x], row[3 * x + 1], row[3 * x + 2], bytes);
      // Splits the pixels into four sections, so that equal neighbours of one component lie side
      // by side and can form runs.
      for (int c = 0; c < 4; ++c) scan[static_cast<size_t>(c) * width + x] = bytes[c];
    }
    for (int c = 0; c < 4 && result == 0; ++c) result = writeSection(stream, scan + static_cast<size_t>(c) * width, width);
  }
  delete[] scan;
  // Failures inside the loop only set result, so the buffer is freed and the error reported once,
  // here.
  return result == 0 ? 0 : reportRGBEError(RGBE_WRITE_ERROR, nullptr);
}

// Sets pixels as they are decoded, so after a failure the image keeps those already read.
int readRGBEImage(PStream* stream, ImgBuffer* image, int width, int height) {
  ImageSink sink{image, width};
  return decodePixels(stream, width, height, sink);
}

// Reads flat pixels only and does not look for scanline markers. out must hold 3 floats per pixel,
// or 4 with alpha.
int readRGBEPixels(PStream* stream, float* out, int64_t count, int withAlpha) {
  FloatSink sink{out, withAlpha ? 4 : 3};
  return readFlat(stream, 0, count, sink);
}

int readRGBEPixelsRLE(PStream* stream, float* out, int width, int height, int withAlpha) {
  FloatSink sink{out, withAlpha ? 4 : 3};
  return decodePixels(stream, width, height, sink);
}

int readRGBEPixelsRaw(PStream* stream, uint32_t* out, int64_t count) {
  RawSink sink{out};
  return readFlat(stream, 0, count, sink);
}

// Accepts flat and run-length data alike but keeps the four bytes of a pixel packed, without
// converting to float. out needs width * height words.
int readRGBEPixelsRawRLE(PStream* stream, uint32_t* out, int width, int height) {
  RawSink sink{out};
  return decodePixels(stream, width, height, sink);
}
