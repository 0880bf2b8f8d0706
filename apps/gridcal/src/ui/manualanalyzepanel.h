// The drawing surface of the manual analysis: the photo scaled to fit, the traced lines, the two
// mouse tools as pushed event handlers, line removal by the right button and undo/redo. The
// work itself is done by ManualPanelModel and the tool logic; these classes forward and draw.
#pragma once

#include <wx/bitmap.h>
#include <wx/panel.h>

#include "app/manual/edgetools.h"
#include "app/manual/panelmodel.h"
#include "qutils/table.h"

class ManualAnalyzeDlg;
class ManualAnalyzeImagePanel;
class wxDC;

class Tool : public wxEvtHandler {
 public:
  explicit Tool(ManualAnalyzeImagePanel* panel) : panel(panel) {}
  virtual void paint(wxDC&) {}
  virtual void reset() {}
  virtual void activate() {}

  ManualAnalyzeImagePanel* panel;
};

class EdgeSelector : public Tool {
 public:
  explicit EdgeSelector(ManualAnalyzeImagePanel* panel);
  void paint(wxDC& dc) override;
  void reset() override { stroke.reset(); }

  SelectorStroke stroke;

 private:
  void onLeftDown(wxMouseEvent& event);
  void onMotion(wxMouseEvent& event);
  void onLeftUp(wxMouseEvent& event);
  void onLeave(wxMouseEvent& event);
};

class Eraser : public Tool {
 public:
  explicit Eraser(ManualAnalyzeImagePanel* panel);
  void paint(wxDC& dc) override;
  void reset() override { strokes.reset(); }

  EraserStrokes strokes;

 private:
  void onMotion(wxMouseEvent& event);
  void onLeftDown(wxMouseEvent& event);
  void onLeftUp(wxMouseEvent& event);
  void onWheel(wxMouseEvent& event);
  void onChar(wxKeyEvent& event);
  void onLeave(wxMouseEvent& event);
};

class ManualAnalyzeImagePanel : public wxPanel {
 public:
  enum { SELECTOR = 0, ERASER = 1, ID_REMOVE_LINE = 5119 };

  ManualAnalyzeImagePanel(wxWindow* parent, wxWindowID id, const ManualAnalysisRecord& record);
  ~ManualAnalyzeImagePanel() override;

  void setImages(Color8Bit* photo, Color8Bit* gradient);
  // Resets the current tool and makes the tool at the index current and pushed.
  void switchTool(int index);
  Tool* currentTool() const { return current; }
  int currentToolIndex() const { return current == tools[ERASER] ? ERASER : SELECTOR; }
  // Draws everything the panel shows into the device context.
  void render(wxDC& dc);

  bool initialised = false;
  ManualAnalyzeDlg* dialog;
  ManualPanelModel model;
  QUtils::Table<Tool*, 100> tools;

 private:
  void onSize(wxSizeEvent& event);
  void onPaint(wxPaintEvent& event);
  void onRightDown(wxMouseEvent& event);
  void onKeyDown(wxKeyEvent& event);
  void onEnter(wxMouseEvent& event);
  void onEraseBackground(wxEraseEvent&) {}

  // The photo at its working size; the minimum size before there is one.
  wxSize DoGetBestSize() const override;

  Tool* current = nullptr;
  wxBitmap scaledPhoto;  // the photo at the display size, made when that size changes
};
