// ExrFile and the shared part of its file data: settings, header attributes and pixel helpers.
#include "renderimage/exr/ExrFile.h"

#include <Imath/ImathMatrix.h>
#include <Imath/half.h>
#include <OpenEXR/ImfFloatAttribute.h>
#include <OpenEXR/ImfIntAttribute.h>
#include <OpenEXR/ImfMatrixAttribute.h>
#include <OpenEXR/ImfStringAttribute.h>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <vector>

#include "core/platform/pages.h"
#include "qutils/framebuffer/regiondata.h"
#include "qutils/image/exrattributes.h"
#include "qutils/image/exrsave.h"
#include "qutils/interfaces/pixelbuffer.h"

using QUtils::ErrorChain;
using QUtils::makeError;

// Puts the ExrFile interface over one file data object, tiled for kind 1 and ExrFileData
// otherwise, and implements the base both share. Create only stores the name, and calls such as
// WriteHeader and WTResolution only store settings; output starts when WTRegion calls create() on
// the data object and then writeRegion(). Camera, info, stamp and extra attributes go straight
// into the first header, so they fail with -3 until headers exist. Exceptions thrown while
// attributes are inserted, a region is written or the output is finished come back as ErrorChain
// values.
void ExrRegionChannelCallback::initPixels(void*, int) {}

namespace {

// Each half goes into the first two bytes of its float's four-byte slot, and the other two bytes
// are left alone. Copying through memcpy lets p have any alignment.
void floatsToHalvesImath(unsigned char* p, size_t n) {
  for (size_t i = 0; i < n; ++i, p += 4) {
    float f;
    std::memcpy(&f, p, 4);
    uint16_t bits = Imath::half(f).bits();
    std::memcpy(p, &bits, 2);
  }
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// Defined only where the compiler supports per-function targets, so the rest of the file needs no
// AVX flags and other builds use the Imath loop alone.
#define EXR_HALF_F16C 1

// Eight floats at a time by the processor's conversion (nearest, ties to even, as Imath's). It
// quiets signalling NaNs where Imath keeps them, so a group holding a NaN goes Imath's way. The
// upper two bytes of every slot stay as they were.
__attribute__((target("avx2,f16c"))) void floatsToHalvesF16C(unsigned char* p, size_t n) {
  const __m256i magnitude = _mm256_set1_epi32(0x7fffffff);
  const __m256i infinity = _mm256_set1_epi32(0x7f800000);
  const __m256i upper = _mm256_set1_epi32(int(0xffff0000u));
  size_t i = 0;
  for (; i + 8 <= n; i += 8, p += 32) {
    const __m256i bits = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    // With the sign bit cleared, bits above those of infinity can only be a NaN. Infinity itself
    // is not greater, so it stays on the fast path. Clearing the sign also makes the signed
    // comparison valid.
    const __m256i nan = _mm256_cmpgt_epi32(_mm256_and_si256(bits, magnitude), infinity);
    if (!_mm256_testz_si256(nan, nan)) {
      // The loop header still advances i and p after the continue, so only this group of eight
      // takes the slow way.
      floatsToHalvesImath(p, 8);
      continue;
    }
    const __m128i halves = _mm256_cvtps_ph(_mm256_castsi256_ps(bits), _MM_FROUND_TO_NEAREST_INT);
    // The halves are widened with zeros, so the OR fills only the lower 16 bits of each slot. For
    // 1.0f, 0x3f800000 and the half 0x3c00 give 0x3f803c00, the same bytes as the Imath loop
    // leaves.
    const __m256i slots = _mm256_or_si256(_mm256_and_si256(bits, upper), _mm256_cvtepu16_epi32(halves));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), slots);
  }
  // The last 0 to 7 floats; p has moved along with i and already points at them.
  floatsToHalvesImath(p, n - i);
}

bool haveF16C() {
  // Worked out once, on the first call, and thread-safe as a local static. Both features are
  // needed, since the conversion loop mixes AVX2 integer operations with the F16C conversion.
  static const bool have = [] {
    __builtin_cpu_init();
    unsigned a = 0, b = 0, c = 0, d = 0;
    return __builtin_cpu_supports("avx2") && __get_cpuid(1, &a, &b, &c, &d) && (c & bit_F16C);
  }();
  return have;
}
#endif

}  // namespace

// n counts floats, not pixels. The halves are not packed together: whoever reads the buffer
// afterwards must still step four bytes per value. Both paths produce the same bits, so the result
// does not depend on the processor.
void convertFloatsToHalfInPlace(void* pixels, size_t n) {
  unsigned char* p = static_cast<unsigned char*>(pixels);
#ifdef EXR_HALF_F16C
  if (haveF16C()) return floatsToHalvesF16C(p, n);
#endif
  floatsToHalvesImath(p, n);
}

