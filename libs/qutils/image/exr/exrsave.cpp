// OpenEXR savers: pixel-buffer channels with the writer's header settings, and packed
// 8-bit images.
#include "qutils/image/exrsave.h"

#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFloatAttribute.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfIntAttribute.h>
#include <OpenEXR/ImfMatrixAttribute.h>
#include <OpenEXR/ImfStringAttribute.h>
#include <OpenEXR/ImfThreading.h>
#include <Imath/half.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "qutils/image/exrattributes.h"
#include "qutils/image/exrfiles.h"
#include "qutils/image/exrthreadpool.h"
#include "qutils/image/writersettings.h"
#include "qutils/imagestatus.h"
#include "qutils/refbuffer.h"
#include "qutils/stringhashtable.h"

namespace {

// Writes images to OpenEXR files in two ways. SaveEXRFile_pb builds a header from the writer
// settings, then pulls rows from a pixel buffer a band at a time, converts floats to halves in
// place where needed, and hands the bands to OpenEXR in rising line order. The packed savers turn
// a whole image into half RGBA in memory and write it in one call with ZIP compression. Both paths
// ready the thread pool before opening the file, call finish() as the last step, and turn
// exceptions from the OpenEXR work into error chains.
const char *const SAVER_NAME = "SaveEXRFile_pb";
const int INTEGER_CHANNEL_TYPE = 4;
const int FORMAT_FLOAT4 = 303;
const int FORMAT_WORD = 102;
const int NO_COLOR_CORRECTIONS = 3;

// What the saver reads of the writer's OpenEXR settings, copied once per save.
struct ExrSaveSettings {
  int compression = 0;
  int bits = 32;
  QUtils::CharString extraAttributes;
  QUtils::ExrCameraAttributes camera;
  QUtils::StringHashTable renderInfo;
};

void takeSettings(ExrSaveSettings &s) {
  using QUtils::ImageWriterSettings;
  s.compression = ImageWriterSettings::exrCompression();
  s.bits = ImageWriterSettings::exrBitsPerChannel();
  s.extraAttributes = ImageWriterSettings::exrExtraAttributes();
  s.camera = ImageWriterSettings::exrCameraAttributes();
  ImageWriterSettings::getRenderInfo(s.renderInfo);
}

Imf::Compression compressionOf(int setting) { return EXRCompressionOf(setting); }

float checkedAspect(float aspect) {
  // Zero, negative, infinite and NaN ratios all end up as 1, so the header gets a finite positive
  // value.
  if (!std::isfinite(aspect) || aspect < 1e-6f || aspect > 1e6f) return 1.0f;
  return aspect;
}

void addExtraAttributes(Imf::Header &header, const QUtils::CharString &text) {
  if (text.empty()) return;
  // The length plus one takes the terminating zero along, and the attribute writer gets its own
  // mutable copy, so the settings text stays as it was.
  std::vector<char> copy(text.ptr(), text.ptr() + text.length() + 1);
  QUtils::ErrorChain error = WriteEXRExtraAttributesLocaleSafe(header, copy.data());
  // A failure here is only printed; the save goes on.
  if (!error.isError()) return;
  char messages[511];
  error.getErrorMessages(messages, sizeof messages);
  std::fprintf(stderr, "%s\n", messages);
}

void addCamera(Imf::Header &header, const QUtils::ExrCameraAttributes &camera) {
  if (!camera.valid) return;
  Imath::M44f m;
  // The 16 values fill the matrix row by row: element 7 goes to m[1][3].
  for (int i = 0; i < 16; ++i) m[i / 4][i % 4] = camera.transform[i];
  header.insert("cameraTransform", Imf::M44fAttribute(m));
  header.insert("cameraProjection", Imf::IntAttribute(camera.projection));
  header.insert("cameraAperture", Imf::FloatAttribute(camera.aperture));
  header.insert("cameraFov", Imf::FloatAttribute(camera.fov));
  header.insert("cameraTargetDistance", Imf::FloatAttribute(camera.targetDistance));
  header.insert("cameraNearRange", Imf::FloatAttribute(camera.nearRange));
  header.insert("cameraFarRange", Imf::FloatAttribute(camera.farRange));
  header.insert("cameraNearClip", Imf::FloatAttribute(camera.nearClip));
  header.insert("cameraFarClip", Imf::FloatAttribute(camera.farClip));
  header.insert("cameraFocalLength", Imf::FloatAttribute(camera.focalLength));
  header.insert("cameraFNumber", Imf::FloatAttribute(camera.fNumber));
}

void addRenderInfo(Imf::Header &header, const QUtils::StringHashTable &info) {
  for (QUtils::StringHashTable::Iterator it = info.begin(); it != info.end(); it.next()) {
    // A null value is stored as an empty string, because a std::string must not be built from a
    // null pointer.
    const char *value = it.value().ptr();
    header.insert((std::string("quilonInfo/") + it.key()).c_str(), Imf::StringAttribute(value ? value : ""));
  }
}

// Converts `width` floats spaced by `stride` floats to halves in place, each half in the
// first two bytes of its float's slot.
void floatsToHalves(float *samples, int width, int stride) {
  for (int x = 0; x < width; ++x, samples += stride) {
    // The float is read in full before its first two bytes are overwritten. The other two bytes
    // keep old data, which is harmless since the half slices read just the start of each slot.
    const half h(*samples);
    const unsigned short bits = h.bits();
    std::memcpy(samples, &bits, sizeof bits);
  }
}

// Scan lines per line block of OpenEXR's compressors, by the writer's compression setting.
int linesPerBlock(int setting) { return EXRLinesPerChunk(compressionOf(setting)); }

// Rows fetched per writePixels: two line blocks per OpenEXR thread, at most about 8 MiB of
// RGBA floats; one row without threads.
int bandRows(int width, int height, int compression, int threads) {
  if (threads <= 0 || width <= 0 || height <= 1) return 1;
  // A pixel takes 16 bytes as RGBA floats. At 1920 x 1080 with 8 threads the budget is 8388608 /
  // 30720 = 273 rows; ZIP asks for 16 * 2 * 8 = 256 and gets them, while PIZ asks for 512 and is
  // cut to 273. A width above 524288 makes the budget 0, which the last line raises to one row.
  const int64_t budgetRows = (int64_t(8) << 20) / (int64_t(width) * 16);
  int64_t rows = int64_t(linesPerBlock(compression)) * 2 * threads;
  if (rows > budgetRows) rows = budgetRows;
  if (rows > height) rows = height;
  if (rows > 0x7fffffff / (int64_t(width) * 4)) rows = 0x7fffffff / (int64_t(width) * 4);
  return rows < 1 ? 1 : static_cast<int>(rows);
}

template <class T>
struct Row {
  QUtils::RefBuffer<T> buffer;
  // Frees the buffer on every way out of the save, early error returns included.
  ~Row() { buffer.release(); }
};

QUtils::ErrorChain exrFailure(const char *function, const std::exception &e) {
  const char *text = e.what();
  return QUtils::makeImageError(function, QUtils::ImgWriteError, "OpenEXR error: %s", text ? text : "NULL");
}

}  // namespace

