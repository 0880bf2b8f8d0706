// The progress window of DefaultProgress.
#include "framebuffer/progress/progresswindow.h"

#include <algorithm>
#include <cmath>

#include "core/platform/tickcount.h"
#include "core/platform/window.h"
#include "qutils/timetext.h"

namespace QUtils {

// With the initial 400 x 80 window this gives x from 10 to 390 and y from 50 to 70.
ProgressBarRect progressBarRect(int right, int bottom) { return {10, bottom - 30, right - 10, bottom - 10}; }

// The total is tested first because it is the divisor. A count above the total is capped before
// dividing, so 150 of 100 gives 1, and a negative count such as -20 of 100 gives -0.2, which the
// clamp raises to 0.
double progressFraction(int current, int total) {
  if (total == 0) return 0.0;
  const double f = static_cast<double>(std::min(current, total)) / static_cast<double>(total);
  return std::clamp(f, 0.0, 1.0);
}

// For 1 of 3 at right 400, 380 x 0.333 is 126.67, floored to 126, and the left margin makes it
// 136.
int progressBarEnd(int current, int total, int right) {
  return static_cast<int>(std::floor((right - 20) * progressFraction(current, total))) + 10;
}

void progressPercentText(int current, int total, char* buffer, int size) {
  safeSnprintf(buffer, size, "%.1f%%", progressFraction(current, total) * 100.0);
}

// At right 400 a 30 pixel text after bar end 380 would run from 382 to 412, so it is moved to 360
// and ends at 390.
int progressTextX(int barEnd, int textWidth, int right) {
  const int x = barEnd + 2;
  return x + textWidth >= right - 10 ? right - 10 - textWidth : x;
}

// The subtraction wraps modulo 2^32 and the sign of the result tells which tick is later: now 5
// against deadline 0xFFFFFFF0 gives 21, so it is reached. This holds only while the two are less
// than 2^31 ms apart.
bool tickReached(uint32_t now, uint32_t deadline) { return static_cast<int32_t>(now - deadline) >= 0; }

namespace {
uint32_t tickNow() { return static_cast<uint32_t>(platform::tickCountMs()); }
}  // namespace

ProgressWindow* ProgressWindow::create(const int32_t* current, const int32_t* total, const char* description) {
  platform::WindowConnection* connection = platform::openWindowConnection();
  if (connection == nullptr) return nullptr;
  platform::NativeWindow* native =
      platform::createNativeWindow(connection, "Progress", kProgressWindowWidth, kProgressWindowHeight);
  if (native == nullptr) {
    // No ProgressWindow exists yet to own the connection, so it has to be closed here.
    platform::closeWindowConnection(connection);
    return nullptr;
  }
  auto* window = new ProgressWindow;
  window->connection = connection;
  window->native = native;
  // Only the pointers are kept, so the counts and the description must outlive the window.
  window->current = current;
  window->total = total;
  window->description = description;
  window->timerDeadline = tickNow() + kProgressTimerMs;
  return window;
}

ProgressWindow::~ProgressWindow() {
  // The window was created on the connection, so it goes first.
  platform::destroyNativeWindow(native);
  platform::closeWindowConnection(connection);
}

void ProgressWindow::show(bool visible) { platform::showNativeWindow(native, visible); }

void ProgressWindow::setTitle(const char* text) { platform::setNativeWindowTitle(native, text); }

void ProgressWindow::repaint() { paint(); }

void ProgressWindow::pump() {
  for (;;) {
    const platform::WindowEvent event = platform::takeNativeWindowEvent(native);
    if (event == platform::WindowEvent::none) break;
    if (event == platform::WindowEvent::expose) paint();
  }
  const uint32_t now = tickNow();
  if (tickReached(now, timerDeadline)) {
    // Counting from now rather than from the old deadline means a late pump causes one check, not
    // a series to catch up.
    timerDeadline = now + kProgressTimerMs;
    int right = 0, bottom = 0;
    platform::nativeWindowSize(native, right, bottom);
    // Compares pixels, not counts: at right 400, 20 and 21 of 1000 both end at 17, so moving
    // between them does not repaint.
    if (progressBarEnd(*current, *total, right) != paintedBarEnd) paint();
  }
  platform::flushNativeWindow(native);
}

void ProgressWindow::paint() {
  int right = 0, bottom = 0;
  platform::nativeWindowSize(native, right, bottom);
  const ProgressBarRect bar = progressBarRect(right, bottom);
  const int barEnd = progressBarEnd(*current, *total, right);

  platform::fillNativeRect(native, 0, 0, right, bottom, kButtonFaceColour);
  // Both fills meet at barEnd, so together they cover the bar without a gap.
  platform::fillNativeRect(native, bar.left, bar.top, barEnd, bar.bottom, kActiveCaptionColour);
  platform::fillNativeRect(native, barEnd, bar.top, bar.right, bar.bottom, kWindowColour);
  paintedBarEnd = barEnd;

  char percent[32];
  progressPercentText(*current, *total, percent, sizeof percent);
  const platform::TextExtent extent = platform::measureNativeText(native, percent);
  const int textHeight = extent.ascent + extent.descent;
  const int textY = (bar.top + bar.bottom - textHeight) / 2;
  // The text is drawn from its baseline, hence the ascent added to the top of the centred text.
  platform::drawNativeText(native, progressTextX(barEnd, extent.width, right), textY + extent.ascent, percent,
                           kTextColour);

  // Centred on the bar, its cell's bottom 5 pixels above the bar.
  const platform::TextExtent caption = platform::measureNativeText(native, description);
  platform::drawNativeText(native, (bar.left + bar.right) / 2 - caption.width / 2, bar.top - 5 - caption.descent,
                           description, kTextColour);
  platform::flushNativeWindow(native);
}

}  // namespace QUtils
