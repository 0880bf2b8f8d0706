#include "viewer/irrscopeapp.h"

#include <wx/log.h>
#include <wx/utils.h>

#include <clocale>

#include "store/lightmap.h"
#include "viewer/canvas.h"
#include "viewer/filecommands.h"
#include "viewer/lightmerge.h"
#include "viewer/mainwindow.h"
#include "viewer/viewerstate.h"

wxIMPLEMENT_APP_NO_MAIN(IrrscopeApp);

bool IrrscopeApp::OnInit() {
  // Numbers in labels and files use the C locale whatever the toolkit set.
  std::setlocale(LC_NUMERIC, "C");
  ViewerState& v = viewerState;
  auto* window = new IrrscopeMainWindow("Irradiance map viewer");
  SetTopWindow(window);

  QUtils::initIrradianceMapParams(v.viewParams);
  v.viewParams.interpSamples = 20;
  v.viewParams.searchMode = 2;
  v.viewParams.option32 = 0;
  if (v.irradianceMap) {
    buildWithViewParams(*v.irradianceMap);
  } else {
    v.irradianceMap = QUtils::newIrradianceMap();
    v.irradianceMap->init(1, v.viewParams, 1);
    v.irradianceMap->build(0x7fff);
  }
  if (v.lightCache) filterLightMapSamples();

  if (v.showOpenDialog) {
    if (!window->chooseFile(0)) {
      window->Destroy();
      return false;
    }
    // A file that does not load leaves the empty map, and no file named in the title.
    if (!window->loadFile()) {
      v.fileName.clear();
      window->SetTitle("Irradiance map viewer");
    }
  } else {
    initBrightness();
  }
  if (!v.lightCache) rebuildSamplePointers();
  resizeSampleBitArrays();
  fitView();
  window->Show(true);
  if (!v.fileName.empty()) window->SetTitle(wxString::FromUTF8("Irradiance map viewer: " + v.fileName));
  return true;
}

void runWindow(int argc, char** argv) {
  wxSetAssertHandler(nullptr);
  wxLog::SetLogLevel(wxLOG_Info);
  // Cursor warps and front-buffer copies need X11.
  if (!wxGetEnv("GDK_BACKEND", nullptr)) wxSetEnv("GDK_BACKEND", "x11");
  (void)wxEntry(argc, argv);
}
