/*
 * Gives codec tests in-memory ends to work against: a loader sizes, allocates and fills
 * RecordingImage, and a writer pulls single rows out of PackedSource. Both report a call they
 * don't expect as a test failure on the spot and then refuse it. SecondInterfaceCarrier forwards
 * to the same PackedSource, so fetches through either interface share one call log and one failure
 * index. The packed pixels of testPattern, readPnm, writePnm and PackedSource hold alpha in the
 * top byte, then red, green and blue, so their results compare directly.
 */
#include "codecfakes.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

namespace codectest {

// Leaves the pixel buffer as it was, so allocate must follow before pixels are set; setPixelRGB
// computes its index from the new width.
void RecordingImage::setSize(int w, int h) {
  width = w;
  height = h;
}

bool RecordingImage::allocate() {
  // Counted before the refusal, so zero proves that the loader never asked at all.
  allocateCalls++;
  if (!allowAllocate) return false;
  pixels.assign(size_t(width) * size_t(height), 0xDEADBEEFu);
  return true;
}

void RecordingImage::setPixelRGB(int x, int y, unsigned packed) {
  setCalls++;
  // The empty test catches pixels set before allocate, after release or after a refused
  // allocation, when the coordinates alone would pass.
  if (x < 0 || y < 0 || x >= width || y >= height || pixels.empty()) {
    ADD_FAILURE() << "pixel outside the image: " << x << "," << y;
    return;
  }
  pixels[size_t(y) * size_t(width) + size_t(x)] = packed;
}

// Floats are counted but not stored, so a loader that takes this path leaves the pixels at their
// fill value.
void RecordingImage::setPixelFloat(int, int, float, float, float, float) { floatCalls++; }

PackedSource::PackedSource(int w, int h, const std::vector<unsigned> &packed) : width(w), height(h) {
  samples.resize(size_t(w) * size_t(h) * 4);
  // Pixels missing from a short vector stay 0 in all four samples, and surplus entries are
  // ignored.
  for (size_t i = 0; i < packed.size() && i < size_t(w) * size_t(h); i++) {
    unsigned p = packed[i];
    // Times 257 repeats the byte in both halves: 0x80 becomes 0x8080 and 0xFF becomes 65535, so an
    // 8-bit fetch, which takes the high byte, returns the exact input.
    samples[4 * i] = uint16_t(((p >> 16) & 0xFF) * 257);
    samples[4 * i + 1] = uint16_t(((p >> 8) & 0xFF) * 257);
    samples[4 * i + 2] = uint16_t((p & 0xFF) * 257);
    samples[4 * i + 3] = uint16_t((p >> 24) * 257);
  }
}

void PackedSource::setWide(int x, int y, uint16_t r, uint16_t g, uint16_t b, uint16_t a) {
  uint16_t *s = &samples[(size_t(y) * size_t(width) + size_t(x)) * 4];
  s[0] = r;
  s[1] = g;
  s[2] = b;
  s[3] = a;
}

// The hundreds of format choose the components (3 gives four, 2 gives three) and a remainder of 1
// chooses 16-bit samples, so 301 is four wide samples per pixel. Returns 1 on success and 0 on
// failure.
int PackedSource::getChannelPixels(int, int alphaChannel, const QUtils::ImageRect &rect, int format, int bufferSize,
                                   void *buffer, int order, int, PixelCorrector **) {
  // Logged ahead of the checks, so failed and rejected requests appear in the log too.
  calls.push_back({rect.y0, format, order, alphaChannel, bufferSize});
  // The index of this call counts from 0, which is why the default of -1 never triggers a failure.
  if (int(calls.size()) - 1 == failAtCall) return 0;
  int components = format / 100 == 3 ? 4 : 3;
  bool wide = format % 100 == 1;
  // y1 is exclusive, so exactly one row may be asked for at a time.
  if ((format != 200 && format != 300 && format != 201 && format != 301) || rect.y1 != rect.y0 + 1) {
    ADD_FAILURE() << "unexpected request, format " << format;
    return 0;
  }
  int count = rect.x1 - rect.x0;
  // bufferSize is in bytes: 9 pixels of format 301 need 9 * 4 * 2 = 72.
  if (bufferSize < count * components * (wide ? 2 : 1)) {
    ADD_FAILURE() << "buffer too small: " << bufferSize;
    return 0;
  }
  for (int i = 0; i < count; i++) {
    const uint16_t *s = &samples[(size_t(rect.y0) * size_t(width) + size_t(rect.x0 + i)) * 4];
    // A nonzero order swaps red and blue, and a negative alphaChannel makes the pixel opaque
    // whatever its stored alpha.
    uint16_t v[4] = {order ? s[2] : s[0], s[1], order ? s[0] : s[2], alphaChannel >= 0 ? s[3] : uint16_t(65535)};
    for (int c = 0; c < components; c++) {
      if (wide)
        memcpy(static_cast<unsigned char *>(buffer) + (size_t(i) * components + c) * 2, &v[c], 2);
      else
        static_cast<unsigned char *>(buffer)[size_t(i) * components + c] = (unsigned char)(v[c] >> 8);
    }
  }
  return 1;
}

class SecondInterfaceCarrier::Second : public QUtils::PixelBufferInterface2 {
public:
  Second(SecondInterfaceCarrier &owner, PackedSource &source) : owner(owner), source(source) {}
  PluginBase *getPlugin() override { return &owner; }
  int getWidth() override { return source.getWidth(); }
  int getHeight() override { return source.getHeight(); }
  int getChannelPixels(int c, int a, const QUtils::ImageRect &r, int f, int s, void *b, int o, int n,
                       PixelCorrector **p) override {
    return source.getChannelPixels(c, a, r, f, s, b, o, n, p);
  }
  int getChannelCount() override { return source.getChannelCount(); }
  int getChannelInfo(int i, ChannelInfo &info) override { return source.getChannelInfo(i, info); }
  int findChannel(int id) override { return source.findChannel(id); }
  // The mode is only recorded and does not change the samples; the fetch itself lands in the
  // source's call log as well.
  int convertPixels(int c, int a, const QUtils::ImageRect &r, int f, int s, void *b, int o, int n, PixelCorrector **p,
                    int mode) override {
    owner.modes.push_back(mode);
    return source.getChannelPixels(c, a, r, f, s, b, o, n, p);
  }

private:
  SecondInterfaceCarrier &owner;
  PackedSource &source;
};

SecondInterfaceCarrier::SecondInterfaceCarrier(PackedSource &source) : second(new Second(*this, source)) {
  // Makes the source's getPlugin return this carrier, through which a caller holding only the
  // source can reach the second interface. The carrier must therefore outlive such use.
  source.carrier = this;
}
SecondInterfaceCarrier::~SecondInterfaceCarrier() { delete second; }
// The carrier keeps ownership of the returned interface and deletes it in its destructor.
PluginInterface *SecondInterfaceCarrier::getInterface(int id) {
  return id == QUtils::PixelBufferInterface2::ID ? second : nullptr;
}

ScratchDir::ScratchDir() {
  std::random_device rd;
  std::ostringstream name;
  name << "qutils-codecs-" << std::hex << rd() << rd();
  path = std::filesystem::temp_directory_path() / name.str();
  std::filesystem::create_directories(path);
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  // The error_code overload reports a failed removal through ec instead of throwing out of the
  // destructor.
  std::filesystem::remove_all(path, ec);
}

void writeFile(const std::string &name, const Bytes &bytes) {
  std::ofstream out(name, std::ios::binary);
  out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
}

Bytes readFile(const std::string &name) {
  std::ifstream in(name, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool haveTool(const char *name) { return run(std::string("command -v ") + name + " >/dev/null 2>&1"); }

bool run(const std::string &command) { return std::system(command.c_str()) == 0; }

std::string shellQuote(const std::string &path) {
  std::string q = "'";
  // A quote cannot be escaped inside single quotes, so it closes the string, adds an escaped quote
  // and reopens: a'b becomes 'a'\''b'.
  for (char c : path) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

namespace {

// Skips whitespace and # comments before a token, but only peeks at the byte that ends it. That
// byte stays in the stream for the caller to drop.
bool token(std::istream &in, std::string &out) {
  out.clear();
  int c;
  while ((c = in.get()) != EOF) {
    if (c == '#') {
      while ((c = in.get()) != EOF && c != '\n') {
      }
      continue;
    }
    if (!isspace(c)) break;
  }
  if (c == EOF) return false;
  out += char(c);
  while ((c = in.peek()) != EOF && !isspace(c)) out += char(in.get());
  return true;
}

}  // namespace

bool readPnm(const std::string &name, int &width, int &height, std::vector<unsigned> &pixels, int *depthOut) {
  std::ifstream in(name, std::ios::binary);
  std::string magic, t;
  if (!token(in, magic)) return false;
  int depth = 0, maxval = 0;
  if (magic == "P5" || magic == "P6") {
    depth = magic == "P5" ? 1 : 3;
    if (!token(in, t)) return false;
    width = std::stoi(t);
    if (!token(in, t)) return false;
    height = std::stoi(t);
    if (!token(in, t)) return false;
    maxval = std::stoi(t);
    // Drops exactly one separator byte. Skipping whitespace in general would also swallow leading
    // samples that happen to equal 0x20 or 0x0A.
    in.get();
  } else if (magic == "P7") {
    // Each header line is read as a key and one value; unknown keys such as TUPLTYPE are passed
    // over, so depth alone decides what the samples mean.
    while (token(in, t) && t != "ENDHDR") {
      std::string v;
      if (!token(in, v)) return false;
      if (t == "WIDTH") width = std::stoi(v);
      if (t == "HEIGHT") height = std::stoi(v);
      if (t == "DEPTH") depth = std::stoi(v);
      if (t == "MAXVAL") maxval = std::stoi(v);
    }
    in.get();
  } else {
    return false;
  }
  if (maxval != 255 || depth < 1 || depth > 4 || width <= 0 || height <= 0) return false;
  Bytes data(size_t(width) * height * depth);
  in.read(reinterpret_cast<char *>(data.data()), std::streamsize(data.size()));
  if (in.gcount() != std::streamsize(data.size())) return false;
  pixels.resize(size_t(width) * height);
  for (size_t i = 0; i < pixels.size(); i++) {
    const unsigned char *s = &data[i * depth];
    // Depths 1 and 2 are grey, copied to all three colours; at depth 2 the second sample is alpha.
    unsigned r = s[0], g = depth >= 3 ? s[1] : s[0], b = depth >= 3 ? s[2] : s[0];
    unsigned a = depth == 4 ? s[3] : depth == 2 ? s[1] : 255;
    pixels[i] = (a << 24) | (r << 16) | (g << 8) | b;
  }
  if (depthOut) *depthOut = depth;
  return true;
}

void writePnm(const std::string &name, int width, int height, const std::vector<unsigned> &pixels, bool alpha) {
  std::ofstream out(name, std::ios::binary);
  if (alpha)
    out << "P7\nWIDTH " << width << "\nHEIGHT " << height << "\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
  else
    out << "P6\n" << width << " " << height << "\n255\n";
  for (unsigned p : pixels) {
    out.put(char(p >> 16)).put(char(p >> 8)).put(char(p));
    if (alpha) out.put(char(p >> 24));
  }
}

// Mixes the cases a run-length coder must handle. At width 9, columns 0 to 2 form a run, 6 and 7
// an equal pair, and 3, 4, 5 and 8 vary.
std::vector<unsigned> testPattern(int width, int height, bool alpha) {
  std::vector<unsigned> p(size_t(width) * height);
  for (int y = 0; y < height; y++) {
    for (int x = 0; x < width; x++) {
      unsigned v;
      if (x < width / 3)
        v = 0x102030u + unsigned(y) * 0x010000u;  // runs along the row
      else if ((x / 2) % 3 == 0)
        v = 0xFF8000u;  // short pairs
      else
        v = (unsigned(x * 37 + y * 11) & 0xFF) << 16 | (unsigned(x * 5) & 0xFF) << 8 | (unsigned(y * 29 + x) & 0xFF);
      // Neighbouring alphas differ by 7 modulo 256, so the alpha plane has no runs even where the
      // colours do.
      unsigned a = alpha ? (unsigned(x * 7 + y * 3) & 0xFF) : 0xFFu;
      p[size_t(y) * width + x] = (a << 24) | v;
    }
  }
  return p;
}

}  // namespace codectest
