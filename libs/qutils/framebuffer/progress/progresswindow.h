// The progress window of DefaultProgress: a 400 x 80 window titled "Progress" with a bar, its
// percentage and the task description, repainted at once on request and otherwise by a 120 ms
// timer checked at each pump when the bar end has moved.
#pragma once

#include <cstdint>

namespace QUtils {

namespace platform {
struct WindowConnection;
struct NativeWindow;
}  // namespace platform

// Fixed stand-ins for the system colours, as 0xRRGGBB.
constexpr uint32_t kButtonFaceColour = 0xF0F0F0;
constexpr uint32_t kActiveCaptionColour = 0x99B4D1;
constexpr uint32_t kWindowColour = 0xFFFFFF;
constexpr uint32_t kTextColour = 0x000000;

constexpr int kProgressWindowWidth = 400;
constexpr int kProgressWindowHeight = 80;
constexpr uint32_t kProgressTimerMs = 120;

// Bar geometry for a client area whose right and bottom are right and bottom: x from 10 to
// right - 10, y from bottom - 30 to bottom - 10.
struct ProgressBarRect {
  int left, top, right, bottom;
};
ProgressBarRect progressBarRect(int right, int bottom);

// The fraction min(current, total) / total, 0 for a total of 0, kept within 0 to 1.
double progressFraction(int current, int total);
// floor((right - 20) x fraction) + 10.
int progressBarEnd(int current, int total, int right);
// The fraction as "%.1f%%".
void progressPercentText(int current, int total, char* buffer, int size);
// x of the percentage: just right of the bar end, or moved left so that it ends before right - 10.
int progressTextX(int barEnd, int textWidth, int right);
// True once now has reached the deadline, with wrap-around of the 32-bit tick count.
bool tickReached(uint32_t now, uint32_t deadline);

class ProgressWindow {
public:
  // Opens the display and makes the hidden window; null when either fails. The counts and the
  // description are read from the sink's fields at each paint.
  static ProgressWindow* create(const int32_t* current, const int32_t* total, const char* description);
  // Destroys the window and closes the display.
  ~ProgressWindow();
  ProgressWindow(const ProgressWindow&) = delete;
  ProgressWindow& operator=(const ProgressWindow&) = delete;

  void show(bool visible);
  void setTitle(const char* text);
  // Paints at once.
  void repaint();
  // Handles the queued events and the timer.
  void pump();

private:
  ProgressWindow() = default;
  void paint();

  platform::WindowConnection* connection = nullptr;
  platform::NativeWindow* native = nullptr;
  const int32_t* current = nullptr;
  const int32_t* total = nullptr;
  const char* description = nullptr;
  int paintedBarEnd = 0;
  uint32_t timerDeadline = 0;
};

}  // namespace QUtils