// ---- ExrFileDataBase ----

ExrFileDataBase::ExrFileDataBase() = default;

ExrFileDataBase::~ExrFileDataBase() {
  freeBandBuffers();
  closeInput();
}

// A comparison of the whole number, not a bit test: 16 gives HALF, 17 gives FLOAT.
void ExrFileDataBase::setFlags(int flags) { pixelType = flags <= 16 ? Imf::HALF : Imf::FLOAT; }
void ExrFileDataBase::setCompression(int value) { compressionSetting = value; }
void ExrFileDataBase::setCropToAlpha(int) {}
void ExrFileDataBase::setFileName(const char* name) { fileName = name ? name : ""; }

Imf::Compression ExrFileDataBase::compression() const { return EXRCompressionOf(compressionSetting); }

// Takes ownership of the file and deletes it whether it is finished, discarded or fails, so the
// caller must not use the pointer afterwards. A null file is no error.
ErrorChain ExrFileDataBase::finishOutput(EXROStreamHolder* file, bool discard, const char* function) {
  ErrorChain result;
  if (!file) return result;
  if (!discard) {
    try {
      file->finish();
    } catch (const std::exception& e) {
      // The error is only recorded here, so the delete below still runs.
      result = makeError(function, -1, "Error closing OpenExr file: %s", e.what());
    }
  }
  delete file;  // without a finish the unfinished file is removed
  return result;
}

// The order decides: an integer channel stays UINT even with the full-float flag set, and that
// flag in turn overrides the file-wide type chosen by setFlags.
Imf::PixelType ExrFileDataBase::channelPixelType(int type, int flags) const {
  if (type == int(QUtils::ChannelType::Int)) return Imf::UINT;
  if (flags & QUtils::ChannelFlags::FullFloat) return Imf::FLOAT;
  return Imf::PixelType(pixelType);
}

// Answers 1 or 0, not the count. Null entries and channels with any bit of skipFlags are passed
// over: three channels of id 117 with one of them skipped still give 1, two with one skipped give
// 0.
int ExrFileDataBase::countSeveralZ(const RegionChannelList& list, int skipFlags) {
  int z = 0;
  for (int i = 0; i < list.count; ++i) {
    QUtils::RegionChannelCallback* c = list[i];
    if (c && !(c->getFlags() & skipFlags) && c->getId() == 117) ++z;
  }
  return z >= 2 ? 1 : 0;
}

void ExrFileDataBase::freeBandBuffers() {
  for (int i = 0; i < bandBuffers.count; ++i) {
    delete[] bandBuffers[i];
    bandBuffers[i] = nullptr;
  }
  // With a count of 0, bandBuffer returns null for any index until the list is given a size again.
  bandBuffers.setCount(0);
}

// The size counts only when a band is first allocated; later calls return the same memory whatever
// they ask for. A band must therefore be requested at its largest size first, or freed in between.
// Null means an index out of range or a failed allocation, and after a failure the next call tries
// again.
unsigned char* ExrFileDataBase::bandBuffer(int i, size_t bytes) {
  if (i < 0 || i >= bandBuffers.count) return nullptr;
  if (!bandBuffers[i]) {
    // A request for 0 bytes still allocates one.
    bandBuffers[i] = new (std::nothrow) unsigned char[bytes ? bytes : 1];
    // A fresh band is filled once per file: huge pages fault it in in a few steps.
    if (bandBuffers[i]) QUtils::platform::adviseHugePages(bandBuffers[i], bytes);
  }
  return bandBuffers[i];
}

void ExrFileDataBase::closeInput() {
  delete inputFile;
  // Cleared so that a second call, such as the destructor's after an earlier close, deletes
  // nothing.
  inputFile = nullptr;
}

