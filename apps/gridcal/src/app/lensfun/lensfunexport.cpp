#include "app/lensfun/lensfunexport.h"

#include <cstdio>
#include <cstring>

#include "app/textfile.h"
#include "qutils/clocaleguard.h"
#include "qutils/xml.h"

namespace {

std::string escaped(const std::string& text) {
  if (text.empty()) return text;
  std::string out(text.size() * 6 + 1, '\0');
  out.resize(size_t(PXML::escapeText(out.data(), int(out.size()), text.data(), int(text.size()))));
  return out;
}

}  // namespace

std::string lensfunDistortionLine(const CalibrationEntry& entry) {
  QUtils::CLocaleGuard cLocale;
  char line[256];
  std::snprintf(line, sizeof line, "\t\t\t<distortion focal=\"%.3f\" model=\"poly5\" k2=\"%.5lf\" k1=\"%.5lf\"/>\n",
                double(entry.focalLength), entry.params.k2, entry.params.k1);
  return line;
}

std::string lensfunDatabaseText(const LensfunLensFields& fields, const DistortionProfile& profile) {
  std::string text = "<lensdatabase>\n\t<lens>\n";
  text += "\t\t<maker>" + escaped(fields.maker) + "</maker>\n";
  text += "\t\t<model>" + escaped(fields.model) + "</model>\n";
  text += "\t\t<focal min=\"" + escaped(fields.focalMin) + "\" max=\"" + escaped(fields.focalMax) + "\" />\n";
  text += "\t\t<cropfactor>" + escaped(fields.cropFactor) + "</cropfactor>\n";
  text += "\t\t<calibration>\n";
  for (int i = 0; i < profile.count; ++i) text += lensfunDistortionLine(profile[i]);
  text += "\t\t</calibration>\n\t</lens>\n</lensdatabase>\n";
  return text;
}

int saveLensfunDatabase(const char* path, const LensfunLensFields& fields, const DistortionProfile& profile) {
  return replaceFileWithText(path, lensfunDatabaseText(fields, profile));
}
