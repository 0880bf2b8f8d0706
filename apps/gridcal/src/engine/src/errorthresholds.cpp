/*
 * Holds the four limits in process-wide atomics and copies them to and from a preference store as
 * text. They start at the defaults of ErrorThresholds, and loading replaces only those whose
 * stored text is acceptable. Each limit is atomic by itself, not the set: a reader running beside
 * a setter can get old and new values mixed. The overloads without an argument work on the
 * registered store and do nothing while there is none.
 */
#include "lensengine/errorthresholds.h"

#include <atomic>
#include <cmath>
#include <cstdio>

#include "qutils/clocaleguard.h"

namespace {

const char* const kInterCentral = "et.maxInterCentralDist";
const char* const kPersp = "et.maxPerspDiff";
const char* const kRotation = "et.maxImageRotationAngle";
const char* const kAxial = "et.maxAxial90AngleDev";

// Must stay above the atomics, which copy from it: statics of one file are initialised in order of
// declaration.
const ErrorThresholds kDefaults;
std::atomic<float> interCentral{kDefaults.maxInterCentralDist};
std::atomic<double> persp{kDefaults.maxPerspDiff};
std::atomic<float> rotation{kDefaults.maxImageRotationAngle};
std::atomic<float> axial{kDefaults.maxAxial90AngleDev};
// Not owned: the store has to outlive its registration, which a null pointer ends.
std::atomic<PreferenceStore*> registered{nullptr};

// A threshold from its text: exactly one number, finite and not negative.
template <class T>
void parseInto(PreferenceStore& store, const char* key, const char* format, std::atomic<T>& target) {
  const std::string text = store.read(key);
  T value{};
  // The format has to match T, %f for float and %lf for double, since sscanf writes through the
  // pointer by it. It also reads "nan" and "inf", hence isfinite.
  if (std::sscanf(text.c_str(), format, &value) == 1 && std::isfinite(value) && value >= 0) target.store(value);
}

std::string format(const char* pattern, double value) {
  char text[64];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

}  // namespace

ErrorThresholds errorThresholds() {
  ErrorThresholds t;
  t.maxInterCentralDist = interCentral.load();
  t.maxPerspDiff = persp.load();
  t.maxImageRotationAngle = rotation.load();
  t.maxAxial90AngleDev = axial.load();
  return t;
}

void setErrorThresholds(const ErrorThresholds& values) {
  interCentral.store(values.maxInterCentralDist);
  persp.store(values.maxPerspDiff);
  rotation.store(values.maxImageRotationAngle);
  axial.store(values.maxAxial90AngleDev);
}

void registerPreferenceStore(PreferenceStore* store) { registered.store(store); }
PreferenceStore* registeredPreferenceStore() { return registered.load(); }

void loadErrorThresholds(PreferenceStore& store) {
  // Under a locale with a decimal comma, "1.5" would be read as 1.
  QUtils::CLocaleGuard numbers;
  parseInto(store, kInterCentral, "%f", interCentral);
  parseInto(store, kPersp, "%lf", persp);
  parseInto(store, kRotation, "%f", rotation);
  parseInto(store, kAxial, "%f", axial);
}

void saveErrorThresholds(PreferenceStore& store) {
  QUtils::CLocaleGuard numbers;
  store.write(kPersp, format("%.6lf", persp.load()));
  store.write(kAxial, format("%.6f", double(axial.load())));
  store.write(kInterCentral, format("%.6f", double(interCentral.load())));
  store.write(kRotation, format("%.6f", double(rotation.load())));
}

void loadErrorThresholds() {
  if (PreferenceStore* store = registered.load()) loadErrorThresholds(*store);
}

void saveErrorThresholds() {
  if (PreferenceStore* store = registered.load()) saveErrorThresholds(*store);
}
