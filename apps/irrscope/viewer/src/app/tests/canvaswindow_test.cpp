// ctest-labels: display
// ctest-timeout: 240
// The shown main window: its canvas on the X server (ImageMagick's import) against the headless
// frames of both rasterizers, a resize made while hidden, the display lists, plain keys through
// the menus, the colour dialog, the idle handler, long titles, and File > Open and File > Add
// through the toolkit's file chooser and message boxes.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <GL/gl.h>

#include <wx/app.h>
#include <wx/colordlg.h>
#include <wx/image.h>
#include <wx/init.h>
#include <wx/timer.h>
#include <wx/uiaction.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "../../draw/tests/discscene.h"
#include "core/tests/support/scratchfolder.h"
#include "qllmapfixtures.h"
#include "qlmapfixtures.h"
#include "viewer/canvas.h"
#include "viewer/editstack.h"
#include "viewer/filecommands.h"
#include "viewer/mainwindow.h"
#include "viewer/navigation.h"
#include "viewer/rasterizergl.h"
#include "viewer/rasterizersw.h"
#include "viewer/viewerstate.h"
// Last: Xlib's macros clash with the headers above.
#include <GL/glx.h>
#include <X11/Xlib.h>

namespace {

class TestApp : public wxApp {
 public:
  bool OnInit() override { return true; }
};

// Runs the event loop until done() holds or 30 s pass.
bool waitFor(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    wxTheApp->Yield(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

using Frame = std::vector<uint32_t>;

// The canvas as the X server shows it, 0x00RRGGBB top-down; empty when import failed.
Frame capture(wxWindow* canvas) {
  static const std::string path = [] {
    char dir[] = "/tmp/irrscope-canvas-XXXXXX";
    return std::string(mkdtemp(dir)) + "/screen.png";
  }();
  wxTheApp->Yield(true);
  if (std::system(("import -window root " + path).c_str()) != 0) return {};
  wxImage screen;
  if (!screen.LoadFile(path, wxBITMAP_TYPE_PNG)) return {};
  const wxSize size = canvas->GetClientSize();
  const wxImage shot = screen.GetSubImage(wxRect(canvas->ClientToScreen(wxPoint(0, 0)), size));
  Frame f(size_t(size.x) * size_t(size.y));
  for (int y = 0; y < size.y; ++y)
    for (int x = 0; x < size.x; ++x)
      f[size_t(y) * size_t(size.x) + size_t(x)] =
          uint32_t(shot.GetRed(x, y)) << 16 | uint32_t(shot.GetGreen(x, y)) << 8 | shot.GetBlue(x, y);
  return f;
}

int largestChannelDiff(const Frame& a, const Frame& b) {
  if (a.size() != b.size()) return 256;
  int most = 0;
  for (size_t i = 0; i < a.size(); ++i)
    for (int s = 0; s < 24; s += 8)
      most = std::max(most, std::abs(int((a[i] >> s) & 255u) - int((b[i] >> s) & 255u)));
  return most;
}

// Captures until the canvas is within tolerance of expected (the server may still be catching up).
int settledDiff(wxWindow* canvas, const Frame& expected, int tolerance, Frame* shown = nullptr) {
  int diff = 256;
  Frame f;
  waitFor([&] {
    f = capture(canvas);
    diff = largestChannelDiff(f, expected);
    return diff <= tolerance;
  });
  if (shown) *shown = f;
  return diff;
}

// The frame the paint handler draws, through a rasterizer of its own of the canvas's size:
// OpenGL offscreen or software.
Frame headlessFrame(bool openGL) {
  ViewerState& v = viewerState;
  QUtils::Rasterizer3D* shown = v.rasterizer;
  const bool wasOpenGL = v.useOpenGL;
  Frame frame;
  if (openGL) {
    // An EGL context is made current only once the window's GLX context is released.
    glXMakeCurrent(glXGetCurrentDisplay(), 0, nullptr);
    QUtils::RasterizerGL gl;
    gl.setCamera(&v.camera);
    gl.resize(v.canvasWidth, v.canvasHeight, 1);
    gl.setViewportSize(v.canvasWidth, v.canvasHeight);
    gl.farDistance = shown->farDistance;
    v.rasterizer = &gl;
    v.useOpenGL = true;
    drawSceneFrame();
    gl.present(nullptr);
    frame = gl.holder.frame;
    if (frame.empty()) ADD_FAILURE() << "no offscreen frame; context " << gl.holder.context;
  } else {
    QUtils::RasterizerSW sw;
    sw.setCamera(&v.camera);
    sw.resize(v.canvasWidth, v.canvasHeight, 1);
    sw.farDistance = shown->farDistance;
    v.rasterizer = &sw;
    v.useOpenGL = false;
    drawSceneFrame();
    frame.assign(sw.colorBuffer, sw.colorBuffer + size_t(sw.width) * size_t(sw.height));
    for (uint32_t& p : frame) p &= 0xFFFFFFu;
  }
  v.rasterizer = shown;
  v.useOpenGL = wasOpenGL;
  return frame;
}

class CanvasWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ViewerState& v = viewerState;
    v.useOpenGL = true;
    v.multiThreadedSoftware = false;
    v.useDisplayLists = false;
    v.adaptiveQuality = 0;
    v.quality = 16;
    v.brightness = 1.0f;
    v.yUp = false;
    v.showAxis = false;
    v.backfaceCulling = false;
    v.paintSelection = false;
    for (int k = 0; k < 3; ++k) v.worldUp[k] = v.up[k] = k == 2 ? 1.0f : 0.0f;
    v.canvasWidth = 800;
    v.canvasHeight = 600;
    v.irradianceMap = disctest::makeDiscMap(300);
    rebuildSamplePointers();
    window = new IrrscopeMainWindow("Irradiance map viewer");
    resizeSampleBitArrays();
    fitView();
  }
  void TearDown() override {
    ViewerState& v = viewerState;
    window->canvas->makeCurrent();
    dropSampleDisplayLists();
    window->Destroy();
    waitFor([] {
      wxTheApp->ProcessIdle();
      return wxTopLevelWindows.empty();
    });
    delete v.rasterizer;
    v.rasterizer = nullptr;
    clearEditStack();
    v.irradianceMap->clear();
    QUtils::deleteIrradianceMap(v.irradianceMap);
    v.irradianceMap = nullptr;
    delete[] v.samplePointers;
    v.samplePointers = nullptr;
    resetSampleBits(0);
  }
  void show() {
    window->Show();
    ASSERT_TRUE(waitFor([&] { return window->canvas->IsShownOnScreen() && !viewerState.resizePending; }));
  }
  void send(int id, bool checked = false) {
    wxCommandEvent event(wxEVT_MENU, id);
    event.SetInt(checked ? 1 : 0);
    window->ProcessWindowEvent(event);
  }
  // The discs face the eye from -y, none overlapping on the canvas.
  void lookAtTheDiscs() {
    ViewerState& v = viewerState;
    const float eye[3] = {3.0f, -260.0f, 2.0f}, target[3] = {3.0f, 0.0f, 2.0f};
    for (int k = 0; k < 3; ++k) v.eye[k] = eye[k], v.target[k] = target[k], v.up[k] = v.worldUp[k];
    lensSetup();
    aimCamera();
    v.rasterizer->farDistance = 1000.0f;
  }
  // Repaints and waits until the paint has run (it clears the pending resize).
  void repaint() {
    viewerState.resizePending = true;
    window->canvas->Refresh(false);
    ASSERT_TRUE(waitFor([] { return !viewerState.resizePending; }));
  }
  IrrscopeMainWindow* window = nullptr;
};

// Hidden: the size is taken at once, the viewport at the first paint.
TEST_F(CanvasWindow, HiddenResizeReachesTheViewportAtTheFirstPaint) {
  ViewerState& v = viewerState;
  v.resizePending = false;
  window->SetClientSize(640, 480);
  window->SendSizeEvent();
  wxSizeEvent size(window->canvas->GetSize(), window->canvas->GetId());
  size.SetEventObject(window->canvas);
  window->canvas->ProcessWindowEvent(size);
  EXPECT_EQ(v.canvasWidth, window->canvas->GetClientSize().x);
  EXPECT_TRUE(v.resizePending);
  EXPECT_NE(v.rasterizer->width, v.canvasWidth);
  show();
  EXPECT_EQ(window->canvas->GetClientSize(), wxSize(640, 480));
  EXPECT_EQ(v.rasterizer->width, 640);
  EXPECT_EQ(v.rasterizer->height, 480);
  ASSERT_TRUE(window->canvas->makeCurrent());
  GLint viewport[4] = {};
  glGetIntegerv(GL_VIEWPORT, viewport);
  EXPECT_EQ(viewport[2], 640);
  EXPECT_EQ(viewport[3], 480);
}

// The OpenGL canvas shows the offscreen frame of the same scene within 1 a channel, the software
// canvas the software rasterizer's frame exactly, and the two agree as they do headless; at
// 800 x 600 and at 600 x 600.
TEST_F(CanvasWindow, ScreenshotsMatchTheHeadlessFrames) {
  ViewerState& v = viewerState;
  show();
  lookAtTheDiscs();
  repaint();
  EXPECT_EQ(window->canvas->GetClientSize(), wxSize(800, 600));
  Frame gl = headlessFrame(true);
  int diff = settledDiff(window->canvas, gl, 1);
  EXPECT_LE(diff, 1) << "OpenGL canvas against the offscreen frame";

  send(kIdSoftware);
  ASSERT_NE(dynamic_cast<QUtils::RasterizerSW*>(v.rasterizer), nullptr);
  repaint();
  Frame sw = headlessFrame(false);
  EXPECT_EQ(settledDiff(window->canvas, sw, 0), 0) << "software canvas against its frame";
  auto agree = [&](const Frame& software, const Frame& openGL, int w, int h) {
    const disctest::Comparison c = disctest::compareFrames(software, openGL, w, h, 1, 0xFFFFFFu);
    EXPECT_GT(c.interior, w * h / 2);
    EXPECT_EQ(c.interiorMismatch, 0);
    EXPECT_EQ(c.farFromEdge, 0);
    EXPECT_LE(double(c.differing), 2.0 * disctest::projectedPerimeter(v.irradianceMap, v.camera));
  };
  agree(sw, gl, 800, 600);

  window->SetClientSize(600, 600);
  ASSERT_TRUE(waitFor([&] { return v.canvasWidth == 600 && v.canvasHeight == 600; }));
  EXPECT_EQ(window->canvas->GetClientSize(), wxSize(600, 600));
  lookAtTheDiscs();
  repaint();
  sw = headlessFrame(false);
  EXPECT_EQ(settledDiff(window->canvas, sw, 0), 0) << "software canvas at 600 x 600";

  send(kIdOpenGL);
  lookAtTheDiscs();
  repaint();
  gl = headlessFrame(true);
  Frame shown;
  EXPECT_LE(settledDiff(window->canvas, gl, 1, &shown), 1) << "OpenGL canvas at 600 x 600";
  agree(sw, shown, 600, 600);
}

// The box of the pixels off the background grey, and their count; an empty box when none are.
struct Extent {
  int left = INT32_MAX, top = INT32_MAX, right = -1, bottom = -1;
  long pixels = 0;
};
Extent drawnExtent(const Frame& f, int w, int h) {
  Extent e;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      if (f[size_t(y) * size_t(w) + size_t(x)] == 0x404040u) continue;
      e.left = std::min(e.left, x), e.right = std::max(e.right, x);
      e.top = std::min(e.top, y), e.bottom = std::max(e.bottom, y);
      ++e.pixels;
    }
  return e;
}
std::ostream& operator<<(std::ostream& out, const Extent& e) {
  return out << (e.right - e.left + 1) << " x " << (e.bottom - e.top + 1) << " at " << e.left << ", " << e.top << " ("
             << e.pixels << " pixels)";
}