ErrorChain ExrFileDataBase::setCameraInfo(const CameraInfo& c) {
  const char* context = "ExrFileDataBase::setCameraInfo";
  if (!headers) return makeError(context, -3, "Header not created yet");
  try {
    Imath::M44f m;
    // The 16 values are taken row by row: k = 7 goes to row 1, column 3.
    for (int k = 0; k < 16; ++k) m[k / 4][k % 4] = c.cameraTransform[k];
    Imf::Header& h = headers[0];
    h.insert("cameraTransform", Imf::M44fAttribute(m));
    h.insert("cameraProjection", Imf::IntAttribute(c.cameraProjection));
    const std::pair<const char*, float> floats[] = {
        {"cameraAperture", c.cameraAperture},       {"cameraFov", c.cameraFov},
        {"cameraTargetDistance", c.cameraTargetDistance}, {"cameraNearRange", c.cameraNearRange},
        {"cameraFarRange", c.cameraFarRange},       {"cameraNearClip", c.cameraNearClip},
        {"cameraFarClip", c.cameraFarClip},         {"cameraFocalLength", c.cameraFocalLength},
        {"cameraFNumber", c.cameraFNumber}};
    for (const auto& f : floats) h.insert(f.first, Imf::FloatAttribute(f.second));
  } catch (const std::exception& e) {
    return makeError(context, -1, "%s", e.what());
  }
  return ErrorChain();
}

ErrorChain ExrFileDataBase::setQuilonInfo(const QUtils::StringHashTable& table) {
  const char* context = "ExrFileDataBase::setQuilonInfo";
  if (!headers) return makeError(context, -3, "Header not created yet");
  try {
    // Each key becomes its own attribute, so "a" is stored as "quilonInfo/a". If an insert throws,
    // the entries before it remain in the header.
    for (auto it = table.begin(); it != table.end(); it.next()) {
      QUtils::CharString name("quilonInfo/");
      name.append(it.key());
      // A null value is stored as an empty string, because the attribute's std::string cannot be
      // built from null.
      const char* value = it.value().ptr();
      headers[0].insert(name.ptr(), Imf::StringAttribute(value ? value : ""));
    }
  } catch (const std::exception& e) {
    return makeError(context, -1, "%s", e.what());
  }
  return ErrorChain();
}

ErrorChain ExrFileDataBase::setStampText(const char* text) {
  const char* context = "ExrFileDataBase::setStampText";
  // Tested before the text, so even an empty text reports a missing header here.
  // ExrFile::WTStampText returns earlier for empty text and never gets this far.
  if (!headers) return makeError(context, -3, "Header not created yet");
  if (!text || !*text) return ErrorChain();
  try {
    headers[0].insert("stampText", Imf::StringAttribute(text));
  } catch (const std::exception& e) {
    return makeError(context, -1, "%s", e.what());
  }
  return ErrorChain();
}

ErrorChain ExrFileDataBase::setExtraAttributes(const char* text) {
  const char* context = "ExrFileDataBase::setExtraAttributes";
  if (!headers) return makeError(context, -3, "Header not created yet");
  if (!text || !*text) return ErrorChain();
  // The attribute writer gets a writable copy, terminator included, so the caller's const text
  // cannot be changed by it.
  std::vector<char> copy(text, text + std::strlen(text) + 1);
  try {
    return WriteEXRExtraAttributesLocaleSafe(headers[0], copy.data());
  } catch (const std::exception& e) {
    return makeError(context, -1, "%s", e.what());
  }
}

// ---- ExrFile ----

ExrFile::ExrFile(int kind) : kind(kind) {
  // A failed allocation leaves data null instead of throwing, which is why the methods below test
  // it. Create reports that as an error, Read gives -1, and the setters do nothing.
  if (kind == 1)
    data = new (std::nothrow) ExrTiledFileData();
  else
    data = new (std::nothrow) ExrFileData(kind == 2);
}

ExrFile::~ExrFile() { delete data; }

ErrorChain ExrFile::Create(const char* path, PStream*) {
  if (!data) return makeError("ExrFile::Create", -1, "Cannot create exr file data");
  data->setFileName(path);
  return ErrorChain();
}

ErrorChain ExrFile::Open(const char* path, PStream*) {
  if (!data) return ErrorChain();
  data->setFileName(path);
  return data->open();
}

ErrorChain ExrFile::Close() { return data ? data->close() : ErrorChain(); }

int ExrFile::Read(RIFileCallback& callback) { return data ? data->read(callback) : -1; }

ErrorChain ExrFile::lastReadError() const { return data ? data->readError : ErrorChain(); }

// Writes nothing to disk: the flags only choose half or float for channels whose type is settled
// afterwards.
ErrorChain ExrFile::WriteHeader(int flags) {
  if (data) data->setFlags(flags);
  return ErrorChain();
}

ErrorChain ExrFile::WTResolution(int width, int height, float pixelAspect) {
  if (data) {
    data->width = width;
    data->height = height;
    data->pixelAspect = pixelAspect;
  }
  return ErrorChain();
}

