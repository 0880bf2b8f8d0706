// The program's command line, the About text and the image chooser's file types.
#pragma once

#include <string>

#include "lensengine/calibrationentry.h"

namespace QUtils {
class ImageWriterInterface;
}

// The profile given with "-load": its file name (empty when none) and its entries.
struct StartupProfile {
  std::string fileName;
  DistortionProfile profile;
};

// The profile the program starts with; lives until the program ends.
StartupProfile& startupProfile();

extern const char* const kGridcalUsage;

// Walks the arguments from index 1; "" on success, else the message to show. Every "-load <file>"
// replaces the start-up profile.
std::string parseCommandLine(int argc, const char* const* argv, StartupProfile& startup);

// The About box text for a build date in the compiler's form ("Mar  5 2024").
std::string aboutText(const char* buildDate);

// What the Help command says when no web browser shows the help page: the page's address.
std::string helpWithoutBrowserText(const char* url);

// "description|*.ext;*.ext|" per writer format in its order, then "All files (*.*)|*.*".
std::string imageChooserWildcard(QUtils::ImageWriterInterface& writer);