// After every view command, navigation move and resize, both rasterizers draw the scene at the
// same size and place: the boxes of what they draw within 2 pixels on every side, and as many
// pixels drawn within a hundredth.
TEST_F(CanvasWindow, BothRasterizersDrawEveryViewAlike) {
  ViewerState& v = viewerState;
  // The map's camera looks from -y at the discs' grid, as the map's renderer would have.
  QUtils::IrradianceMapParams& p = *v.irradianceMap->getHeader();
  p.cameraFlags = 1;
  const float rows[3][3] = {{1, 0, 0}, {0, 0, 1}, {0, -1, 0}};
  std::memcpy(p.cameraMatrix, rows, sizeof rows);
  p.cameraPosition[0] = 10.0, p.cameraPosition[1] = -330.0, p.cameraPosition[2] = 20.0;
  p.cameraFov = 0.7853982f;
  p.cameraTarget = 330.0f;
  window->enableFromFile(true);
  show();
  IrrscopeOpenGLCanvas& canvas = *window->canvas;
  auto mouse = [&](MouseInput::Kind down, MouseInput::Kind up, int dx, int dy) {
    MouseInput e;
    e.x = 400, e.y = 300;
    e.kind = down;
    handleMouse(canvas, e);
    for (int i = 1; i <= 4; ++i) {
      e.kind = MouseInput::kMotion;
      e.x = 400 + dx * i / 4, e.y = 300 + dy * i / 4;
      handleMouse(canvas, e);
    }
    e.kind = up;
    handleMouse(canvas, e);
  };
  auto resize = [&](int w, int h) {
    window->SetClientSize(w, h);
    ASSERT_TRUE(waitFor([&] { return v.canvasWidth == w && v.canvasHeight == h; })) << w << " x " << h;
  };
  struct Step {
    const char* name;
    std::function<void()> run;
  };
  const std::vector<Step> steps = {
      {"start", [] {}},
      {"From file", [&] { send(kIdFromFile); }},
      {"Reset after From file", [&] { send(kIdReset); }},
      {"From file again", [&] { send(kIdFromFile); }},
      {"Front", [&] { send(kIdFront); }},
      {"Back", [&] { send(kIdBack); }},
      {"Left", [&] { send(kIdLeft); }},
      {"Right", [&] { send(kIdRight); }},
      {"Top", [&] { send(kIdTop); }},
      {"Bottom", [&] { send(kIdBottom); }},
      {"Reset", [&] { send(kIdReset); }},
      {"Center", [&] {
         for (float& t : v.target) t += 20.0f;
         send(kIdCenter);
       }},
      {"zoom in", [&] { mouse(MouseInput::kRightDown, MouseInput::kRightUp, 0, -60); }},
      {"pan", [&] { mouse(MouseInput::kMiddleDown, MouseInput::kMiddleUp, 60, 40); }},
      {"rotate", [&] { mouse(MouseInput::kLeftDown, MouseInput::kLeftUp, 50, 20); }},
      {"key up", [&] {
         KeyInput k;
         k.code = KeyInput::kUp;
         handleKey(canvas, k);
       }},
      {"Y up", [&] { send(kIdUpAxis); }},
      {"Z up", [&] { send(kIdUpAxis); }},
      {"From file in a tall window", [&] {
         resize(500, 700);
         send(kIdFromFile);
       }},
      {"Reset in a tall window", [&] { send(kIdReset); }},
      {"From file in a wide window", [&] {
         resize(900, 360);
         send(kIdFromFile);
       }},
      {"Front in a wide window", [&] { send(kIdFront); }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.run();
    const int w = v.canvasWidth, h = v.canvasHeight;
    const Extent gl = drawnExtent(headlessFrame(true), w, h), sw = drawnExtent(headlessFrame(false), w, h);
    ASSERT_GT(gl.pixels, 1000) << "the scene is not in view: " << gl;
    EXPECT_NEAR(sw.left, gl.left, 2) << "software " << sw << ", OpenGL " << gl;
    EXPECT_NEAR(sw.right, gl.right, 2) << "software " << sw << ", OpenGL " << gl;
    EXPECT_NEAR(sw.top, gl.top, 2) << "software " << sw << ", OpenGL " << gl;
    EXPECT_NEAR(sw.bottom, gl.bottom, 2) << "software " << sw << ", OpenGL " << gl;
    EXPECT_NEAR(double(sw.pixels) / double(gl.pixels), 1.0, 0.01) << "software " << sw << ", OpenGL " << gl;
  }
}

// The canvas compiles the lists on its first paint; every rendering option and edit drops them.
TEST_F(CanvasWindow, OptionsAndEditsDropTheLists) {
  ViewerState& v = viewerState;
  show();
  send(kIdDisplayLists, true);
  ASSERT_TRUE(v.useDisplayLists);
  struct Command {
    int id;
    bool checked;
  };
  const Command commands[] = {{kIdBackfaceCulling, true}, {kIdHighQuality, true}, {kIdMediumQuality, true},
                              {kIdLowQuality, true},      {kIdBackfaceCulling, false}, {kIdDisplayLists, true},
                              {kIdDelete, false},         {kIdUndo, false},            {kIdRedo, false}};
  v.selection.set(1);
  for (const Command& c : commands) {
    SCOPED_TRACE(c.id);
    repaint();
    ASSERT_NE(v.sampleLists[0], 0u);
    send(c.id, c.checked);
    EXPECT_EQ(v.sampleLists[0], 0u);
  }
  // Adaptive quality draws directly.
  send(kIdAdaptiveQuality, true);
  repaint();
  EXPECT_EQ(v.sampleLists[0], 0u);
}

// Plain keys with the canvas focused reach the menu items, check and radio items included.
TEST_F(CanvasWindow, PlainKeysActThroughTheMenus) {
  ViewerState& v = viewerState;
  show();
  // No window manager: the frame gets the X input focus directly.
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  Window w = window->canvas->GetXWindow(), root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  while (XQueryTree(display, w, &root, &parent, &children, &count) && parent != root) {
    if (children) XFree(children);
    w = parent;
  }
  if (children) XFree(children);
  XSetInputFocus(display, w, RevertToParent, CurrentTime);
  XSync(display, False);
  XCloseDisplay(display);
  window->canvas->SetFocus();
  ASSERT_TRUE(waitFor([&] { return window->canvas->HasFocus(); }));

  auto forward = [](float x, float y, float z) {
    return [x, y, z] {
      const float* f = viewerState.camera.forward;
      return std::fabs(f[0] - x) < 1e-4f && std::fabs(f[1] - y) < 1e-4f && std::fabs(f[2] - z) < 1e-4f;
    };
  };
  auto centred = [] {
    const ViewerState& s = viewerState;
    for (int k = 0; k < 3; ++k)
      if (std::fabs(s.target[k] - (s.sceneMin[k] + s.sceneMax[k]) / 2.0f) > 1e-3f) return false;
    return true;
  };
  struct Step {
    char key;
    std::function<void()> before;
    std::function<bool()> done;
  };
  const std::vector<Step> steps = {
      {'2', nullptr, forward(0, 1, 0)},
      {'3', nullptr, forward(0, -1, 0)},
      {'4', nullptr, forward(1, 0, 0)},
      {'5', nullptr, forward(-1, 0, 0)},
      {'6', nullptr, forward(0, 0, -1)},
      {'7', nullptr, forward(0, 0, 1)},
      {'1', nullptr, forward(0.7071068f, 0.7071067f, 0)},
      {'c', [] { for (float& t : viewerState.target) t += 5.0f; }, centred},
      {'x', nullptr, [&] { return v.showAxis && window->GetMenuBar()->IsChecked(kIdShowAxis); }},
      {'x', nullptr, [&] { return !v.showAxis && !window->GetMenuBar()->IsChecked(kIdShowAxis); }},
      {'f', nullptr, [&] { return v.backfaceCulling && window->GetMenuBar()->IsChecked(kIdBackfaceCulling); }},
      {'h', nullptr, [&] { return v.quality == 16 && window->GetMenuBar()->IsChecked(kIdHighQuality); }},
      {'m', nullptr, [&] { return v.quality == 10 && window->GetMenuBar()->IsChecked(kIdMediumQuality); }},
      {'l', nullptr, [&] { return v.quality == 6 && window->GetMenuBar()->IsChecked(kIdLowQuality); }},
      {'a', nullptr, [&] { return v.adaptiveQuality == 1 && !window->GetMenuBar()->IsEnabled(kIdLowQuality); }},
      {'a', nullptr, [&] { return v.adaptiveQuality == 0 && window->GetMenuBar()->IsEnabled(kIdLowQuality); }},
      {'u', nullptr, [&] { return v.yUp && v.worldUp[1] == 1.0f; }},
      {'u', nullptr, [&] { return !v.yUp && v.worldUp[2] == 1.0f; }},
  };
  wxUIActionSimulator keyboard;
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(1, s.key));
    if (s.before) s.before();
    ASSERT_FALSE(s.done()) << "already so before the key";
    keyboard.Char(s.key);
    EXPECT_TRUE(waitFor(s.done));
  }
}

