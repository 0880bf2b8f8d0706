/*
 * Turns the command line into the profile the program starts with, and builds the texts of the
 * About box, the help notice and the image chooser. The parser fills whatever StartupProfile its
 * caller passes and reports by returned text, where an empty string means success. It stops at the
 * first error, so switches after that point are not looked at.
 */
#include "app/doc/startup.h"

#include <cstdio>
#include <cstring>

#include "lensengine/profilefile.h"
#include "qutils/image/writerinterfaces.h"

const char* const kGridcalUsage =
    "gridcal [-load <file.qllens>] [OPTIONS...]\n\nAvailable options:\n"
    "  -debug - Emit more debugging stages when analyzing a photo\n";

StartupProfile& startupProfile() {
  static StartupProfile profile;
  return profile;
}

std::string parseCommandLine(int argc, const char* const* argv, StartupProfile& startup) {
  int i = 1;
  while (i < argc) {
    const char* arg = argv[i] != nullptr ? argv[i] : "";
    if (std::strcmp(arg, "-load") != 0)
      return std::string("Unrecognized argument: `") + arg + "'\n\nUsage: " + kGridcalUsage;
    if (i + 1 >= argc || argv[i + 1] == nullptr) return "-load switch given without a file name to load!";
    startup.fileName = argv[i + 1];
    QUtils::ErrorChain error = QUtils::loadDistortionProfile(argv[i + 1], startup.profile);
    if (error.isError()) {
      char text[1024];
      error.getErrorMessages(text, sizeof text);
      return std::string("Error: ") + text;
    }
    i += 2;
  }
  return std::string();
}

std::string helpWithoutBrowserText(const char* url) {
  return std::string("No web browser could be started to show the help page.\nYou can read it at\n\n") +
         (url != nullptr ? url : "");
}

std::string aboutText(const char* buildDate) {
  char month[16] = "";
  int day = 0, year = 0;
  // For "Mar  5 2024", %d skips the padding space, giving 5 Mar 2024; a null date leaves the empty
  // month and zeros.
  if (buildDate != nullptr) std::sscanf(buildDate, "%15s%d%d", month, &day, &year);
  char version[96];
  std::snprintf(version, sizeof version, "Version 1.10 (build from: %d %s %d)\n", day, month, year);
  return std::string("Gridcal, the lens distortion analysis utility by Orvane Software\n") + version +
         " Authors:\n"
         "   Orvane Software lens tools team\n";
}

std::string imageChooserWildcard(QUtils::ImageWriterInterface& writer) {
  std::string out;
  const int n = writer.getFormatCount();
  for (int i = 0; i < n; ++i) {
    QUtils::WriterFormatInfo info;
    if (!writer.getFormatInfo(i, &info)) continue;
    out += info.description;
    out += "|*.";
    // Extensions arrive joined by semicolons, so "jpg;jpeg" becomes "*.jpg;*.jpeg".
    for (const char* c = info.extensions; *c != 0; ++c) {
      if (*c == ';')
        out += ";*.";
      else
        out += *c;
    }
    out += "|";
  }
  return out + "All files (*.*)|*.*";
}
