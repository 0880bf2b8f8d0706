/*
 * Checks the traced lines and fits the radial distortion to them. The fit works on points that
 * manualEdgeList has cleaned, resampled and normalised, and writes to the entry only once the fit
 * reports no error. It does not run checkManualLines itself, so that check is left to the caller.
 */
#include "app/manual/manualfit.h"

#include <cmath>

#include "lensengine/distortionmodel.h"

ManualLineCheck checkManualLines(const ManualAnalysisRecord& record) {
  const auto& lines = record.lines;
  bool any = false;
  for (int i = 0; i < lines.count; ++i) {
    if (!lines[i].valid) continue;
    any = true;
    for (int j = i + 1; j < lines.count; ++j) {
      if (!lines[j].valid) continue;
      const Point2f a = lines[i].direction, b = lines[j].direction;
      // The absolute value ignores which way a line was traced: (1, 0) with (0.2, 0.98) gives 0.2
      // and is enough, with (-0.6, 0.8) it gives 0.6 and is not.
      if (std::fabs(a.x * b.x + a.y * b.y) < 0.25f) return ManualLineCheck::Ready;
    }
  }
  return any ? ManualLineCheck::NoPerpendicularPair : ManualLineCheck::NoLines;
}

EdgeList manualEdgeList(const ManualAnalysisRecord& record, int width, int height) {
  // Dropping and resampling points happens in a copy, so the record keeps its erased points.
  ManualAnalysisRecord copy(record);
  int kept = 0;
  for (int i = 0; i < copy.lines.count; ++i) {
    if (!copy.lines[i].valid) continue;
    if (kept != i) copy.lines[kept] = std::move(copy.lines[i]);
    copy.lines[kept].dropErasedPoints();
    // The copied lines still refer to the record they were traced in, whose photo size sets the step.
    copy.lines[kept].resample(100);
    ++kept;
  }
  copy.lines.setCount(kept);

  const double cx = width / 2, cy = height / 2;
  // For 1600 x 1200 the centre is (800, 600) and s is 1000, so the corner (1600, 1200) becomes
  // (0.8, 0.6), at radius 1.
  const double s = std::sqrt(double(width) * width + double(height) * height) * 0.5;
  EdgeList edges;
  edges.allocate(kept);
  for (int i = 0; i < kept; ++i) {
    const auto& fit = copy.lines[i].fitPoints;
    EdgePoints& out = edges.data[i];
    out.setCount(fit.count);
    for (int k = 0; k < fit.count; ++k) out[k] = QUtils::DVector2((fit[k].x - cx) / s, (fit[k].y - cy) / s);
  }
  return edges;
}

QUtils::ErrorChain fitManualAnalysis(const ManualAnalysisRecord& record, int width, int height, CalibrationEntry& entry) {
  EdgeList edges = manualEdgeList(record, width, height);
  QUtils::MeasuredCameraDistortion model;
  model.setImageSize(width, height);
  QUtils::ErrorChain result;
  fitEdgeModel(model, result, edges);
  edges.release();
  if (result.isError()) return result;
  model.getParams(entry);
  entry.flags |= CalibrationEntry::FLAG_ANALYSED | CalibrationEntry::FLAG_MANUAL;
  return result;
}
