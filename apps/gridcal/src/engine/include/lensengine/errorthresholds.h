// The four error thresholds that the grid measurement compares its measures with: process-wide,
// read by the analysis thread while the GUI thread may edit them, kept as text in a preference store.
#pragma once

#include <string>

// A key/value text store the thresholds are kept in. The program's preference table implements it.
class PreferenceStore {
 public:
  virtual ~PreferenceStore() = default;
  // The key's text; an absent key is added with an empty text first.
  virtual std::string read(const char* key) = 0;
  virtual void write(const char* key, const std::string& text) = 0;
};

struct ErrorThresholds {
  float maxInterCentralDist = 70.0f;   // "et.maxInterCentralDist": measure 0, % of a cell
  double maxPerspDiff = 2.0;           // "et.maxPerspDiff": measure 1, %
  float maxImageRotationAngle = 10.0f; // "et.maxImageRotationAngle": measure 3, degrees
  float maxAxial90AngleDev = 0.5f;     // "et.maxAxial90AngleDev": measure 2, degrees
};

// A copy of the current values (each read atomically).
ErrorThresholds errorThresholds();
void setErrorThresholds(const ErrorThresholds& values);

// The store loadErrorThresholds() and saveErrorThresholds() use; none by default (then they do
// nothing). Not owned.
void registerPreferenceStore(PreferenceStore* store);
PreferenceStore* registeredPreferenceStore();

// Reads each key; only a text that scans as exactly one finite number >= 0 replaces the value.
void loadErrorThresholds();
void loadErrorThresholds(PreferenceStore& store);
// Writes "et.maxPerspDiff" ("%.6lf"), then "et.maxAxial90AngleDev", "et.maxInterCentralDist" and
// "et.maxImageRotationAngle" ("%.6f"), with "." as the decimal point.
void saveErrorThresholds();
void saveErrorThresholds(PreferenceStore& store);
