// The body of the analysis thread without windows: one photo after another through an injected
// analyse function, each entry copied out and back under the data lock, a status and four
// measurements per photo, a progress post after each photo and once more at the end, and the
// detection-details wait on an auto-reset signal in 500 ms slices.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "lensengine/calibrationentry.h"
#include "lensengine/showimage.h"
#include "qutils/errorchain.h"
#include "qutils/event.h"
#include "qutils/table.h"

struct MeasurementRecord {
  float m[4];  // inter-central distance, perspective, axis deviation, rotation; -1 not measured
};
using MeasurementTable = QUtils::Table<MeasurementRecord, 100>;

class AnalysisRunner {
 public:
  // analyzePhoto's shape.
  using AnalyseFn = std::function<QUtils::ErrorChain(CalibrationEntry&, float[4], ShowImageInterface*)>;
  // Hands a progress notice to the GUI thread; called without the data lock.
  using PostFn = std::function<void()>;

  // The profile and the rows belong to the caller and outlive the runner.
  AnalysisRunner(DistortionProfile& profile, const std::vector<int>& rows);

  // The thread body: positions 0, 1, ... until the rows end or cancel is set before a photo.
  void run(const AnalyseFn& analyse, ShowImageInterface* show, const PostFn& post);

  // The detection-details wait of the analysing thread: returns when the GUI thread called
  // markShown or when cancel is seen (tested before each 500 ms slice).
  void waitShown();
  // GUI thread: releases the waiting thread.
  void markShown() { shown.set(); }

  void requestCancel() { cancel.store(true); }
  bool cancelled() const { return cancel.load(); }

  int rowCount() const { return int(rows.size()); }
  int rowAt(int position) const { return rows[size_t(position)]; }

  // Guards the profile's entries during the run and every field below it.
  std::mutex dataLock;
  bool finished = false;
  int completed = 0;
  MeasurementTable measurements;
  std::vector<std::string> statuses;  // empty on success, "ERROR: " and the chain's text on failure

 private:
  DistortionProfile& profile;
  const std::vector<int>& rows;
  std::atomic<bool> cancel{false};
  QUtils::Event shown{false};
};