// The toolkit's own calls, looked up in the process (the native dialog is no wx top-level window).
struct GList {
  void* data;
  GList* next;
  GList* prev;
};
template <typename F>
F gtkCall(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_DEFAULT, name));
}

// Picks (0.5, 0.25, 0.75) in the colour dialog and answers OK, once the dialog is up.
class ColourDialogAnswer : public wxTimer {
 public:
  void Notify() override {
    auto toplevels = gtkCall<GList* (*)()>("gtk_window_list_toplevels");
    auto freeList = gtkCall<void (*)(GList*)>("g_list_free");
    // The full chooser with custom colours is the colour selection dialog.
    auto dialogType = gtkCall<unsigned long (*)()>("gtk_color_selection_dialog_get_type");
    auto selection = gtkCall<void* (*)(void*)>("gtk_color_selection_dialog_get_color_selection");
    auto isA = gtkCall<int (*)(void*, unsigned long)>("g_type_check_instance_is_a");
    auto mapped = gtkCall<int (*)(void*)>("gtk_widget_get_mapped");
    auto setColour = gtkCall<void (*)(void*, const double*)>("gtk_color_selection_set_current_rgba");
    auto respond = gtkCall<void (*)(void*, int)>("gtk_dialog_response");
    if (!toplevels || !freeList || !dialogType || !selection || !isA || !mapped || !setColour || !respond) return;
    GList* all = toplevels();
    for (GList* l = all; l; l = l->next) {
      if (!isA(l->data, dialogType()) || !mapped(l->data)) continue;
      Stop();
      const double rgba[4] = {0.5, 0.25, 0.75, 1.0};
      setColour(selection(l->data), rgba);
      respond(l->data, -5);  // GTK_RESPONSE_OK
      answered = true;
      break;
    }
    freeList(all);
  }
  bool answered = false;
};

