// The fit behind "Analyze" of the manual analysis: the check of the traced lines, and the
// radial fit of the kept, resampled lines whose result goes into the entry.
#pragma once

#include "app/manual/analysisrecord.h"
#include "lensengine/calibrationentry.h"
#include "lensengine/modelfits.h"
#include "qutils/errorchain.h"

enum class ManualLineCheck {
  NoLines,            // no valid line
  NoPerpendicularPair,  // no two valid lines more than about 75.5 degrees apart
  Ready,
};

ManualLineCheck checkManualLines(const ManualAnalysisRecord& record);

// The kept lines (valid, erased points dropped) resampled with the divisor 100, normalised to the
// centre (width / 2, height / 2) and the half diagonal of the working size.
EdgeList manualEdgeList(const ManualAnalysisRecord& record, int width, int height);

// Fits k1 and k2 to the record's lines on a working size of width x height. On success the
// model's six parameters go into the entry and its flags get bits 0 and 1; on failure the error
// is returned and the entry is left as it was.
QUtils::ErrorChain fitManualAnalysis(const ManualAnalysisRecord& record, int width, int height, CalibrationEntry& entry);
