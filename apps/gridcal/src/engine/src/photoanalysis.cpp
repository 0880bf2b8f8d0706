/*
 * Measures a photo of the calibration grid and stores the fitted lens distortion in its entry. The
 * grey image is evened out, binarized at up to two thresholds and searched for grid points, which
 * are refined on the grey copy, measured, normalised and fitted. A failing stage ends the work
 * with its error, and the entry gets new parameters and flags only after the fit succeeds.
 */
#include "lensengine/photoanalysis.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "lensengine/distortionmodel.h"
#include "lensengine/griddetection.h"
#include "lensengine/gridrefinement.h"
#include "lensengine/gridmeasurement.h"
#include "lensengine/lenserrors.h"
#include "qutils/image/imginfo.h"
#include "qutils/image/loaders.h"

namespace {

constexpr int kMinimumSide = 400;

void setCaption(ShowImageRecord& record, const char* text) {
  std::snprintf(record.caption, sizeof record.caption, "%s", text);
}

}  // namespace

// Puts the origin at the middle of the pixel grid and the corner pixels at distance 1. For 4001 x
// 3001, cx is 2000, cy is 1500 and s is 1/2500, so pixel (0, 0) becomes (-0.8, -0.6). A 1 x 1
// image would divide by zero.
void normalizeGridPoints(GridPointTable& points, int width, int height) {
  const double cx = (width - 1) * 0.5, cy = (height - 1) * 0.5;
  const double s = 1.0 / std::sqrt(cx * cx + cy * cy);
  for (int i = 0; i < points.count; ++i) {
    GridPoint& p = points[i];
    p.measured = QUtils::DVector2((p.measured.x - cx) * s, (p.measured.y - cy) * s);
    p.ideal = QUtils::DVector2((p.ideal.x - cx) * s, (p.ideal.y - cy) * s);
  }
}

QUtils::ErrorChain analyzePhoto(CalibrationEntry& entry, float measurements[4], ShowImageInterface* show) {
  // Set before anything can fail, so that an early return leaves -1 in all four.
  for (int i = 0; i < 4; ++i) measurements[i] = -1.0f;

  Gray8bit work;
  IMGINFO info{};
  QUtils::ErrorChain result = LoadImageFileSimple(entry.photoFile, &work, &info);
  if (result.isError()) return result;
  if (work.width < kMinimumSide || work.height < kMinimumSide) {
    QUtils::ErrorChain e;
    return makeErrorFromCode(e, "analyzePhoto", LENS_IMAGE_TOO_SMALL, kMinimumSide);
  }

  ShowImageRecord record{};
  setCaption(record, entry.photoFile);
  record.image = &work;
  record.points = nullptr;

  work.flattenIllumination();
  const int thresholds[2] = {work.percentileLevel(0.1f), work.otsuThreshold()};
  const Gray8bit flat(work);
  const size_t bytes = size_t(work.width) * size_t(work.height);
  GridPointTable points(100);

  for (int t : thresholds) {
    // binarize overwrites work, so each attempt starts again from the flattened grey copy. If both
    // thresholds fail, the error of the second is the one reported.
    std::memcpy(work.data, flat.data, bytes);
    work.binarize(t);
    points.setCount(0);
    result = detectFeatures(work, points);
    if (!result.isError()) break;
  }
  if (!result.isError()) {
    // Refinement needs the grey levels that binarizing removed from work, hence flat.
    refineGridPoints(flat, points);
    result = processPoints(work, measurements, points);
  }

  if (result.isError()) {
    if (show) {
      char text[256];
      result.getErrorMessages(text, sizeof text);
      std::snprintf(record.caption, sizeof record.caption, "%s -- ERROR: %s", entry.photoFile, text);
      show->show(record);
    }
    return result;
  }

  record.points = &points;
  // Shown before normalising, while the points are still in pixels of the image. The record points
  // at locals, so the receiver must not keep its pointers after this function returns.
  if (show) show->show(record);

  normalizeGridPoints(points, work.width, work.height);

  QUtils::MeasuredCameraDistortion model;
  fitDistortionModel(model, result, points, false);
  if (result.isError()) return result;
  model.getParams(entry);
  // Marks the entry as analysed and no longer manual; the other flag bits stay as they were.
  entry.flags = (entry.flags | CalibrationEntry::FLAG_ANALYSED) & ~CalibrationEntry::FLAG_MANUAL;
  return QUtils::ErrorChain();
}