TEST_F(CanvasWindow, ColourDialogOkKeepsTheSelectionMode) {
  ViewerState& v = viewerState;
  show();
  window->GetMenuBar()->Check(kIdPaint, true);
  send(kIdPaint, true);
  ASSERT_TRUE(v.paintSelection);
  ColourDialogAnswer answer;
  answer.Start(20);
  send(kIdColour);
  EXPECT_TRUE(answer.answered);
  EXPECT_TRUE(v.paintSelection);
  EXPECT_TRUE(window->GetMenuBar()->IsChecked(kIdPaint));
  const double expected[3] = {0.5, 0.25, 0.75};
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(std::floor(v.selectionColour[k] * 256.0f), v.selectionColour[k] * 256.0f);
    EXPECT_NEAR(v.selectionColour[k], expected[k] * 255.0 / 256.0, 1.0 / 256.0);
  }
}

// Answers the file chooser with a path (once it has taken it) and records and closes each
// message box, while a menu command runs.
class FileDialogAnswer : public wxTimer {
 public:
  void Notify() override {
    auto toplevels = gtkCall<GList* (*)()>("gtk_window_list_toplevels");
    auto freeList = gtkCall<void (*)(GList*)>("g_list_free");
    auto chooserType = gtkCall<unsigned long (*)()>("gtk_file_chooser_dialog_get_type");
    auto messageType = gtkCall<unsigned long (*)()>("gtk_message_dialog_get_type");
    auto isA = gtkCall<int (*)(void*, unsigned long)>("g_type_check_instance_is_a");
    auto mapped = gtkCall<int (*)(void*)>("gtk_widget_get_mapped");
    auto setName = gtkCall<int (*)(void*, const char*)>("gtk_file_chooser_set_filename");
    auto getName = gtkCall<char* (*)(void*)>("gtk_file_chooser_get_filename");
    auto freeText = gtkCall<void (*)(void*)>("g_free");
    auto get = gtkCall<void (*)(void*, const char*, ...)>("g_object_get");
    auto respond = gtkCall<void (*)(void*, int)>("gtk_dialog_response");
    if (!toplevels || !freeList || !chooserType || !messageType || !isA || !mapped || !setName || !getName ||
        !freeText || !get || !respond)
      return;
    GList* all = toplevels();
    for (GList* l = all; l; l = l->next) {
      if (!mapped(l->data)) continue;
      if (isA(l->data, chooserType())) {
        char* chosen = getName(l->data);
        const bool taken = chosen && path == chosen;
        freeText(chosen);
        if (taken) {
          respond(l->data, -3);  // GTK_RESPONSE_ACCEPT
          ++chooserAnswers;
        } else {
          setName(l->data, path.c_str());
        }
        break;
      }
      if (isA(l->data, messageType())) {
        char* text = nullptr;
        char* secondary = nullptr;
        get(l->data, "text", &text, "secondary-text", &secondary, nullptr);
        std::string shown = text ? text : "";
        if (secondary && *secondary) shown += std::string("\n") + secondary;
        freeText(text);
        freeText(secondary);
        messages.push_back(shown);
        respond(l->data, -5);  // GTK_RESPONSE_OK
        break;
      }
    }
    freeList(all);
  }
  std::string path;
  int chooserAnswers = 0;
  std::vector<std::string> messages;
};

