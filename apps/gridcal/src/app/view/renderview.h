// Drawing of a picture view into an RGB buffer: the picture sampled nearest-neighbour inside a
// white margin, the grid-point overlay of the tuning viewer and a black frame around the picture.
#pragma once

#include <cstdint>
#include <memory>

#include "app/view/pictureview.h"
#include "lensengine/calibrationentry.h"
#include "lensengine/distortionmodel.h"
#include "lensengine/modelfits.h"

class FPImage;
class Gray8bit;

// Three bytes per pixel (R, G, B), rows top to bottom.
struct RgbImageRef {
  uint8_t* data = nullptr;
  int width = 0, height = 0;

  // Ignores positions outside the buffer.
  void setPixel(int x, int y, uint32_t rgb) {
    if (x < 0 || y < 0 || x >= width || y >= height) return;
    uint8_t* p = data + (static_cast<size_t>(y) * width + x) * 3;
    p[0] = static_cast<uint8_t>(rgb >> 16);
    p[1] = static_cast<uint8_t>(rgb >> 8);
    p[2] = static_cast<uint8_t>(rgb);
  }
};

struct RgbBuffer {
  std::unique_ptr<uint8_t[]> data;
  int width = 0, height = 0;
};

// An 8-bit copy of a float picture, its pixels converted as the drawing converts them. Drawing
// from it touches a fifth of the memory the floats take, so redraws of a large float picture
// cost about what those of a grey one do.
struct RgbPicture {
  std::unique_ptr<uint8_t[]> data;
  int width = 0, height = 0;
};
// False (out emptied) when the image has no pixels or memory is short.
bool makeRgbPicture(FPImage& image, RgbPicture& out);

struct ViewScene {
  const PictureView* view = nullptr;
  const Gray8bit* grey = nullptr;   // the picture, or
  FPImage* image = nullptr;         // a float picture
  const RgbPicture* imageBytes = nullptr;  // the float picture's 8-bit copy, when made
  const GridPointTable* points = nullptr;                    // overlay, over a grey picture only
  const QUtils::MeasuredCameraDistortion* model = nullptr;   // maps the measured points; none: as detected
  bool edgeMode = false;  // rings on the fitted lines of the point runs instead of at the ideal points
};

// False (out untouched) when there is no picture or the canvas or view is empty. A picture
// without pixels gives the white canvas with its grey border only.
bool renderView(const ViewScene& scene, RgbBuffer& out);

// The overlay's lens model: none without an entry; while tuning, the edited parameters when
// correction is applied and the defaults otherwise; else the entry's own. Sized to the picture.
bool overlayModel(const CalibrationEntry* entry, const CalibrationEntry* edited, bool applyCorrection,
                  int width, int height, QUtils::MeasuredCameraDistortion& model);
// Entries of the manual analysis show their points as edges.
inline bool overlayEdgeMode(const CalibrationEntry* entry) {
  return entry && (entry->flags & CalibrationEntry::FLAG_MANUAL);
}
