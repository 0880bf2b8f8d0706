// The region's channel pixel conversion: rows straight from the channel blocks through the run
// converters; colour rows pass the caller's correctors as scratch copies first.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "qutils/chunkedbuffer.h"
#include "qutils/framebuffer/pixelconvert.h"
#include "qutils/framebuffer/regiondata.h"
#include "qutils/imagestatus.h"
#include "qutils/interfaces/pixelcorrector.h"

namespace QUtils {

namespace {

constexpr int kChunk = 4096;
constexpr int kAlphaId = 125;

// Calls fn(pointer, offset, n) for the pieces of n pixels from index on that lie in one block.
template <class Fn>
void forPieces(const ChunkedBuffer& buffer, int index, int n, Fn&& fn) {
  int done = 0;
  while (done < n) {
    const int at = index + done;
    // A piece stops at the end of the block or of the run, whichever comes first. With 1000 pixels
    // per block, index 900 and n 300, the pieces are 100 pixels at offset 0 and 200 at offset 100.
    const int piece = std::min(n - done, buffer.pixelsPerBlock - at % buffer.pixelsPerBlock);
    fn(buffer.element(at), done, piece);
    done += piece;
  }
}

bool holdsRows(const ChunkedBuffer& buffer, int regionWidth, const ImageRect& rect) {
  if (rect.width == 0 || rect.height == 0) return true;
  // One past the last pixel index of the rectangle: with a region width of 10, x1 4 and y1 3 it is
  // 2 * 10 + 4 = 24, so pixel 23 is the last one read. The block size must be positive because
  // forPieces takes a remainder by it.
  const std::int64_t last = static_cast<std::int64_t>(rect.y1 - 1) * regionWidth + rect.x1;
  return last <= buffer.blockPixelCapacity && buffer.pixelsPerBlock > 0;
}

}  // namespace

// Returns 1 once the rows are converted and 0 when a check fails; the checks all come before the
// first write to the output. The rectangle counts from the region's own corner, with x1 and y1
// exclusive. An alpha channel that is out of range or unsuitable is dropped without failing the
// call.
int QLRegionData::convertPixels(int channel, int alphaChannel, const ImageRect& rect, int format, int bufferSize,
                                void* buffer, int order, int correctorCount, PixelCorrector** correctors, int mode) {
  using pixelconvert::SourceKind;
  if (rect.x0 < 0 || rect.y0 < 0 || rect.x1 > width || rect.y1 > height) return 0;
  if (static_cast<std::int64_t>(rect.x1) - rect.x0 != rect.width ||
      static_cast<std::int64_t>(rect.y1) - rect.y0 != rect.height || rect.width < 0 || rect.height < 0)
    return 0;
  const std::int64_t need = static_cast<std::int64_t>(getPixelFormatSize(format)) * rect.height * rect.width;
  if (need > bufferSize || need > INT32_MAX) return 0;
  if (channel < 0 || channel >= channels.count) return 0;
  const ChannelRecord& record = channels[channel];
  if (!record.buffer || !holdsRows(*record.buffer, width, rect)) return 0;
  if (record.type < 1 || record.type > 6) return 0;
  if (need > 0 && !buffer) return 0;

  const ChunkedBuffer* alpha = nullptr;
  if (alphaChannel >= 0 && alphaChannel < channels.count) {
    const ChannelRecord& a = channels[alphaChannel];
    // Alpha is copied at 12 bytes per pixel into the scratch runs, so the declared type and the
    // buffer's real pixel size both have to be 12.
    if (a.buffer && bytesPerChannelType(a.type) == 12 && a.buffer->bytesPerPixel == 12 &&
        holdsRows(*a.buffer, width, rect))
      alpha = a.buffer;
  }

  const ChunkedBuffer& source = *record.buffer;
  const bool blueFirst = order == 1;
  const auto type = static_cast<ChannelType>(record.type);

  if (type == ChannelType::Color || type == ChannelType::Float4) {
    // Raw-value channels and the channel with id kAlphaId bypass the correctors. A count of 0
    // turns the begin, run and end loops below into no-ops.
    const bool correct = !(record.flags & ChannelFlags::RawValues) && record.id != kAlphaId && correctors;
    const int count = correct ? std::max(correctorCount, 0) : 0;
    for (int c = 0; c < count; ++c)
      if (correctors[c]) correctors[c]->beginCorrection(1, 0);
    const int flag = mode != 0 ? 1 : 0;
    float colour[kChunk * 3];
    float alphaRun[kChunk * 3];
    for (int y = rect.y0; y < rect.y1; ++y) {
      const int rowIndex = y * width + rect.x0;
      // Rows are cut into chunks because the two scratch arrays live on the stack, at 4096 * 3
      // floats or 49152 bytes each.
      for (int start = 0; start < rect.width; start += kChunk) {
        const int n = std::min(kChunk, rect.width - start);
        const int index = rowIndex + start;
        bool haveAlpha = false;
        if (type == ChannelType::Float4) {
          forPieces(source, index, n, [&](const unsigned char* p, int off, int len) {
            for (int k = 0; k < len; ++k) {
              float v[4];
              std::memcpy(v, p + 16 * static_cast<std::size_t>(k), 16);
              float* c = colour + 3 * static_cast<std::size_t>(off + k);
              float* a = alphaRun + 3 * static_cast<std::size_t>(off + k);
              c[0] = v[0], c[1] = v[1], c[2] = v[2];
              // Four-float pixels carry their own alpha, which is spread over three components and
              // takes the place of alphaChannel.
              a[0] = a[1] = a[2] = v[3];
            }
          });
          haveAlpha = true;
        } else {
          forPieces(source, index, n, [&](const unsigned char* p, int off, int len) {
            std::memcpy(colour + 3 * static_cast<std::size_t>(off), p, 12 * static_cast<std::size_t>(len));
          });
          if (alpha) {
            forPieces(*alpha, index, n, [&](const unsigned char* p, int off, int len) {
              std::memcpy(alphaRun + 3 * static_cast<std::size_t>(off), p, 12 * static_cast<std::size_t>(len));
            });
            haveAlpha = true;
          }
        }
        // Correctors work in array order, so each one sees the result of those before it. The
        // position they get is relative to the region, while the output index below is relative to
        // the rectangle.
        for (int c = 0; c < count; ++c)
          if (correctors[c])
            correctors[c]->correctRun(colour, haveAlpha ? alphaRun : nullptr, n, rect.x0 + start, y, flag);
        pixelconvert::convertRun(SourceKind::Color, colour, haveAlpha ? alphaRun : nullptr, buffer, format,
                                 (y - rect.y0) * rect.width + start, n, blueFirst);
      }
    }
    for (int c = 0; c < count; ++c)
      if (correctors[c]) correctors[c]->endCorrection(1);
    return 1;
  }

  SourceKind kind = SourceKind::Float;
  switch (type) {
    // Mode 2 asks for raw vectors and any other mode for display vectors; the remaining types
    // ignore the mode here.
    case ChannelType::Float2: kind = mode == 2 ? SourceKind::RawVector2 : SourceKind::DisplayVector2; break;
    case ChannelType::Int: kind = SourceKind::Int; break;
    case ChannelType::Vector: kind = mode == 2 ? SourceKind::RawVector : SourceKind::DisplayVector; break;
    default: break;
  }
  for (int y = rect.y0; y < rect.y1; ++y) {
    const int index = y * width + rect.x0;
    const int firstOut = (y - rect.y0) * rect.width;
    forPieces(source, index, rect.width, [&](const unsigned char* p, int off, int len) {
      const float* a = nullptr;
      // the alpha run of a piece of this channel may itself cross a block of the alpha channel
      float alphaPiece[kChunk * 3];
      if (alpha) {
        // A source block may hold more pixels than alphaPiece, so a piece of 10000 is converted as
        // 4096, 4096 and 1808. Without alpha no scratch is needed and the piece goes through as
        // one run.
        for (int s = 0; s < len; s += kChunk) {
          const int m = std::min(kChunk, len - s);
          forPieces(*alpha, index + off + s, m, [&](const unsigned char* q, int o2, int l2) {
            std::memcpy(alphaPiece + 3 * static_cast<std::size_t>(o2), q, 12 * static_cast<std::size_t>(l2));
          });
          pixelconvert::convertRun(kind, p + static_cast<std::size_t>(s) * source.bytesPerPixel, alphaPiece, buffer,
                                   format, firstOut + off + s, m, blueFirst);
        }
        return;
      }
      pixelconvert::convertRun(kind, p, a, buffer, format, firstOut + off, len, blueFirst);
    });
  }
  return 1;
}

}  // namespace QUtils