// File > Add takes only a file of the open kind: a light cache (0x90000 or 0xa0000) onto the map,
// plainly or incrementally, and a map onto a light cache are refused with a box that says which
// kind the file is; File > Open of a damaged map names the reader's cause. Each leaves what is
// shown and the title as they were.
TEST_F(CanvasWindow, FileOpenAndAddTakeOnlyWhatTheyCan) {
  using namespace QUtilsTest;
  ViewerState& v = viewerState;
  show();
  v.unsavedAdd = false;
  ScratchFolder dir;
  std::vector<LightRecord> recs;
  for (int i = 0; i < 6; ++i) recs.push_back(lightRecord(i));
  const std::string cache9 = dir / "c9.qllmap", cache10 = dir / "c10.qllmap", map = dir / "m.qlmap",
                    cut = dir / "cut.qlmap";
  ScratchFolder::writeFile(cache9, qllmapFile(0x90000, recs));
  ScratchFolder::writeFile(cache10, qllmapFile(0xa0000, recs));
  ScratchFolder::writeFile(map, qlmapFile(0xd0000, fixtureRecords(4)));
  const std::string whole = qlmapFile(0xd0000, fixtureRecords(6));
  ScratchFolder::writeFile(cut, whole.substr(0, whole.size() - 30));
  window->SetTitle("Irradiance map viewer: shown");

  // Runs the command with the chooser answered with the path; the boxes it showed.
  auto command = [&](int id, const std::string& path) {
    FileDialogAnswer answer;
    answer.path = path;
    answer.Start(20);
    testing::internal::CaptureStdout();
    send(id);
    testing::internal::GetCapturedStdout();
    answer.Stop();
    EXPECT_EQ(answer.chooserAnswers, 1) << path;
    return answer.messages;
  };
  QUtils::IrradianceMap* shownMap = v.irradianceMap;
  const struct {
    int id;
    std::string path;
  } ontoMap[] = {{kIdAdd, cache10}, {kIdIncrementalAdd, cache10}, {kIdAdd, cache9}, {kIdIncrementalAdd, cache9}};
  for (const auto& c : ontoMap) {
    SCOPED_TRACE(c.path + (c.id == kIdAdd ? "" : ", incremental"));
    const std::vector<std::string> boxes = command(c.id, c.path);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_NE(boxes[0].find("Unrecognized irradiance map format.\nthe file is a light cache"), std::string::npos)
        << boxes[0];
    EXPECT_EQ(v.irradianceMap, shownMap);
    EXPECT_EQ(v.lightCache, nullptr);
    EXPECT_EQ(v.irradianceMap->enumSamples(0, nullptr), 300);
    EXPECT_EQ(v.sampleCount, 300);
    EXPECT_EQ(window->GetTitle(), "Irradiance map viewer: shown");
  }

  std::vector<std::string> boxes = command(kIdOpen, cut);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_NE(boxes[0].find("Unrecognized map format.\nrecord 5 is cut at byte " + std::to_string(whole.size() - 30)),
            std::string::npos)
      << boxes[0];
  EXPECT_EQ(v.irradianceMap, shownMap);
  EXPECT_EQ(v.sampleCount, 300);
  EXPECT_EQ(window->GetTitle(), "Irradiance map viewer: shown");

  EXPECT_TRUE(command(kIdOpen, cache10).empty());
  ASSERT_NE(v.lightCache, nullptr);
  EXPECT_EQ(v.sampleCount, 6);
  const wxString title = window->GetTitle();
  for (int id : {kIdAdd, kIdIncrementalAdd}) {
    SCOPED_TRACE(id);
    boxes = command(id, map);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_NE(boxes[0].find("Unrecognized light cache format.\nthe file is an irradiance map"), std::string::npos)
        << boxes[0];
    EXPECT_EQ(v.lightCache->tree.count(), 6);
    EXPECT_EQ(v.sampleCount, 6);
    EXPECT_EQ(window->GetTitle(), title);
  }
  QUtils::deleteLightMap(v.lightCache);
  v.lightCache = nullptr;
}

