// The main frame's analysis launch and parameter editing commands.
#include "ui/mainframe.h"

#include "ui/analysiscommands.h"

namespace {

// The frame as the analysis commands see it.
class FrameHost : public AnalysisHost {
 public:
  explicit FrameHost(MainFrame& frame) : frame(frame) {}
  ProfileDocument& document() override { return frame.doc; }
  wxWindow* window() override { return &frame; }
  std::vector<int> selectedRows() override { return frame.getSelectedRows(); }
  // The null pointer tells the frame that no optical-only result is wanted here; the row number
  // and the modified mark go through unchanged.
  void refreshGridRow(int row, bool markModified) override { frame.refreshGridRow(row, nullptr, markModified); }
  void refreshSelectionState() override { frame.refreshSelectionState(); }
  bool detectionDetailsShown() override { return frame.detectionDetails(); }

 private:
  // Held by reference, not owned. Each host is a local of one handler and is destroyed when that
  // handler returns, so nothing may keep a pointer to it beyond the command call.
  MainFrame& frame;
};

}  // namespace

void MainFrame::onAnalyze(wxCommandEvent&) {
  FrameHost host(*this);
  analyzeCommand(host);
}

void MainFrame::onAnalyzeManually(wxCommandEvent&) {
  FrameHost host(*this);
  analyzeManuallyCommand(host);
}

void MainFrame::onEditParams(wxCommandEvent&) {
  FrameHost host(*this);
  editParamsCommand(host);
}

// The event is not skipped, so wxWidgets looks for no further handler after this one.
void MainFrame::onGridEdit(wxGridEvent& event) {
  FrameHost host(*this);
  gridEditCommand(host, event.GetRow(), event.GetCol());
}