QUtils::ErrorChain SaveEXRFile_pb(const char *fileName, QUtils::PixelBufferInterface *pixels, int channel,
                                  int alphaChannel, int flags, float pixelAspect) {
  const int width = pixels->getWidth();
  const int height = pixels->getHeight();
  // This reads the compression setting apart from the copy that takeSettings makes later. It
  // affects just the band size, so a change in between costs speed and not correctness.
  int band = bandRows(width, height, QUtils::ImageWriterSettings::exrCompression(), Imf::globalThreadCount());
  Row<float> floatRow;
  Row<int> intRow;
  for (;;) {
    try {
      floatRow.buffer.allocate(width > 0 ? width * 4 * band : 0);
      intRow.buffer.allocate(width > 0 ? width * band : 0);
      break;
    } catch (const std::bad_alloc &) {
      // Both buffers are dropped before the retry, so that a half-successful attempt does not hold
      // memory. The loop ends after at most two attempts, as a failure with one row returns.
      floatRow.buffer.release();
      intRow.buffer.release();
      if (band == 1) return QUtils::makeImageErrorCode(QUtils::ImgNoMemory);
      band = 1;  // a band is only for speed: one row does
    }
  }
  const bool hasAlpha = alphaChannel >= 0;
  QUtils::ErrorChain result;

  try {
    ExrSaveSettings settings;
    takeSettings(settings);

    Imf::Header header(width, height, checkedAspect(pixelAspect), Imath::V2f(0, 0), 1, Imf::INCREASING_Y,
                       compressionOf(settings.compression));
    addExtraAttributes(header, settings.extraAttributes);
    addCamera(header, settings.camera);
    addRenderInfo(header, settings.renderInfo);

    // A setting other than 32 bits selects half.
    const Imf::PixelType type = settings.bits == 32 ? Imf::FLOAT : Imf::HALF;
    int format = FORMAT_FLOAT4;
    int rowBytes = width * 16;
    void *row = floatRow.buffer.data;

    ChannelInfo info{};
    // The integer path needs the flag, a successful channel query and the matching type. If one of
    // them is lacking, the save falls back to colour channels without an error.
    const bool integer = (flags & EXR_SAVE_INTEGER_CHANNEL) && pixels->getChannelInfo(channel, info) &&
                         info.type == INTEGER_CHANNEL_TYPE;
    const std::string integerName = integer && info.name ? info.name : "";
    static const char *const COLOR_NAMES[4] = {"R", "G", "B", "A"};
    const int colorChannels = hasAlpha ? 4 : 3;
    if (integer) {
      format = FORMAT_WORD;
      rowBytes = width * 4;
      row = intRow.buffer.data;
      header.channels().insert(integerName, Imf::Channel(Imf::UINT, 1, 1));
    } else {
      for (int c = 0; c < colorChannels; ++c) header.channels().insert(COLOR_NAMES[c], Imf::Channel(type, 1, 1, false));
    }

    // The pool is set up first because the thread count is read for the file on the next line.
    EnsureEXRThreadPool();
    EXROutputFile file(fileName, header, Imf::globalThreadCount());

    QUtils::PixelBufferInterface2 *second = nullptr;
    // The second interface is preferred because its call can ask for no colour corrections.
    // Without a plugin, or when the plugin returns null, rows come from getChannelPixels.
    if (PluginBase *plugin = pixels->getPlugin()) {
      second = static_cast<QUtils::PixelBufferInterface2 *>(plugin->getInterface(QUtils::PixelBufferInterface2::ID));
    }

    // Rows are fetched a band at a time and handed over in one writePixels, so that OpenEXR's
    // threads compress the line blocks of a band side by side; without threads a band is one row.
    const uint64_t pixelBytes = integer ? 4 : 16;
    const uint64_t yStride = static_cast<uint64_t>(width) * pixelBytes;
    for (int y0 = 0; y0 < height; y0 += band) {
      // The last band may be shorter: 1000 rows in bands of 256 end with 232.
      const int rows = height - y0 < band ? height - y0 : band;
      int fetched = 0;
      for (; fetched < rows; ++fetched) {
        const int y = y0 + fetched;
        char *target = static_cast<char *>(row) + static_cast<uint64_t>(fetched) * yStride;
        QUtils::ImageRect rect;
        rect.set(0, y, width, y + 1);
        const int ok = second ? second->convertPixels(channel, alphaChannel, rect, format, rowBytes, target, 0, 0,
                                                      nullptr, NO_COLOR_CORRECTIONS)
                              : pixels->getChannelPixels(channel, alphaChannel, rect, format, rowBytes, target, 0, 0,
                                                         nullptr);
        // The failed row is not counted in fetched. If row 300 fails with bands of 256, rows 256
        // to 299 are still written below, the outer loop then stops, and the error is returned
        // after file.finish() unless that throws.
        if (!ok) {
          result = QUtils::makeImageErrorCode(QUtils::ImgWriteError);
          break;
        }
        if (!integer && type == Imf::HALF) {
          float *samples = reinterpret_cast<float *>(target);
          for (int c = 0; c < colorChannels; ++c) floatsToHalves(samples + c, width, 4);
        }
      }
      if (fetched > 0) {
        // Scan line y lies at row + (y - y0) x yStride; OpenEXR adds y x yStride to the base.
        char *base = reinterpret_cast<char *>(reinterpret_cast<uintptr_t>(row) -
                                              static_cast<uintptr_t>(static_cast<uint64_t>(y0) * yStride));
        Imf::FrameBuffer frameBuffer;
        if (integer) {
          frameBuffer.insert(integerName, Imf::Slice(Imf::UINT, base, 4, yStride, 1, 1, 0.0));
        } else {
          for (int c = 0; c < colorChannels; ++c) {
            // The 16-byte pixel step holds for halves too, since floatsToHalves leaves each one at
            // the start of its float's slot; G is at byte 4 either way.
            frameBuffer.insert(COLOR_NAMES[c], Imf::Slice(type, base + 4 * c, 16, yStride, 1, 1, 0.0));
          }
        }
        file->setFrameBuffer(frameBuffer);
        // OpenEXR continues from its current scan line, so bands must be written in order and
        // without gaps.
        file->writePixels(fetched);
      }
      if (fetched < rows) break;
    }
    // Called inside the try block, so that a failure while finishing the file is returned as an
    // error chain.
    file.finish();
  } catch (const std::exception &e) {
    return exrFailure(SAVER_NAME, e);
  } catch (...) {
    return QUtils::makeImageError(SAVER_NAME, QUtils::ImgWriteError, "OpenEXR error: %s", "unknown exception");
  }
  return result;
}

