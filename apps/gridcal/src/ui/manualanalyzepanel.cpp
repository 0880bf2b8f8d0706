/*
 * Draws the photo with its traced lines and turns mouse and keyboard input into calls on the
 * panel's model. Exactly one tool, the one in current, is pushed as an event handler, so it sees
 * each event before the panel does; what it skips goes on to the panel's own handlers. Both tools
 * work on the same panel->model and ask for a repaint after changing something visible. A repaint
 * runs through render, which paints photo, lines and finally the current tool's own marks.
 */
#include "ui/manualanalyzepanel.h"

#include <cmath>

#include <wx/dcbuffer.h>
#include <wx/image.h>
#include <wx/menu.h>

#include "ui/manualanalyzedlg.h"
#include "ui/prompter.h"

namespace {

Point2f at(const wxMouseEvent& e) { return {float(e.GetX()), float(e.GetY())}; }

}  // namespace

// The handlers are bound to the tool itself, not to the panel, so they run only while the tool is
// pushed.
EdgeSelector::EdgeSelector(ManualAnalyzeImagePanel* p) : Tool(p) {
  Bind(wxEVT_LEFT_DOWN, &EdgeSelector::onLeftDown, this);
  Bind(wxEVT_MOTION, &EdgeSelector::onMotion, this);
  Bind(wxEVT_LEFT_UP, &EdgeSelector::onLeftUp, this);
  Bind(wxEVT_LEAVE_WINDOW, &EdgeSelector::onLeave, this);
}

// A negative coordinate stands for "no point". The rubber band needs both ends, so it vanishes
// while the pointer is outside, where onLeave has set current to (-1, -1).
void EdgeSelector::paint(wxDC& dc) {
  if (!(stroke.start.x > 0.0f && stroke.current.x > 0.0f)) return;
  dc.SetPen(wxPen(*wxBLACK, 1));
  dc.SetBrush(*wxWHITE_BRUSH);
  const int sx = int(stroke.start.x), sy = int(stroke.start.y);
  const int cx = int(stroke.current.x), cy = int(stroke.current.y);
  dc.DrawCircle(sx, sy, 10);
  dc.DrawLine(sx, sy, cx, cy);
  dc.DrawCircle(cx, cy, 10);
}

void EdgeSelector::onLeftDown(wxMouseEvent& event) {
  if (stroke.press(panel->model, at(event))) panel->Refresh();
  event.Skip();
}

// The position is followed without a button too, but only a drag changes the picture, so plain
// movement costs no repaint.
void EdgeSelector::onMotion(wxMouseEvent& event) {
  stroke.current = at(event);
  if (event.LeftIsDown()) panel->Refresh();
  event.Skip();
}

// A negative start means there is no stroke to finish, as when the button was pressed elsewhere
// and let go here.
void EdgeSelector::onLeftUp(wxMouseEvent& event) {
  if (stroke.start.x < 0.0f) return;
  stroke.release(panel->model, at(event));
  panel->Refresh();
}

// Only the moving end is cleared. The start stays, so a drag that comes back into the panel goes
// on from where it began.
void EdgeSelector::onLeave(wxMouseEvent& event) {
  stroke.current = {-1.0f, -1.0f};
  panel->Refresh();
  event.Skip();
}

Eraser::Eraser(ManualAnalyzeImagePanel* p) : Tool(p) {
  Bind(wxEVT_MOTION, &Eraser::onMotion, this);
  Bind(wxEVT_LEFT_DOWN, &Eraser::onLeftDown, this);
  Bind(wxEVT_LEFT_UP, &Eraser::onLeftUp, this);
  Bind(wxEVT_MOUSEWHEEL, &Eraser::onWheel, this);
  Bind(wxEVT_CHAR, &Eraser::onChar, this);
  Bind(wxEVT_LEAVE_WINDOW, &Eraser::onLeave, this);
}

// Unlike the selector's test, this one accepts 0, so the circle is still drawn at the panel's left
// and top edges.
void Eraser::paint(wxDC& dc) {
  if (!(strokes.position.x >= 0.0f && strokes.position.y >= 0.0f)) return;
  dc.SetPen(wxPen(wxColour(178, 119, 0), 1));
  dc.SetBrush(wxBrush(wxColour(254, 234, 191)));
  dc.DrawCircle(int(strokes.position.x), int(strokes.position.y), int(strokes.radius));
}

// The circle follows the pointer, so each movement repaints, with or without the button.
void Eraser::onMotion(wxMouseEvent& event) {
  strokes.motion(panel->model, at(event), event.LeftIsDown());
  panel->Refresh();
  event.Skip();
}

