/*
 * Turns a lens profile and the typed lens fields into the text of a lensfun database and saves it.
 * The fields are checked first, the entries are then fitted with one model for the whole lens, and
 * the text combines both. Fits are matched to profile entries by index alone, so the profile must
 * stay as it was between the conversion and the report or text made from it. Numbers are formatted
 * under a C locale guard, which keeps the decimal point a point.
 */
#include "app/lensfun/lensfunexport.h"

#include <cmath>
#include <cstdio>

#include "app/textfile.h"
#include "qutils/clocaleguard.h"
#include "qutils/xml.h"

const char kGenericLensfunMount[] = "Generic";

namespace {

std::string escaped(const std::string& text) {
  if (text.empty()) return text;
  // Room for six output bytes per input byte and one more; the string is then cut to the length
  // escapeText returns.
  std::string out(text.size() * 6 + 1, '\0');
  out.resize(size_t(PXML::escapeText(out.data(), int(out.size()), text.data(), int(text.size()))));
  return out;
}

std::string trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r\n"), last = text.find_last_not_of(" \t\r\n");
  // Text of blanks alone becomes empty, which the checks for empty fields rely on.
  return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

// The checked aspect ratio as lensfun reads it, never below 1; "N:D" stays in that form.
std::string aspectText(const std::string& typed) {
  const std::string t = trimmed(typed);
  const size_t colon = t.find(':');
  if (colon != std::string::npos) {
    const std::string a = trimmed(t.substr(0, colon)), b = trimmed(t.substr(colon + 1));
    double x = 0.0, y = 0.0;
    // The sides are swapped only when both parse and the first is smaller: "2:3" becomes "3:2",
    // while "3:2" keeps its order. Blanks around the colon are dropped either way.
    return parsePositiveNumber(a, x) && parsePositiveNumber(b, y) && x < y ? b + ":" + a : a + ":" + b;
  }
  double value = 0.0;
  // A number of at least 1, or text that does not parse, goes out as typed; a smaller number is
  // inverted, so 0.8 becomes 1.25.
  if (!parsePositiveNumber(t, value) || value >= 1.0) return t;
  QUtils::CLocaleGuard cLocale;
  char text[40];
  std::snprintf(text, sizeof text, "%.9g", 1.0 / value);
  return text;
}

}  // namespace

void lensfunFocalRange(const DistortionProfile& profile, std::string& focalMin, std::string& focalMax) {
  focalMin.clear();
  focalMax.clear();
  float low = 0.0f, high = 0.0f;
  for (int i = 0; i < profile.count; ++i) {
    const float f = profile[i].focalLength;
    // The negated comparison rejects NaN along with zero and negative lengths.
    if (!(f > 0.0f) || !std::isfinite(f)) continue;
    // A low of 0 means that no entry has counted yet, as accepted lengths are above 0. Entries of
    // 55, 0 and 18 give 18 and 55.
    if (low == 0.0f || f < low) low = f;
    high = std::fmax(high, f);
  }
  if (low == 0.0f) return;
  QUtils::CLocaleGuard cLocale;
  char text[40];
  std::snprintf(text, sizeof text, "%g", double(low));
  focalMin = text;
  std::snprintf(text, sizeof text, "%g", double(high));
  focalMax = text;
}

std::string checkLensfunFields(const LensfunLensFields& fields) {
  if (trimmed(fields.maker).empty()) return "Lens maker is empty: lensfun needs the maker of the lens.";
  if (trimmed(fields.model).empty()) return "Lens model is empty: lensfun needs the model of the lens.";
  double focalMin = 0.0, focalMax = 0.0, value = 0.0;
  // Either focal bound may be left empty; their order is checked only when both are present.
  const bool hasMin = !trimmed(fields.focalMin).empty(), hasMax = !trimmed(fields.focalMax).empty();
  if (hasMin && !parsePositiveNumber(fields.focalMin, focalMin)) return "Focal min is not a positive number.";
  if (hasMax && !parsePositiveNumber(fields.focalMax, focalMax)) return "Focal max is not a positive number.";
  if (hasMin && hasMax && focalMin > focalMax) return "Focal min is greater than Focal max.";
  if (!parsePositiveNumber(fields.cropFactor, value)) return "Camera crop factor is not a positive number.";
  if (!parseLensfunAspect(fields.aspect.c_str(), value))
    return "Photo aspect ratio is neither a ratio such as 3:2 nor a number from 0.1 to 10.";
  return std::string();
}

double LensfunConversion::rmsPixels(size_t i) const {
  // Scales by half the height of the report frame, which is its width divided by the aspect ratio.
  // At 1.5 the factor is a third of the width.
  return fits[i].residual.rms * (kLensfunReportWidth * 0.5 / aspect);
}

double LensfunConversion::maxPixels(size_t i) const {
  return fits[i].residual.max * (kLensfunReportWidth * 0.5 / aspect);
}