namespace {

// Half RGBA with ZIP compression, each pixel's samples set by fill(index, rgba).
template <class Fill>
QUtils::ErrorChain saveRgbaZip(const char *fileName, int width, int height, Fill fill) {
  const int64_t count = width > 0 && height > 0 ? static_cast<int64_t>(width) * height : 0;
  // The buffer's size is passed as an int. An image of 46341 x 46341 has 2147488281 pixels, just
  // over the limit, and is refused before the cast.
  if (count > 0x7fffffff) return QUtils::makeImageErrorCode(QUtils::ImgNoMemory);
  QUtils::RefBuffer<Imf::Rgba> rgba;
  try {
    rgba.allocate(static_cast<int>(count));
  } catch (const std::bad_alloc &) {
    return QUtils::makeImageErrorCode(QUtils::ImgNoMemory);
  }
  struct Release {
    QUtils::RefBuffer<Imf::Rgba> &buffer;
    ~Release() { buffer.release(); }
  } release{rgba};

  for (int64_t i = 0; i < count; ++i) fill(i, rgba.data[i]);
  try {
    Imf::Header header(width, height, 1.0f, Imath::V2f(0, 0), 1, Imf::INCREASING_Y, Imf::ZIP_COMPRESSION);
    EnsureEXRThreadPool();
    EXRRgbaOutputFile file(fileName, header, Imf::WRITE_RGBA, Imf::globalThreadCount());
    // These strides count pixels, not bytes. The data window starts at (0, 0), so the base needs
    // no shift.
    file->setFrameBuffer(rgba.data, 1, static_cast<size_t>(width));
    file->writePixels(height);
    file.finish();
  } catch (...) {
    // The exception's text is dropped here; callers get just the write error code.
    return QUtils::makeImageErrorCode(QUtils::ImgWriteError);
  }
  return {};
}

}  // namespace

