/*
 * Grades measurements against their thresholds, with half the threshold as the first limit. The
 * value -1 marks a missing measurement and is tested before any comparison.
 */
#include "app/analysis/analysisquality.h"

#include <cmath>
#include <cstdio>

#include "qutils/clocaleguard.h"

float measurementThreshold(int j, const ErrorThresholds& t) {
  switch (j) {
    case 0: return t.maxInterCentralDist;
    case 1: return float(t.maxPerspDiff);
    case 2: return t.maxAxial90AngleDev;
    default: return t.maxImageRotationAngle;
  }
}

const char* qualityWord(const float m[4], const ErrorThresholds& t) {
  static const char* const words[] = {"perfect", "very good", "good", "average", "poor"};
  int count = 0;
  // A measurement exactly at half its threshold already counts, so the count runs from 0 to 4 and
  // indexes the five words.
  for (int j = 0; j < 4; ++j)
    if (m[j] != -1.0f && m[j] >= 0.5f * measurementThreshold(j, t)) ++count;
  return words[count];
}

std::string displayedStatus(const std::string& stored, const float m[4], const ErrorThresholds& t) {
  if (!stored.empty()) return stored;
  return std::string("OK (quality: ") + qualityWord(m, t) + ")";
}

std::string ratingLabel(int j, float m, const ErrorThresholds& t) {
  if (m == -1.0f) return "-";
  const float threshold = measurementThreshold(j, t);
  const char* unit = j < 2 ? "%" : " deg";
  const char* rating = m < 0.5f * threshold ? "Good" : m < threshold ? "Poor" : "Inacceptable";
  // Cutting instead of rounding keeps label and value consistent: 0.99 against 1.0 is "Poor" and
  // shows 0.9, not 1.0.
  const float shown = std::floor(m * 10.0f) / 10.0f;
  char text[128];
  QUtils::CLocaleGuard guard;
  std::snprintf(text, sizeof text, "%s (%.1f%s, acceptable: <%.1f%s)", rating, shown, unit, threshold, unit);
  return text;
}
