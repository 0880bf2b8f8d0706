// gridcal: the lens distortion analysis program.
#include <wx/app.h>

#include "ui/gridcalapp.h"
#include "ui/startup.h"

wxIMPLEMENT_APP_NO_MAIN(GridcalApp);

int main(int argc, char** argv) {
  installAssertionHandler();
  keepCommandLine(argc, argv);
  return wxEntry(argc, argv);
}