QUtils::ErrorChain SaveEXRByteImage(const char *fileName, const IMGINFO *info, const uint32_t *pixels) {
  return saveRgbaZip(fileName, info->width, info->height, [pixels](int64_t i, Imf::Rgba &out) {
    // Alpha is in the top byte, then red, green and blue: 0xFF8000FF gives a = 1, r = 128 / 255 =
    // 0.502, g = 0 and b = 1, each rounded to a half.
    const uint32_t p = pixels[i];
    out.r = static_cast<float>((p >> 16) & 0xFF) / 255.0f;
    out.g = static_cast<float>((p >> 8) & 0xFF) / 255.0f;
    out.b = static_cast<float>(p & 0xFF) / 255.0f;
    out.a = static_cast<float>(p >> 24) / 255.0f;
  });
}

QUtils::ErrorChain SaveFloatEXRFile(const char *fileName, const IMGINFO *info, const float *pixels) {
  return saveRgbaZip(fileName, info->width, info->height, [pixels](int64_t i, Imf::Rgba &out) {
    // Pixels are four consecutive floats in R, G, B, A order. They are not clamped, so a value
    // beyond the half range becomes infinity.
    const float *p = pixels + 4 * i;
    out.r = p[0];
    out.g = p[1];
    out.b = p[2];
    out.a = p[3];
  });
}

Imf::Compression EXRCompressionOf(int setting) {
  // Settings count from 1 and the library's enumerators from 0, so 4 gives ZIP and 10 gives DWAB.
  // The default setting of 0 and values out of range mean ZIP.
  if (setting >= 1 && setting <= 10) return static_cast<Imf::Compression>(setting - 1);
  return Imf::ZIP_COMPRESSION;
}

// The counts must match the library's chunk sizes. The loader rounds its strips down to a multiple
// of them, such as 100 rows to 96 for ZIP, so that no chunk is split between two reads.
int EXRLinesPerChunk(Imf::Compression compression) {
  switch (compression) {
    case Imf::ZIP_COMPRESSION:
    case Imf::PXR24_COMPRESSION:
      return 16;
    case Imf::PIZ_COMPRESSION:
    case Imf::B44_COMPRESSION:
    case Imf::B44A_COMPRESSION:
    case Imf::DWAA_COMPRESSION:
      return 32;
    case Imf::DWAB_COMPRESSION:
      return 256;
    default:
      return 1;
  }
}
