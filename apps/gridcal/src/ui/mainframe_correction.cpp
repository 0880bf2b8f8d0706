// The main frame's correction and distortion-map commands.
#include "ui/mainframe.h"

#include <memory>

#include <wx/app.h>
#include <wx/menu.h>
#include <wx/progdlg.h>

#include "app/batch/distortionmap.h"
#include "lensengine/imagedistorter.h"
#include "qutils/image/fpimage.h"
#include "qutils/imagestatus.h"
#include "ui/distortionmapui.h"
#include "ui/distortundistortdlg.h"
#include "ui/errordialog.h"
#include "ui/prompter.h"
#include "ui/viewerdialog.h"

namespace {

// The chain writes its messages into a fixed buffer whose size goes along with it; the bytes are
// then decoded as UTF-8.
wxString chainText(const QUtils::ErrorChain& error) {
  char text[1024];
  error.getErrorMessages(text, sizeof text);
  return wxString::FromUTF8(text);
}

}  // namespace

// Starts out empty. onTestCorrection tests it before the call, because calling an empty
// std::function throws std::bad_function_call.
std::function<QUtils::ErrorChain(const FPImage&, const DistortSettings&, FPImage&)> MainFrame::correctionDistorter;

// Works on one analysed entry: loads its photo, corrects it with a profile holding that entry
// alone, then shows the corrected and the original image together.
void MainFrame::onTestCorrection(wxCommandEvent&) {
  // Progress of the correction. Cancel only stops the updates: the distorter is never asked to stop.
  class ShowProgress : public ImageProgressCallback {
   public:
    // The zero update and the yield let the window paint before the photo is loaded, which blocks
    // the event loop.
    explicit ShowProgress(MainFrame* frame) : frame(frame) {
      dialog = prompter().progress(wxT("Correcting distortion..."), wxT("Correcting distortion..."), 1000, frame,
                                   wxPD_CAN_ABORT | wxPD_AUTO_HIDE | wxPD_SMOOTH);
      dialog->update(0, wxString());
      if (wxTheApp) wxTheApp->Yield(true);
    }
    void progress(float fraction) override {
      if (cancelled) return;
      // The window counts to 1000, so a fraction of 0.25 becomes 250. The first false result sets
      // the flag, and later calls then return at once.
      if (!dialog->update(static_cast<int>(fraction * 1000), wxString())) cancelled = true;
      // With true, a nested call returns quietly when a yield is already running instead of
      // raising an assertion.
      if (wxTheApp) wxTheApp->Yield(true);
    }
    bool wasCancelled() const { return cancelled; }
    // Destroys the window early so that a message box or the viewer does not share the screen with
    // it. No progress call may follow, since update would go through a null pointer.
    void close() { dialog.reset(); }

   private:
    std::unique_ptr<ProgressWindow> dialog;
    MainFrame* frame;
    bool cancelled = false;
  };

  const std::vector<int> rows = getSelectedRows();
  if (rows.size() > 1) {
    prompter().messageBox(wxT("You can only test the correction on a single image"), wxT("Error"),
                          wxOK | wxICON_ERROR, this);
    return;
  }
  // Without a selection the first row is taken. In an empty profile that gives row 0 with a count
  // of 0, which the range test below rejects before the entry is read.
  const int row = rows.empty() ? 0 : rows.front();
  if (row < 0 || row >= doc.count() || !(doc.profile[row].flags & CalibrationEntry::FLAG_ANALYSED)) {
    prompter().messageBox(wxT("Internal error"), wxT("Error"), wxOK | wxICON_ERROR, this);
    return;
  }
  // A copy, because the yields in the progress window let other events run while this method is
  // still working with the entry.
  const CalibrationEntry entry = doc.profile[row];
  ShowProgress progress(this);

  QUtils::ErrorChain error;
  std::unique_ptr<FPImage> photo = loadPhotoFile(entry.photoFile, error);
  if (!photo) {
    progress.close();
    // A photo that cannot be opened gets its own plain message; other load errors show the text of
    // the chain.
    if (error.getErrorCode(0) == QUtils::ImgCannotOpenFile)
      prompter().messageBox(wxT("Cannot test distortion, because the calibration file is no longer available"),
                            wxT("Information"), wxOK | wxICON_INFORMATION, this);
    else
      prompter().messageBox(chainText(error), wxT("Error"), wxOK | wxICON_ERROR, this);
    return;
  }

  DistortionProfile single;
  single.setCount(1);
  single[0] = entry;
  // The settings carry a pointer to the progress object, so that object must outlive the distorter
  // call. Being declared earlier, it is also destroyed later.
  const DistortSettings settings(single, 1, 1, 0.0f, &progress);
  FPImage corrected;
  error = correctionDistorter ? correctionDistorter(*photo, settings, corrected)
                              : distortImage(*photo, settings, corrected);
  progress.close();
  if (error.isError() && !progress.wasCancelled()) {
    prompter().messageBox(chainText(error), wxT("Error"), wxOK | wxICON_ERROR, this);
    return;
  }
  showLargeViewer(this, wxT("Calibration image [corrected]"), wxT("Calibration image [original]"), corrected, *photo);
}

