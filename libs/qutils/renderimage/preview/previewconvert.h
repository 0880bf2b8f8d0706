// Channel pixels to 8-bit RGB preview pixels: resampling onto a target raster, byte rules by
// channel type, clipping marker, grey level, stereo views and colour corrections on worker threads.
#pragma once

#include <cstdint>

#include "qutils/interfaces/pixelcorrector.h"
#include "qutils/parallelfor.h"

class RIFile;

namespace QUtils {
class ChunkedBuffer;
class ProgressCallback;
class ThreadManager;
}  // namespace QUtils

enum PreviewFlags {
  kPreviewGrey = 1,
  kPreviewClamp = 2,
  kPreviewMarker = 4,
  kPreviewBoxFilter = 8,
  kPreviewStereoShift = 4,
};

// place 0: the rectangle x, y, w, h of a source raster of sourceWidth x sourceHeight fills the
// target; otherwise the source is a w x h region at x, y of a sourceWidth x sourceHeight canvas
// and only its footprint is drawn. The target holds 3 bytes per pixel. -1 for a null source, a
// type above 6 or 3, sizes of 0 or below, or a source whose pixels are smaller than the type's;
// 0 otherwise (a type of 0 or below draws nothing).
int convertChannelForPreview(int place, int unused, int type, int channelId, const QUtils::ChunkedBuffer* source,
                             const QUtils::ChunkedBuffer* secondSource, int sourceWidth, int sourceHeight, int x,
                             int y, int w, int h, unsigned char* target, int targetWidth, int targetHeight,
                             const unsigned char mask[3], int flags, PixelCorrector** corrections,
                             int correctionCount, int correctionValue, QUtils::ThreadManager* manager);

// The colour-correction conversion of a target rectangle in horizontal bands, one band per index.
class MTCreateCCPreview : public QUtils::MultiThreadedFor {
 public:
  int processIndex(int index, std::atomic<int>* abort, int threadIndex, int threadCount) override;
  const char* getThreadName() override { return "Preview"; }
  // Converts rows first .. last of the rectangle.
  void convertRows(int first, int last, std::atomic<int>* abort);

  int type = 0;
  const QUtils::ChunkedBuffer* source = nullptr;
  const QUtils::ChunkedBuffer* secondSource = nullptr;
  int rasterWidth = 0, rasterHeight = 0;
  unsigned char* target = nullptr;
  int targetWidth = 0;
  unsigned char mask[3] = {255, 255, 255};
  int flags = 0;
  PixelCorrector** corrections = nullptr;
  int correctionCount = 0;
  int correctionValue = 0;
  double scaleX = 1, scaleY = 1, offsetX = 0, offsetY = 0;
  int rectX0 = 0, rectY0 = 0, rectX1 = -1, rectY1 = -1;
  int parts = 1;
  int rowsPerPart = 0;
};

// Bilinear scaling of 32-bit pixels in 16.16 fixed point.
void scaleRGBA32Bilinear(int sourceWidth, int sourceHeight, int targetWidth, int targetHeight, const uint32_t* source,
                         uint32_t* target);

struct CCPreviewInfo {
  int width = 0;
  int height = 0;
  int records = 0;
  int64_t streamSize = 0;
  uint32_t tileValue = 0;
};

// A width x height bitmap of 0xFFRRGGBB pixels, rows top-down, made from the channel data records
// of that channel type of a file whose index ReadInfoTags loaded; new[]-allocated, owned by the
// caller. Null (and the stream closed) without a resolution record; null for sizes of 0 or below.
uint32_t* CreateColorCorrectedPreview(RIFile& file, int width, int height, int channelType, CCPreviewInfo* info,
                                      QUtils::ProgressCallback* progress);
