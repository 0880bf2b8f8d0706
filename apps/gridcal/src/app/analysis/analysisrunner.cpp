/*
 * Analyses the rows in order and publishes each outcome under dataLock, so measurements, statuses
 * and the completed count grow together. The analysis works on a copy of the entry outside the
 * lock, so readers are not held up by it.
 */
#include "app/analysis/analysisrunner.h"

AnalysisRunner::AnalysisRunner(DistortionProfile& profile, const std::vector<int>& rows)
    : profile(profile), rows(rows) {}

void AnalysisRunner::run(const AnalyseFn& analyse, ShowImageInterface* show, const PostFn& post) {
  int n;
  {
    std::lock_guard<std::mutex> lock(dataLock);
    n = rowCount();
  }
  for (int i = 0; i < n && !cancel.load(); ++i) {
    CalibrationEntry entry;
    {
      std::lock_guard<std::mutex> lock(dataLock);
      entry = profile[rowAt(i)];
    }
    MeasurementRecord record{{-1.0f, -1.0f, -1.0f, -1.0f}};
    QUtils::ErrorChain error = analyse(entry, record.m, show);
    {
      std::lock_guard<std::mutex> lock(dataLock);
      measurements.setCount(measurements.count + 1);
      measurements[measurements.count - 1] = record;
      // A failed analysis leaves the profile's entry unchanged; an empty status means success.
      if (error.isError()) {
        char text[256];
        error.getErrorMessages(text, sizeof text);
        statuses.push_back(std::string("ERROR: ") + text);
      } else {
        statuses.emplace_back();
        profile[rowAt(i)] = entry;
      }
      ++completed;
    }
    post();
  }
  {
    std::lock_guard<std::mutex> lock(dataLock);
    // Also reached after a cancel, so finished does not mean that every row was done.
    finished = true;
  }
  post();
}

void AnalysisRunner::waitShown() {
  while (!cancel.load()) {
    // The limited wait lets the loop check cancel again.
    if (shown.wait(500)) break;
  }
}
