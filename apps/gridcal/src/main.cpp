// gridcal: the lens distortion analysis program.
#include <wx/app.h>

#include "ui/gridcalapp.h"

wxIMPLEMENT_APP_NO_MAIN(GridcalApp);

int main(int argc, char** argv) {
  keepCommandLine(argc, argv);
  return wxEntry(argc, argv);
}
