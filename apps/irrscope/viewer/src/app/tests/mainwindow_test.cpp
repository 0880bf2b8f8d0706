// ctest-labels: display
// The main window's menus and handlers, driven in-process by command events (not shown).
#include <gtest/gtest.h>

#include <wx/app.h>
#include <wx/init.h>

#include <string>

#include "viewer/canvas.h"
#include "viewer/mainwindow.h"
#include "viewer/rasterizergl.h"
#include "viewer/rasterizersw.h"
#include "viewer/viewerstate.h"

namespace {

// Checks the main window by sending it menu command events and then reading the global
// viewerState, the menu items and captured standard output. The toolkit is started once for the
// suite, while each test gets a new window and has it torn down afterwards. viewerState outlives
// the windows, so SetUp resets the fields that tests change before the constructor runs. Without
// that, the radius 0 left by one test would break the "Selection Radius: 2" expected by another.
class MainWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The final 0 keeps a value already present in the environment. Both variables must be set
    // before wxEntryStart brings up the display.
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0);
    setenv("GDK_BACKEND", "x11", 0);
    int argc = 1;
    static char name[] = "mainwindow_test";
    static char* argv[] = {name, nullptr};
    // Installed before startup so that toolkit assertions are reported as test failures.
    wxSetAssertHandler([](const wxString& file, int line, const wxString&, const wxString& cond, const wxString& msg) {
      ADD_FAILURE() << file << ":" << line << " " << cond << " " << msg;
    });
    ASSERT_TRUE(wxEntryStart(argc, argv));
  }
  void SetUp() override {
    ViewerState& v = viewerState;
    v.useOpenGL = true;
    v.multiThreadedSoftware = true;
    v.depthMode = 0;
    v.selectionDepth = 1.0f;
    v.brushRadius = 2;
    v.yUp = false;
    window = new IrrscopeMainWindow("Irradiance map viewer");
  }
  void TearDown() override {
    // Destroy only queues a top-level window for deletion, and the idle pass then deletes it. The
    // rasterizer is freed after that, and its pointer cleared so the next window does not find a
    // dangling one.
    window->Destroy();
    wxTheApp->ProcessIdle();
    delete viewerState.rasterizer;
    viewerState.rasterizer = nullptr;
  }
  // Handlers run before this returns, so a test can check results on the next line. The event goes
  // straight to the window, bypassing the native menu, so a check item's new state must be passed
  // in `checked`.
  void send(int id, bool checked = false) {
    wxCommandEvent event(wxEVT_MENU, id);
    event.SetInt(checked ? 1 : 0);
    window->ProcessWindowEvent(event);
  }
  wxMenuItem* item(int id) { return window->GetMenuBar()->FindItem(id); }
  IrrscopeMainWindow* window = nullptr;
};

