// The modal dialog of the manual analysis of one calibration entry: the photo worked at most
// 1600 x 1200, its edge-strength image, the panel with the tools, and "Analyze", which fits the
// traced edges and writes the result into the entry.
#pragma once

#include <memory>

#include <wx/dialog.h>

#include "app/manual/analysisrecord.h"
#include "lensengine/calibrationentry.h"
#include "qutils/image/color8bit.h"

class ManualAnalyzeImagePanel;
class wxButton;

class ManualAnalyzeDlg : public wxDialog {
 public:
  enum { ID_ANALYZE = 104, ID_SELECTOR = 105, ID_ERASER = 106 };

  // The record is copied by the panel and left unchanged.
  ManualAnalyzeDlg(wxWindow* parent, CalibrationEntry* entry, const ManualAnalysisRecord& record);
  ~ManualAnalyzeDlg() override;

  // True when the photo was loaded; the dialog is shown only then.
  bool isLoaded() const { return loaded; }
  ManualAnalyzeImagePanel* getPanel() const { return panel; }
  const Color8Bit& getPhoto() const { return photo; }
  const Color8Bit& getGradient() const { return gradient; }

  // Shown the first time, the dialog grows to its content once more: the tool buttons' bold font
  // takes its room only when the dialog is realised.
  bool Show(bool show = true) override;

  void onAnalyze(wxCommandEvent& event);
  // Makes the tool at the index current (0 selector, 1 eraser) and shows its button in bold.
  void selectTool(int index);

 private:
  bool loadPhoto();
  // Room for the photo at its working size, within the display, kept on the display when a
  // position was stored.
  void fitContent();
  void onEraser(wxCommandEvent&) { selectTool(1); }
  void onSelector(wxCommandEvent&) { selectTool(0); }
  void onSize(wxSizeEvent& event);
  void onMove(wxMoveEvent& event);

  CalibrationEntry* entry;
  const char* photoFile;
  Color8Bit photo;
  Color8Bit gradient;
  ManualAnalyzeImagePanel* panel = nullptr;
  wxButton* eraserButton = nullptr;
  wxButton* selectorButton = nullptr;
  bool loaded = false;
  bool fittedShown = false;
  wxPoint storedPosition = wxDefaultPosition;
  std::unique_ptr<float[]> smoothing;
};