// The idle handler keeps Undo and Redo current.
TEST_F(CanvasWindow, IdleHandlerAppliesTheEditRule) {
  ViewerState& v = viewerState;
  auto idle = [&] {
    wxIdleEvent event;
    window->ProcessWindowEvent(event);
  };
  idle();
  EXPECT_FALSE(window->undoItem->IsEnabled());
  EXPECT_FALSE(window->redoItem->IsEnabled());
  v.selection.set(3);
  send(kIdDelete);
  idle();
  EXPECT_TRUE(window->undoItem->IsEnabled());
  EXPECT_FALSE(window->redoItem->IsEnabled());
  EXPECT_EQ(window->undoItem->GetItemLabelText(), "Undo Delete");
  EXPECT_EQ(window->redoItem->GetItemLabelText(), "Redo ");
  send(kIdUndo);
  idle();
  EXPECT_FALSE(window->undoItem->IsEnabled());
  EXPECT_TRUE(window->redoItem->IsEnabled());
  EXPECT_EQ(window->undoItem->GetItemLabelText(), "Undo ");
  EXPECT_EQ(window->redoItem->GetItemLabelText(), "Redo Delete");
}

// Titles keep names whole: non-ASCII and over 600 bytes.
TEST_F(CanvasWindow, TitlesKeepLongAndNonAsciiNames) {
  std::string name = "/tmp/";
  while (name.size() < 620) name += "\xc3\xa9t\xc3\xa9-\xe5\x9c\xb0\xe5\x9b\xbe/";
  name += "carte \xe2\x80\x94 1.qlmap";
  window->setTitle("Irradiance map viewer: " + name);
  EXPECT_EQ(window->GetTitle().utf8_string(), "Irradiance map viewer: " + name);
}

}  // namespace

int main(int argc, char** argv) {
  setenv("GDK_BACKEND", "x11", 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  // The file chooser keeps its settings in memory, not in a session's store.
  setenv("GSETTINGS_BACKEND", "memory", 0);
  setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0);
  ::testing::InitGoogleTest(&argc, argv);
  if (!getenv("DISPLAY")) {
    std::fprintf(stderr, "skipped: no X display (run under xvfb-run)\n");
    return getenv("CI") || getenv("QUTILS_TEST_DISPLAY") ? 1 : 0;
  }
  disctest::useSoftwareGL();
  wxApp::SetInstance(new TestApp);
  if (!wxEntryStart(argc, argv) || !wxTheApp->CallOnInit()) return 1;
  wxImage::AddHandler(new wxPNGHandler);
  const int rc = RUN_ALL_TESTS();
  wxTheApp->OnExit();
  wxEntryCleanup();
  return rc;
}
