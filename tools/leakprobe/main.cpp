// Drops memory inside a toolkit event handler, a GLib main-loop callback and an OpenCL event
// callback, then ends: LeakSanitizer, with the project's suppressions, must report all three.
// Needs an X display and an OpenCL device; prints "leakprobe: done" when every leak was made.
#define CL_TARGET_OPENCL_VERSION 120
#include <CL/cl.h>
#include <wx/app.h>
#include <wx/frame.h>
#include <wx/timer.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <thread>
#include <type_traits>

#include "qutils/dynlib.h"

namespace {

// Where a dropped block was last held; cleared at once, so nothing points at the block.
char* volatile held = nullptr;

// Several blocks dropped at one site: a stale copy of a pointer left in a register or on a stack
// keeps one of them reachable, never all.
inline void dropBlocks(std::size_t size) {
  for (int i = 0; i < 8; ++i) {
    held = new char[size];
    held = nullptr;
  }
}

std::atomic<bool> openclLeaked{false};
bool toolkitLeaked = false, glibLeaked = false;

void CL_CALLBACK leakInOpenCLCallback(cl_event, cl_int, void*) {
  dropBlocks(3001);
  openclLeaked = true;
}

int leakInGLibCallback(void*) {
  dropBlocks(3002);
  glibLeaked = true;
  return 0;  // the source is removed
}

// A user event whose completion callback PoCL calls; false when no device or call works.
bool leakThroughOpenCL() {
  QUtils::ErrorChain err;
  void* lib = QUtils::loadLibrary("libOpenCL.so.1", err);
  if (!lib) return false;
  auto get = [lib](auto& fn, const char* name) {
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(QUtils::getProcAddress(lib, name));
    return fn != nullptr;
  };
  decltype(&clGetPlatformIDs) getPlatformIDs;
  decltype(&clGetDeviceIDs) getDeviceIDs;
  decltype(&clCreateContext) createContext;
  decltype(&clCreateUserEvent) createUserEvent;
  decltype(&clSetEventCallback) setEventCallback;
  decltype(&clSetUserEventStatus) setUserEventStatus;
  decltype(&clReleaseEvent) releaseEvent;
  decltype(&clReleaseContext) releaseContext;
  if (!get(getPlatformIDs, "clGetPlatformIDs") || !get(getDeviceIDs, "clGetDeviceIDs") ||
      !get(createContext, "clCreateContext") || !get(createUserEvent, "clCreateUserEvent") ||
      !get(setEventCallback, "clSetEventCallback") || !get(setUserEventStatus, "clSetUserEventStatus") ||
      !get(releaseEvent, "clReleaseEvent") || !get(releaseContext, "clReleaseContext"))
    return false;
  cl_platform_id platform;
  cl_device_id device;
  cl_int status = CL_SUCCESS;
  if (getPlatformIDs(1, &platform, nullptr) != CL_SUCCESS ||
      getDeviceIDs(platform, CL_DEVICE_TYPE_ALL, 1, &device, nullptr) != CL_SUCCESS)
    return false;
  cl_context context = createContext(nullptr, 1, &device, nullptr, nullptr, &status);
  if (status != CL_SUCCESS) return false;
  cl_event event = createUserEvent(context, &status);
  if (status == CL_SUCCESS && setEventCallback(event, CL_COMPLETE, leakInOpenCLCallback, nullptr) == CL_SUCCESS)
    setUserEventStatus(event, CL_COMPLETE);
  for (int i = 0; i < 1000 && !openclLeaked; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (status == CL_SUCCESS) releaseEvent(event);
  releaseContext(context);
  return openclLeaked;
}

class ProbeApp : public wxApp {
 public:
  bool OnInit() override {
    QUtils::ErrorChain err;
    void* glib = QUtils::loadLibrary("libglib-2.0.so.0", err);
    auto idleAdd = glib ? reinterpret_cast<unsigned (*)(int (*)(void*), void*)>(QUtils::getProcAddress(glib, "g_idle_add"))
                        : nullptr;
    if (!idleAdd) {
      std::fprintf(stderr, "leakprobe: GLib's g_idle_add not found\n");
      return false;
    }
    idleAdd(leakInGLibCallback, nullptr);
    frame = new wxFrame(nullptr, wxID_ANY, "leakprobe");
    timer.SetOwner(frame);
    frame->Bind(wxEVT_TIMER, &ProbeApp::leakInToolkitHandler, this);
    timer.StartOnce(10);
    return true;
  }

  void leakInToolkitHandler(wxTimerEvent&) {
    dropBlocks(3003);
    toolkitLeaked = true;
    finishWhenDone();
  }

  // The timer may fire before the idle callback ran.
  void finishWhenDone() {
    if (glibLeaked) {
      frame->Destroy();
      return;
    }
    CallAfter(&ProbeApp::finishWhenDone);
  }

 private:
  wxFrame* frame = nullptr;
  wxTimer timer;
};

}  // namespace

int main(int argc, char** argv) {
  if (!leakThroughOpenCL()) {
    std::fprintf(stderr, "leakprobe: the OpenCL callback did not run (no device?)\n");
    return 2;
  }
  wxApp::SetInstance(new ProbeApp);
  const int status = wxEntry(argc, argv);
  if (status != 0 || !toolkitLeaked || !glibLeaked) {
    std::fprintf(stderr, "leakprobe: the toolkit did not run the handlers (status %d; no display?)\n", status);
    return 2;
  }
  // Before the leak check at exit, which aborts with the project's options.
  std::printf("leakprobe: done\n");
  std::fflush(stdout);
  return 0;
}
