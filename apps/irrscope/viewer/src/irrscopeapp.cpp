#include "viewer/irrscopeapp.h"

#include <wx/log.h>

wxIMPLEMENT_APP_NO_MAIN(IrrscopeApp);

// The main window does not exist yet: start-up ends at once.
bool IrrscopeApp::OnInit() { return false; }

void runWindow(int argc, char** argv) {
  wxSetAssertHandler(nullptr);
  wxLog::SetLogLevel(wxLOG_Info);
  (void)wxEntry(argc, argv);
}
