// The windowed viewer's application object and the entry into the window's event loop.
#pragma once

#include <wx/app.h>

class IrrscopeApp : public wxApp {
 public:
  bool OnInit() override;
};

// Enters the window with the program's arguments and returns when it has closed.
void runWindow(int argc, char** argv);