void Eraser::onLeftDown(wxMouseEvent& event) {
  strokes.press(panel->model, at(event));
  panel->Refresh();
}

void Eraser::onLeftUp(wxMouseEvent&) { strokes.release(panel->model); }

void Eraser::onWheel(wxMouseEvent& event) {
  strokes.wheel(event.GetWheelRotation());
  panel->Refresh();
}

// The toolkit sends a character event only if the key-down event was skipped, so keys that
// ManualAnalyzeImagePanel::onKeyDown handles itself do not arrive here.
void Eraser::onChar(wxKeyEvent& event) {
  if (strokes.key(event.GetUnicodeKey())) panel->Refresh();
  event.Skip();
}

// The whole stroke state is reset here, whereas the selector keeps its start when the pointer
// leaves.
void Eraser::onLeave(wxMouseEvent&) {
  strokes.reset();
  panel->Refresh();
}

// The dialog pointer is null when the parent is some other kind of window. The panel owns both
// tools; the event handler stack only borrows the current one.
ManualAnalyzeImagePanel::ManualAnalyzeImagePanel(wxWindow* parent, wxWindowID id, const ManualAnalysisRecord& record)
    : wxPanel(parent, id, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER, wxT("panel")),
      dialog(dynamic_cast<ManualAnalyzeDlg*>(parent)),
      model(record) {
  SetBackgroundStyle(wxBG_STYLE_PAINT);
  tools.setCount(2);
  tools[SELECTOR] = new EdgeSelector(this);
  tools[ERASER] = new Eraser(this);
  current = tools[SELECTOR];
  PushEventHandler(current);
  Bind(wxEVT_SIZE, &ManualAnalyzeImagePanel::onSize, this);
  Bind(wxEVT_PAINT, &ManualAnalyzeImagePanel::onPaint, this);
  Bind(wxEVT_ERASE_BACKGROUND, &ManualAnalyzeImagePanel::onEraseBackground, this);
  Bind(wxEVT_RIGHT_DOWN, &ManualAnalyzeImagePanel::onRightDown, this);
  Bind(wxEVT_KEY_DOWN, &ManualAnalyzeImagePanel::onKeyDown, this);
  Bind(wxEVT_ENTER_WINDOW, &ManualAnalyzeImagePanel::onEnter, this);
}

// The toolkit requires pushed handlers to be gone before the window is destroyed, so the pop comes
// first. Its false leaves the deletion to the loop, which would otherwise free the current tool
// twice.
ManualAnalyzeImagePanel::~ManualAnalyzeImagePanel() {
  PopEventHandler(false);
  for (int i = 0; i < tools.count; ++i) delete tools[i];
  tools.setCount(0);
}

void ManualAnalyzeImagePanel::setImages(Color8Bit* photo, Color8Bit* gradient) {
  model.setImages(photo, gradient);
  // render compares only sizes, so a new photo with the same display size would go unnoticed; an
  // invalid bitmap forces a new scaling.
  scaledPhoto = wxBitmap();
  // The toolkit caches the best size, which DoGetBestSize may now answer differently.
  InvalidateBestSize();
}

wxSize ManualAnalyzeImagePanel::DoGetBestSize() const {
  const ManualAnalysisRecord& r = model.record;
  if (r.width <= 0.0f || r.height <= 0.0f) return GetMinSize();
  return wxSize(int(r.width), int(r.height));
}

// Any index other than ERASER selects the selector. Choosing the tool that is already current
// still resets and activates it, but leaves the handler stack alone.
void ManualAnalyzeImagePanel::switchTool(int index) {
  Tool* next = tools[index == ERASER ? ERASER : SELECTOR];
  current->reset();
  if (next != current) {
    // With false the old tool survives the pop, since the table still holds it for the next
    // switch.
    PopEventHandler(false);
    current = next;
    PushEventHandler(current);
  }
  current->activate();
  Refresh();
}

void ManualAnalyzeImagePanel::onSize(wxSizeEvent& event) {
  // Size events that come before the flag is set must not fit the model.
  if (initialised) {
    const wxSize size = GetClientSize();
    model.fitInto(size.GetWidth(), size.GetHeight());
    Refresh();
  }
  event.Skip();
}