TEST_F(MainWindow, ItemsAndStartStates) {
  struct Row {
    int id;
    const char* label;
    const char* help;
    wxItemKind kind;
  };
  const Row rows[] = {
      {4097, "&Open...\to", "Open a new irradiance or light cache from a file", wxITEM_NORMAL},
      {4101, "&Properties...\tp", "Show information about the irradiance or light cache in memory", wxITEM_NORMAL},
      {4148, "Multi-threaded Software (Reduces z-fighting, unstable)", "Use sofware rasterizer (fixes z fighting).", wxITEM_RADIO},
      {4133, "Backface Culling\tf", "If checked, only the front face of the samples will be rendered.", wxITEM_CHECK},
      {4130, "Low Quality\tl", "", wxITEM_RADIO},
      {4128, "Make the Y axis point up.\tu", "Suitable for qlmaps created in Autodesk Maya.", wxITEM_NORMAL},
      {4182, "Color", "Choose a color for the selecttion", wxITEM_NORMAL},
      {4169, "Specified Depth\tShift-d", "Specify the selection depth", wxITEM_RADIO},
      {4167, "Selection Depth: 1.000000", "Displays the current selection depth", wxITEM_NORMAL},
      {4177, "Iccrease Depth \tAlt Mouse Wheel", "Increase Selection Depth", wxITEM_NORMAL},
      {4164, "Selection Radius: 2", "Displays the current selection radius", wxITEM_NORMAL},
      {4224, "Undo\tCtrl+z", "", wxITEM_NORMAL},
      {4226, "Delete Selection\tdel", "", wxITEM_NORMAL},
      {5014, "&About", "Show about message", wxITEM_NORMAL},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.id);
    wxMenuItem* i = item(r.id);
    // Fatal, because the following checks dereference the item.
    ASSERT_NE(i, nullptr);
    // The toolkit drops accelerator texts it cannot parse ("Alt Mouse Wheel").
    EXPECT_TRUE(std::string(r.label).rfind(i->GetItemLabel().utf8_string(), 0) == 0) << i->GetItemLabel();
    // Help text must match exactly, whereas the label need only be a leading part of the row's
    // text, such as the part before the tab.
    EXPECT_EQ(i->GetHelp(), r.help);
    EXPECT_EQ(i->GetKind(), r.kind);
  }
  wxMenuBar* bar = window->GetMenuBar();
  ASSERT_EQ(bar->GetMenuCount(), 6u);
  EXPECT_EQ(bar->GetMenuLabel(3), "&Selection");
  for (int id : {4145, 4130, 4162, 4176}) EXPECT_TRUE(item(id)->IsChecked()) << id;
  for (int id : {4133, 4147, 4129, 4193, 4160}) EXPECT_FALSE(item(id)->IsChecked()) << id;
  for (int id : {4167, 4164, 4177, 4178, 4201}) EXPECT_FALSE(item(id)->IsEnabled()) << id;
  EXPECT_NE(window->GetStatusBar(), nullptr);
  EXPECT_EQ(window->GetClientSize(), wxSize(800, 600));
  EXPECT_NE(IrrscopeMainWindow::aboutText().Find("irrscope, irradiance map and light cache viewer"), wxNOT_FOUND);
}

TEST_F(MainWindow, RasterizerSwitches) {
  ViewerState& v = viewerState;
  // An arbitrary marker that shows whether the setting is carried over to each replacement
  // rasterizer.
  v.rasterizer->farDistance = 77.0f;
  testing::internal::CaptureStdout();
  send(4146);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Using software renderer\n");
  EXPECT_FALSE(v.useOpenGL);
  EXPECT_FALSE(v.multiThreadedSoftware);
  QUtils::Rasterizer3D* software = v.rasterizer;
  EXPECT_NE(dynamic_cast<QUtils::RasterizerSW*>(software), nullptr);
  EXPECT_EQ(software->farDistance, 77.0f);
  for (int id : {4168, 4169, 4177, 4178}) EXPECT_FALSE(item(id)->IsEnabled()) << id;
  EXPECT_TRUE(item(4176)->IsChecked());
  // A disabled item's key does nothing.
  send(4168);
  // send() delivers the event even though the item is disabled, so the program's own handling has
  // to ignore it.
  EXPECT_EQ(v.depthMode, 0);

  // Between the software kinds only the threading flag changes.
  testing::internal::CaptureStdout();
  send(4148);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(v.multiThreadedSoftware);
  // The same pointer as before proves that the rasterizer was kept, not rebuilt.
  EXPECT_EQ(v.rasterizer, software);

  testing::internal::CaptureStdout();
  send(4145);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Using OpenGL renderer\n");
  EXPECT_NE(dynamic_cast<QUtils::RasterizerGL*>(v.rasterizer), nullptr);
  EXPECT_EQ(v.rasterizer->farDistance, 77.0f);
  EXPECT_TRUE(item(4168)->IsEnabled());
  EXPECT_TRUE(item(4169)->IsEnabled());
  // The depth step items stay disabled until 4169 is chosen, even with OpenGL back.
  EXPECT_FALSE(item(4177)->IsEnabled());
  send(4169);
  EXPECT_TRUE(item(4177)->IsEnabled());
  EXPECT_TRUE(item(4178)->IsEnabled());
}

