// gridcal: the lens distortion analysis program.
#include <wx/app.h>

#include "qutils/sysinfo.h"
#include "ui/gridcalapp.h"
#include "ui/startup.h"

wxIMPLEMENT_APP_NO_MAIN(GridcalApp);

int main(int argc, char** argv) {
  installAssertionHandler();
  // Scroll bars that stay in view: the toolkit's overlay bars show only under a moving pointer, so
  // a list narrower than its columns looked cut rather than scrollable.
  QUtils::setEnv("GTK_OVERLAY_SCROLLING", "0");
  keepCommandLine(argc, argv);
  return wxEntry(argc, argv);
}