void MainFrame::onCorrectImages(wxCommandEvent&) {
  const std::vector<int> rows = getSelectedRows();
  // An empty selection means the whole profile: the flag is then false and every entry is checked.
  // The dialog below gets the same, possibly empty, row list.
  const wxString problems = checkProfile(!rows.empty());
  if (!problems.empty()) {
    wxString question = rows.empty() ? wxString() : wxString(wxT("In the selected subset of the profile:\n\n"));
    question += problems + wxT("\nDo you still want to proceed?");
    // Closing the box counts as a refusal, since anything but Yes ends the command.
    if (prompter().messageBox(question, wxT("Warning: problems with profile"), wxYES_NO | wxICON_QUESTION, this) !=
        wxYES)
      return;
  }
  showDistortUndistortDlg(this, doc.profile, rows, [this](wxWindow* parent, const wxString& text, const char* prefix,
                                                          bool single) {
    return chooseImageFiles(parent, text, prefix, single);
  });
}

void MainFrame::onGridContextMenu(wxGridEvent& event) {
  const int row = event.GetRow();
  if (row < 0 || row >= doc.count()) return;
  wxMenu menu(wxString::FromUTF8(doc.profile[row].photoFile));
  menu.Append(ID_POPUP_GENERATE_MAP, wxT("Generate Distortion Map (EXR 32bits NoCompression)"));
  menu.Append(ID_POPUP_PREVIEW_MAP, wxT("Preview Distortion Map"));
  // The row number itself is stored in the pointer, so row 3 becomes the pointer value 3 and
  // nothing has to be freed. onPopupCommand reverses the cast.
  menu.SetClientData(reinterpret_cast<void*>(static_cast<intptr_t>(row)));
  // Bound to the menu because 110 and 111 are also ID_DETECTION_DETAILS and ID_ERROR_THRESHOLDS in
  // the menu bar.
  menu.Bind(wxEVT_MENU, &MainFrame::onPopupCommand, this);
  // The mouse position is in screen coordinates and is converted to the frame's client area.
  const int chosen = prompter().popupMenu(*this, menu, ScreenToClient(wxGetMousePosition()));
  if (chosen == ID_POPUP_GENERATE_MAP || chosen == ID_POPUP_PREVIEW_MAP) {
    // The choice goes to the pop-up's own handler, never to the frame's table (same ids).
    wxCommandEvent command(wxEVT_MENU, chosen);
    // onPopupCommand finds the menu, and through it the row, from the event object; without this
    // line it would return without doing anything.
    command.SetEventObject(&menu);
    menu.ProcessEvent(command);
  }
}

void MainFrame::onPopupCommand(wxCommandEvent& event) {
  auto* menu = dynamic_cast<wxMenu*>(event.GetEventObject());
  if (!menu) return;
  const int row = static_cast<int>(reinterpret_cast<intptr_t>(menu->GetClientData()));
  // The row is checked again here because onGenerateDistortionMap indexes the profile without a
  // test of its own.
  if (row < 0 || row >= doc.count()) return;
  if (event.GetId() == ID_POPUP_GENERATE_MAP)
    onGenerateDistortionMap(row);
  else if (event.GetId() == ID_POPUP_PREVIEW_MAP)
    DistortUndistortDlg::previewDistortionMap(this, wxString::FromUTF8(doc.profile[row].photoFile), doc.profile);
}

void MainFrame::onGenerateDistortionMap(int row) {
  const CalibrationEntry& entry = doc.profile[row];
  // An analysed entry skips the question through the short circuit; for others, any answer but Yes
  // stops the command.
  if (!(entry.flags & CalibrationEntry::FLAG_ANALYSED) &&
      prompter().messageBox(wxT("The selected file is not yet analyzed.\n Are you sure you want to continue ?"),
                            wxT("File not analyzed"), wxYES_NO | wxICON_ERROR, this) != wxYES)
    return;
  const wxString photo = wxString::FromUTF8(entry.photoFile);
  const QUtils::ErrorChain error = generateDistortionMap(this, photo, doc.profile);
  if (!error.isError()) return;
  // The error dialog takes parallel lists, so the photo and its message go in at the same index.
  wxArrayString files, errors;
  files.Add(photo);
  errors.Add(wxString::FromUTF8(QUtils::errorToString(error).ptr()));
  showErrorDialog(this, files, errors, wxT("Errors encountered during processing:"));
}