TEST_F(MainWindow, QualityOptions) {
  ViewerState& v = viewerState;
  send(4129, true);
  EXPECT_EQ(v.adaptiveQuality, 1);
  // Adaptive quality locks the three fixed levels.
  for (int id : {4130, 4131, 4132}) EXPECT_FALSE(item(id)->IsEnabled());
  send(4129, false);
  for (int id : {4130, 4131, 4132}) EXPECT_TRUE(item(id)->IsEnabled());
  const int expected[] = {6, 10, 16};
  for (int i = 0; i < 3; ++i) {
    // Relies on the three ids being consecutive: i = 1 sends 4131 and expects 10.
    send(4130 + i);
    EXPECT_EQ(v.quality, expected[i]);
  }
}

TEST_F(MainWindow, RadiusAndDepthSteps) {
  ViewerState& v = viewerState;
  v.rasterizer->width = 10;
  v.rasterizer->height = 8;
  // Starting from 2, five steps up stop at 3 instead of reaching 7.
  for (int i = 0; i < 5; ++i) send(4165);
  EXPECT_EQ(v.brushRadius, 3);
  EXPECT_EQ(item(4164)->GetItemLabel(), "Selection Radius: 3");
  for (int i = 0; i < 5; ++i) send(4166);
  EXPECT_EQ(v.brushRadius, 0);

  // Must come first, since it enables the depth steps.
  send(4169);
  for (int i = 0; i < 3; ++i) send(4177);
  // Each step multiplies by 1.25: 1, 1.25, 1.5625, 1.953125.
  EXPECT_FLOAT_EQ(v.selectionDepth, 1.953125f);
  EXPECT_EQ(item(4167)->GetItemLabel(), "Selection Depth: 1.953125");
  // Bounded at both ends.
  for (int i = 0; i < 200; ++i) send(4178);
  EXPECT_EQ(v.selectionDepth, 1e-6f);
  // Climbing from 1e-6 to the upper bound takes about 107 steps of 1.25, so 400 is ample.
  for (int i = 0; i < 400; ++i) send(4177);
  EXPECT_EQ(v.selectionDepth, 19999.0f);
}

TEST_F(MainWindow, UpAxisToggledTwice) {
  ViewerState& v = viewerState;
  send(4128);
  EXPECT_TRUE(v.yUp);
  // The label names the axis the next click would select, not the current one.
  EXPECT_EQ(item(4128)->GetItemLabel(), "Make the Z axis point up.\tu");
  EXPECT_EQ(item(4128)->GetHelp(), "Suitable for qlmaps created in Autodesk 3ds Max.");
  EXPECT_EQ(v.worldUp[1], 1.0f);
  send(4128);
  EXPECT_FALSE(v.yUp);
  EXPECT_EQ(item(4128)->GetItemLabel(), "Make the Y axis point up.\tu");
  EXPECT_EQ(v.worldUp[2], 1.0f);
  EXPECT_EQ(v.worldUp[1], 0.0f);
}

// Hidden: the size is taken at once, the rasterizer's viewport waits for the first paint.
TEST_F(MainWindow, ResizeWhileHiddenIsPending) {
  ViewerState& v = viewerState;
  // Cleared so that a true value later can only come from this resize.
  v.resizePending = false;
  const int before = v.rasterizer->width;
  window->SetClientSize(320, 240);
  window->SendSizeEvent();
  // The canvas event is built and dispatched by hand, so the handler runs without waiting for the
  // toolkit to deliver one to a hidden window.
  wxSizeEvent size(window->canvas->GetSize(), window->canvas->GetId());
  size.SetEventObject(window->canvas);
  window->canvas->ProcessWindowEvent(size);
  // Read back instead of assuming 320 by 240, as layout decides the canvas's real size.
  const wxSize client = window->canvas->GetClientSize();
  EXPECT_EQ(v.canvasWidth, client.x);
  EXPECT_EQ(v.canvasHeight, client.y);
  EXPECT_TRUE(v.resizePending);
  EXPECT_EQ(v.rasterizer->width, before);
}

}  // namespace