LensfunConversion convertForLensfun(const DistortionProfile& profile, double aspect) {
  LensfunConversion out;
  out.aspect = aspect;
  // Fits every entry in profile order, so that fits[i] belongs to profile[i].
  auto fitAll = [&](LensfunModel model) {
    std::vector<LensfunExportFit> fits;
    for (int i = 0; i < profile.count; ++i) fits.push_back(fitLensfunDistortion(profile[i].params, aspect, model));
    return fits;
  };
  auto worst = [](const std::vector<LensfunExportFit>& fits) {
    double w = 0.0;
    for (const LensfunExportFit& f : fits) w = std::fmax(w, f.residual.rms);
    return w;
  };
  out.fits = fitAll(LensfunModel::Poly5);
  bool followed = true;
  // ptlens is tried only when some entry misses the limit; an empty profile misses none and stays
  // with poly5.
  for (size_t i = 0; i < out.fits.size(); ++i) followed = followed && out.follows(i);
  if (followed) return out;
  std::vector<LensfunExportFit> ptlens = fitAll(LensfunModel::Ptlens);
  // Both sets were fitted for the same aspect ratio, so their residuals compare without conversion
  // to pixels. Worst residuals of 0.004 for poly5 and 0.003 for ptlens switch the whole lens, even
  // if poly5 suited some entries better; a tie keeps poly5.
  if (worst(ptlens) < worst(out.fits)) {
    out.model = LensfunModel::Ptlens;
    out.fits = std::move(ptlens);
  }
  return out;
}

std::string lensfunFollowReport(const DistortionProfile& profile, const LensfunConversion& conversion) {
  QUtils::CLocaleGuard cLocale;
  std::string report;
  // Bounded by both lists, since the conversion is passed separately and could differ in length
  // from the profile.
  for (size_t i = 0; i < conversion.fits.size() && int(i) < profile.count; ++i) {
    if (conversion.follows(i)) continue;
    char line[160];
    if (conversion.fits[i].ok)
      std::snprintf(line, sizeof line, "%.3f mm: %.2f px RMS, %.2f px at most\n", double(profile[int(i)].focalLength),
                    conversion.rmsPixels(i), conversion.maxPixels(i));
    else
      std::snprintf(line, sizeof line, "%.3f mm: no lensfun calibration fits\n", double(profile[int(i)].focalLength));
    report += line;
  }
  return report;
}

std::string lensfunDistortionLine(const CalibrationEntry& entry, const LensfunDistortion& d) {
  QUtils::CLocaleGuard cLocale;
  char line[256];
  // Which coefficient a term holds depends on the model: a, b, c for ptlens, but k1, k2 for poly5.
  // The import fills the terms in the same order. convertForLensfun yields no model besides these
  // two.
  if (d.model == LensfunModel::Ptlens)
    std::snprintf(line, sizeof line,
                  "\t\t\t<distortion focal=\"%.3f\" model=\"ptlens\" a=\"%.8g\" b=\"%.8g\" c=\"%.8g\"/>\n",
                  double(entry.focalLength), d.terms[0], d.terms[1], d.terms[2]);
  else
    std::snprintf(line, sizeof line, "\t\t\t<distortion focal=\"%.3f\" model=\"poly5\" k2=\"%.8g\" k1=\"%.8g\"/>\n",
                  double(entry.focalLength), d.terms[1], d.terms[0]);
  return line;
}

std::string lensfunDatabaseText(const LensfunLensFields& fields, const DistortionProfile& profile,
                                const LensfunConversion& conversion) {
  const std::string mount = trimmed(fields.mount).empty() ? std::string(kGenericLensfunMount) : trimmed(fields.mount);
  std::string text = "<lensdatabase>\n\t<lens>\n";
  text += "\t\t<maker>" + escaped(trimmed(fields.maker)) + "</maker>\n";
  text += "\t\t<model>" + escaped(trimmed(fields.model)) + "</model>\n";
  text += "\t\t<mount>" + escaped(mount) + "</mount>\n";
  text += "\t\t<focal min=\"" + escaped(trimmed(fields.focalMin)) + "\" max=\"" + escaped(trimmed(fields.focalMax)) +
          "\" />\n";
  text += "\t\t<cropfactor>" + escaped(trimmed(fields.cropFactor)) + "</cropfactor>\n";
  text += "\t\t<aspect-ratio>" + escaped(aspectText(fields.aspect)) + "</aspect-ratio>\n";
  text += "\t\t<calibration>\n";
  // An entry without a fit gets a default distortion, so the text still has one line per profile
  // entry.
  for (int i = 0; i < profile.count; ++i)
    text += lensfunDistortionLine(
        profile[i], size_t(i) < conversion.fits.size() ? conversion.fits[size_t(i)].distortion : LensfunDistortion());
  text += "\t\t</calibration>\n\t</lens>\n</lensdatabase>\n";
  return text;
}

int saveLensfunDatabase(const char* path, const std::string& text) { return replaceFileWithText(path, text); }