void ManualAnalyzeImagePanel::render(wxDC& dc) {
  dc.SetBackground(wxBrush(GetBackgroundColour()));
  // Background erasing is switched off, so the area around the photo has to be cleared here.
  dc.Clear();
  const ManualAnalysisRecord& r = model.record;
  const int dw = int(model.displayWidth), dh = int(model.displayHeight);
  if (r.photo && r.photo->data && r.photo->width > 0 && r.photo->height > 0 && dw > 0 && dh > 0) {
    // Scaling is kept out of ordinary repaints because the tools repaint on mouse movement.
    if (!scaledPhoto.IsOk() || scaledPhoto.GetWidth() != dw || scaledPhoto.GetHeight() != dh) {
      // The final true marks the pixels as borrowed, so the image does not free the photo's data.
      wxImage image(r.photo->width, r.photo->height, r.photo->data, true);
      scaledPhoto = wxBitmap(image.Scale(dw, dh, wxIMAGE_QUALITY_NORMAL));
    }
    dc.DrawBitmap(scaledPhoto, int(model.offsetX), int(model.offsetY));
  }
  for (int i = 0; i < r.lines.count; ++i) {
    const TracedLine& line = r.lines[i];
    if (!line.valid) continue;
    dc.SetPen(wxPen(i == r.selectedLine ? wxColour(0, 255, 255) : wxColour(0, 255, 0), 1, wxPENSTYLE_SOLID));
    dc.SetBrush(*wxTRANSPARENT_BRUSH);
    const Point2f s = model.toPanel(line.start), e = model.toPanel(line.end);
    // The square is centred on the end point: an end at (100, 50) gives a box from (90, 40) to
    // (110, 60).
    dc.DrawRectangle(int(s.x) - 10, int(s.y) - 10, 20, 20);
    dc.DrawRectangle(int(e.x) - 10, int(e.y) - 10, 20, 20);
    if (s.x > 0.0f && e.x > 0.0f) dc.DrawLine(int(s.x), int(s.y), int(e.x), int(e.y));
    const wxColour red(255, 0, 0);
    dc.SetPen(wxPen(red, 1));
    // The red bar reaches scanWidth to both sides of the end along the normal. With end (200,
    // 100), normal (0, 1) and width 15 it runs from (200, 115) to (200, 85), before the mapping to
    // the panel.
    const Point2f a = model.toPanel({line.end.x + line.scanWidth * line.normal.x, line.end.y + line.scanWidth * line.normal.y});
    const Point2f b = model.toPanel({line.end.x - line.scanWidth * line.normal.x, line.end.y - line.scanWidth * line.normal.y});
    dc.DrawLine(int(a.x), int(a.y), int(b.x), int(b.y));
    dc.SetBrush(wxBrush(red));
    for (int k = 0; k < line.tracedPoints.count; ++k) {
      // A point without a flag counts as set: with five points and three flags, points 3 and 4 are
      // always drawn.
      if (k < line.pointFlags.count && !line.pointFlags[k]) continue;
      const Point2f p = model.toPanel(line.tracedPoints[k]);
      dc.DrawCircle(int(std::lround(p.x)), int(std::lround(p.y)), 3);
    }
  }
  if (current) current->paint(dc);
}

void ManualAnalyzeImagePanel::onPaint(wxPaintEvent&) {
  wxBufferedPaintDC dc(this);
  render(dc);
}

void ManualAnalyzeImagePanel::onRightDown(wxMouseEvent& event) {
  if (!model.selectLineAt(at(event))) return;
  // Repainted before the menu opens, so the line about to be removed is already highlighted.
  Refresh();
  wxMenu menu;
  menu.Append(ID_REMOVE_LINE, wxT("Remove Line"));
  menu.AppendSeparator();
  menu.Append(wxID_ANY, wxT("Cancel"));
  const int chosen = prompter().popupMenu(*this, menu, event.GetPosition());
  if (chosen == ID_REMOVE_LINE) model.removeSelectedLine();
  Refresh();
}

// The modifiers must match exactly, so Ctrl+Shift+Z is not an undo. Unhandled keys are skipped and
// return without a repaint.
void ManualAnalyzeImagePanel::onKeyDown(wxKeyEvent& event) {
  const int code = event.GetKeyCode();
  if (code == 'E' && !event.HasAnyModifiers()) {
    switchTool(ERASER);
  } else if (code == 'S' && !event.HasAnyModifiers()) {
    switchTool(SELECTOR);
  } else if (code == 'Z' && event.GetModifiers() == wxMOD_CONTROL) {
    model.undo();
  } else if (code == 'Y' && event.GetModifiers() == wxMOD_CONTROL) {
    model.redo();
  } else {
    event.Skip();
    return;
  }
  Refresh();
}

// Taking the focus on entry lets the shortcuts work without a click first.
void ManualAnalyzeImagePanel::onEnter(wxMouseEvent& event) {
  SetFocus();
  event.Skip();
}