// Tile sizes are kept for kind 1 only; for other kinds the call succeeds without effect.
ErrorChain ExrFile::WTTileInfo(int tileWidth, int tileHeight, int bucketSizeVaries) {
  if (data && kind == 1) {
    data->tileWidth = tileWidth;
    data->tileHeight = tileHeight;
    data->bucketSizeVaries = bucketSizeVaries;
  }
  return ErrorChain();
}

// Calls create() before every region, not just the first, and writes only if that succeeds.
// Without a data object or a region it returns no error and writes nothing.
ErrorChain ExrFile::WTRegion(QUtils::QLRegionData* region, int, int, int) {
  const char* context = "ExrFile::WTRegion";
  if (!data || !region) return ErrorChain();
  ErrorChain e = data->create();
  if (e.isError()) return makeErrorFrom(e, context, -1, "Error creating OpenExr file");
  try {
    return data->writeRegion(region);
  } catch (const std::exception& x) {
    return makeError(context, -1, kind == 1 ? "Error writing tile to .exr file: %s" : "Error writing .exr file: %s",
                     x.what());
  }
}

ErrorChain ExrFile::WTChannelInfo(const RegionChannelList& channels) {
  return data ? data->setChannels(&channels) : ErrorChain();
}

// Describes the region's channels through temporary callback objects. They are destroyed on
// return, while the list holds only raw pointers to them, so setChannels must take what it needs
// during the call.
ErrorChain ExrFile::WTChannelInfo(QUtils::QLRegionData* region) {
  const char* context = "ExrFile::WTChannelInfo";
  if (!region) return makeError(context, -1, "No region data specified");
  if (!data) return makeError(context, -1, "EXR data not created");
  std::vector<std::unique_ptr<ExrRegionChannelCallback>> callbacks;
  int n = region->getChannelCount();
  callbacks.reserve(size_t(n > 0 ? n : 0));
  RegionChannelList list;
  for (int i = 0; i < n; ++i) {
    // Cleared on each turn, so a field that getChannelInfo leaves unset does not carry over from
    // the channel before.
    ChannelInfo info{};
    region->getChannelInfo(i, info);
    callbacks.push_back(std::make_unique<ExrRegionChannelCallback>(info.type, info.id, info.name));
  }
  list.setCount(n);
  for (int i = 0; i < n; ++i) list[i] = callbacks[size_t(i)].get();
  return data->setChannels(&list);
}

ErrorChain ExrFile::WTCameraInfo(const CameraInfo& camera) { return data ? data->setCameraInfo(camera) : ErrorChain(); }

ErrorChain ExrFile::WTQuilonInfo(const QUtils::StringHashTable& info) {
  return data ? data->setQuilonInfo(info) : ErrorChain();
}

ErrorChain ExrFile::WTRenderRegion(const RenderRegion& region) {
  if (data && kind == 1) data->renderRegion = region;
  return ErrorChain();
}

// Empty text ends here without an error, even when no header exists yet.
ErrorChain ExrFile::WTExtraAttributes(const char* text) {
  if (!data || !text || !*text) return ErrorChain();
  return data->setExtraAttributes(text);
}

// Scene information is accepted and dropped, so a caller can make the same sequence of calls for
// this format too.
ErrorChain ExrFile::WTSceneInfo(const SceneInfo&) { return ErrorChain(); }

ErrorChain ExrFile::WTStampText(const char* text) {
  if (!data || !text || !*text) return ErrorChain();
  return data->setStampText(text);
}

ErrorChain ExrFile::WTMarker(int value) {
  if (data) data->marker = value;
  return ErrorChain();
}

void ExrFile::setCompression(int value) {
  if (data) data->setCompression(value);
}

void ExrFile::setCropToAlpha(int value) {
  if (data) data->setCropToAlpha(value);
}

void ExrFile::setKeepReadBuffers(bool keep) {
  if (data) data->keepReadBuffers = keep;
}

// headers must point to an array of at least parts headers, one for each part of the file.
EXRMultiPartOutputFile::EXRMultiPartOutputFile(const char* fileName, const Imf::Header* headers, int parts,
                                               bool overrideSharedAttributes, int threads)
    : EXROutputFileOn<Imf::MultiPartOutputFile>(fileName, headers, parts, overrideSharedAttributes, threads) {}
EXRMultiPartOutputFile::~EXRMultiPartOutputFile() = default;

EXRTiledOutputFile::EXRTiledOutputFile(const char* fileName, const Imf::Header& header, int threads)
    : EXROutputFileOn<Imf::TiledOutputFile>(fileName, header, threads) {}
EXRTiledOutputFile::~EXRTiledOutputFile() = default;
