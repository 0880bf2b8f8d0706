/*
 * Lets the user pick photos and options and runs the batch over them. The constructor loads the
 * shared BatchSettings and showSettings copies them into the controls of both pages; readSettings
 * takes the opposite way and stores them. Process reads the controls, settles the output folder
 * and the photos without Exif data, then hands a BatchRun to a BossThread, with a timer beside it.
 * The dialog stays disabled until batchFinishedEvent brings reportResult, which shows the outcome
 * and frees both. A non-null boss means that a run exists.
 */
#include "ui/distortundistortdlg.h"

#include <memory>

#include <wx/app.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/combobox.h>
#include <wx/listbox.h>
#include <wx/notebook.h>
#include <wx/progdlg.h>
#include <wx/radiobut.h>
#include <wx/sizer.h>
#include <wx/slider.h>
#include <wx/spinctrl.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "app/batch/batchrun.h"
#include "app/batch/distortionmap.h"
#include "lensengine/imagedistorter.h"
#include "persist/persistent.h"
#include "qutils/fileops.h"
#include "qutils/image/fpimage.h"
#include "ui/bossthread.h"
#include "ui/distortionmapui.h"
#include "ui/errordialog.h"
#include "ui/handleexifdlg.h"
#include "ui/notice.h"
#include "ui/prompter.h"
#include "ui/viewerdialog.h"

namespace {

wxString fromUtf8(const std::string& text) { return wxString::FromUTF8(text.c_str()); }

// The selection when it names an item, else the first item.
void selectIn(wxComboBox* box, int index) {
  // The cast keeps the comparison signed, so that an index of -1, as showSettings computes from a
  // stored bit depth of 0, falls back to the first item.
  box->SetSelection(index >= 0 && index < static_cast<int>(box->GetCount()) ? index : 0);
}

// The first item serves as the initial value, so a combo with items starts with a valid choice; an
// empty list gives an empty text.
wxComboBox* readOnlyCombo(wxWindow* parent, const wxArrayString& items) {
  return new wxComboBox(parent, wxID_ANY, items.IsEmpty() ? wxString() : items[0], wxDefaultPosition, wxDefaultSize,
                        items, wxCB_READONLY);
}

wxArrayString itemsOf(std::initializer_list<const wxChar*> texts) {
  wxArrayString items;
  for (const wxChar* t : texts) items.Add(t);
  return items;
}

// "label" control "after" in one row.
wxSizer* labelled(wxWindow* parent, const wxString& label, wxWindow* control, const wxString& after = wxString()) {
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  row->Add(new wxStaticText(parent, wxID_ANY, label), 0, wxALIGN_CENTER_VERTICAL);
  row->Add(control, 0, wxALIGN_CENTER_VERTICAL);
  if (!after.empty()) row->Add(new wxStaticText(parent, wxID_ANY, after), 0, wxALIGN_CENTER_VERTICAL);
  return row;
}

}  // namespace

// General page.

wxBEGIN_EVENT_TABLE(GeneralTab, wxPanel)
  EVT_LISTBOX(GeneralTab::ID_LIST, GeneralTab::onSelection)
  EVT_BUTTON(GeneralTab::ID_ADD_FILES, GeneralTab::onAddFiles)
  EVT_BUTTON(GeneralTab::ID_ADD_DIRECTORY, GeneralTab::onAddDirectory)
  EVT_BUTTON(GeneralTab::ID_REMOVE, GeneralTab::onRemove)
  EVT_TEXT(GeneralTab::ID_OUTPUT, GeneralTab::onText)
  EVT_BUTTON(GeneralTab::ID_BROWSE, GeneralTab::onBrowseOutput)
  EVT_RADIOBUTTON(GeneralTab::ID_DIRECTION, GeneralTab::onDirection)
wxEND_EVENT_TABLE()

GeneralTab::GeneralTab(DistortUndistortDlg* dialog) : wxPanel(dialog->notebook), dialog(dialog) {
  // The panel is a child of dialog->notebook, so the notebook must exist before this page is
  // built. The sizers only arrange the controls; the window hierarchy owns them.
  auto* top = new wxBoxSizer(wxVERTICAL);
  top->Add(new wxStaticText(this, wxID_ANY, wxT("Images to process:")), 0, wxALL, 4);
  auto* listRow = new wxBoxSizer(wxHORIZONTAL);
  list = new wxListBox(this, ID_LIST, wxDefaultPosition, wxSize(300, 200), 0, nullptr, wxLB_EXTENDED);
  listRow->Add(list, 1, wxEXPAND);
  auto* listButtons = new wxBoxSizer(wxVERTICAL);
  listButtons->Add(new wxButton(this, ID_ADD_FILES, wxT("Add &files...")), 0, wxEXPAND | wxBOTTOM, 4);
  listButtons->Add(new wxButton(this, ID_ADD_DIRECTORY, wxT("Add &directory...")), 0, wxEXPAND | wxBOTTOM, 4);
  removeButton = new wxButton(this, ID_REMOVE, wxT("&Remove"));
  // Nothing is selected yet; onSelection enables the button once at least one row is.
  removeButton->Disable();
  listButtons->Add(removeButton, 0, wxEXPAND);
  listRow->Add(listButtons, 0, wxLEFT, 4);
  top->Add(listRow, 1, wxALL | wxEXPAND, 4);

  top->Add(new wxStaticText(this, wxID_ANY, wxT("Output directory:")), 0, wxALL, 4);
  auto* outRow = new wxBoxSizer(wxHORIZONTAL);
  outputDir = new wxTextCtrl(this, ID_OUTPUT);
  outRow->Add(outputDir, 1, wxEXPAND);
  outRow->Add(new wxButton(this, ID_BROWSE, wxT("&Browse...")), 0, wxLEFT, 4);
  top->Add(outRow, 0, wxALL | wxEXPAND, 4);

  auto* directionRow = new wxBoxSizer(wxHORIZONTAL);
  directionRow->Add(new wxStaticText(this, wxID_ANY, wxT("Direction: ")), 0, wxALIGN_CENTER_VERTICAL);
  // wxRB_GROUP starts the group that the next button joins, which makes the two exclusive. Both
  // share ID_DIRECTION, so one event table entry serves either.
  undistort = new wxRadioButton(this, ID_DIRECTION, wxT("Undistort"), wxDefaultPosition, wxDefaultSize, wxRB_GROUP);
  distort = new wxRadioButton(this, ID_DIRECTION, wxT("Distort"));
  directionRow->Add(undistort, 0, wxRIGHT, 8);
  directionRow->Add(distort);
  top->Add(directionRow, 0, wxALL, 4);
  SetSizer(top);
}

// The alternative algorithm is offered for undistorting only. Disabling the box keeps its tick, so
// readSettings still stores the user's choice while Distort is selected. The options page is built
// after this one, hence the null check.
void GeneralTab::onDirection(wxCommandEvent&) {
  if (dialog->options) dialog->options->slowAlgorithm->Enable(undistort->GetValue());
}

// Must run after each change to the photo list or the output folder. Processing needs both, the
// map preview just a photo. The checks for null cover the time in which the constructor has not
// yet built the Process button or the options page.
void GeneralTab::updateButtons() {
  const bool photos = list->GetCount() > 0;
  if (dialog->processButton) dialog->processButton->Enable(photos && !outputDir->GetValue().empty());
  if (dialog->options) dialog->options->previewButton->Enable(photos);
}

void GeneralTab::onText(wxCommandEvent&) { updateButtons(); }

void GeneralTab::onSelection(wxCommandEvent&) {
  wxArrayInt selections;
  removeButton->Enable(list->GetSelections(selections) > 0);
}

void GeneralTab::onAddFiles(wxCommandEvent&) {
  if (!dialog->chooser) return;
  // The last argument is the chooser's "single" flag; false allows several files at once. An empty
  // result appends nothing.
  const wxArrayString paths = dialog->chooser(this, wxT("Select image files"), "gt", false);
  for (const wxString& p : paths) list->Append(p);
  updateButtons();
}

void GeneralTab::onAddDirectory(wxCommandEvent&) {
  Persistent& store = persistent();
  const wxString folder = prompter().chooseDirectory(this, wxT("Choose a directory"), store.get("gt.inpath"));
  if (folder.empty()) return;
  // Stored before the search, so the next chooser starts in this folder even when no images are
  // found in it.
  store.set("gt.inpath", folder);
  // The callback answers whether images in sub-directories are wanted; it returns true only for
  // Yes.
  const std::vector<std::string> found = imagesInDirectory(folder.utf8_string(), [this] {
    return prompter().messageBox(
               wxT("The directory you selected contains sub-directories with images\nDo you want to include them?"),
               wxT("Question"), wxYES_NO | wxICON_QUESTION, this) == wxYES;
  });
  for (const std::string& path : found) list->Append(fromUtf8(path));
  updateButtons();
}

void GeneralTab::onRemove(wxCommandEvent&) {
  wxArrayInt selections;
  list->GetSelections(selections);
  // Deletes from the last selected row back to the first, because each deletion moves the later
  // rows up. With rows 1 and 3 selected, deleting 1 first would turn 3 into 2, and the wrong photo
  // would go next.
  for (size_t k = selections.size(); k-- > 0;) list->Delete(static_cast<unsigned>(selections[k]));
  // The selection is read again, since the indexes collected above no longer match the list.
  removeButton->Enable(list->GetSelections(selections) > 0);
  updateButtons();
}

void GeneralTab::onBrowseOutput(wxCommandEvent&) {
  Persistent& store = persistent();
  const wxString folder = prompter().chooseDirectory(this, wxT("Choose output directory"), store.get("gt.outpath"));
  if (folder.empty()) return;
  // SetValue sends a text event, which reaches updateButtons through onText, so no direct call is
  // needed here.
  outputDir->SetValue(folder);
  store.set("gt.outpath", folder);
}

// Options page.

wxBEGIN_EVENT_TABLE(OptionsTab, wxPanel)
  EVT_COMMAND_SCROLL(OptionsTab::ID_JPEG, OptionsTab::onJpegSlider)
  EVT_BUTTON(OptionsTab::ID_RESET, OptionsTab::onResetDefaults)
  EVT_BUTTON(OptionsTab::ID_PREVIEW, OptionsTab::onPreview)
wxEND_EVENT_TABLE()

OptionsTab::OptionsTab(DistortUndistortDlg* dialog, bool withSelectedPair) : wxPanel(dialog->notebook), dialog(dialog) {
  // Needs dialog->notebook as the parent and dialog->formats for the format list, so the dialog
  // must set both before it builds this page.
  auto* top = new wxBoxSizer(wxVERTICAL);
  quality = readOnlyCombo(this, itemsOf({wxT("Nearest neighbour"), wxT("Bilinear"), wxT("Area (best)")}));
  top->Add(labelled(this, wxT("Resampling quality: "), quality), 0, wxALL, 3);
  slowAlgorithm = new wxCheckBox(this, wxID_ANY, wxT("Use alternative resampling algorithm (slower)"));
  top->Add(slowAlgorithm, 0, wxALL, 3);
  threads = new wxSpinCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, wxSP_ARROW_KEYS, 1, 128, 1);
  top->Add(labelled(this, wxT("Use "), threads, wxT(" threads for processing")), 0, wxALL, 3);
  lowPriority = new wxCheckBox(this, wxID_ANY, wxT("Low thread priority"));
  top->Add(lowPriority, 0, wxALL, 3);

  wxArrayString formatItems;
  // This extra item shifts the table: writable entry k stands at index k + 1, and index 0 means
  // the source's own format. readSettings stores that combo index, not the table index.
  formatItems.Add(wxT("Same as source"));
  for (const OutputFormatEntry& e : dialog->formats.writable) formatItems.Add(fromUtf8(e.description));
  outputFormat = readOnlyCombo(this, formatItems);
  top->Add(labelled(this, wxT("Output file format: "), outputFormat), 0, wxALL, 3);

  // Without exactly one analysed row selected there is no pair to choose from, and both pointers
  // stay null. Code that uses them must check, as readSettings and showSettings do.
  if (withSelectedPair) {
    useSelected = new wxRadioButton(this, wxID_ANY, wxT("Use selected profile settings"), wxDefaultPosition,
                                    wxDefaultSize, wxRB_GROUP);
    useEntire = new wxRadioButton(this, wxID_ANY, wxT("Use entire profile"));
    top->Add(useSelected, 0, wxALL, 3);
    top->Add(useEntire, 0, wxALL, 3);
  }

  auto* mapBox = new wxStaticBoxSizer(wxVERTICAL, this, wxT("Distortion Map settings"));
  auto* mapRow = new wxBoxSizer(wxHORIZONTAL);
  // Controls inside a static box sizer take the box itself as their parent, not the page; the
  // boxes below follow the same rule.
  distortionMap = new wxCheckBox(mapBox->GetStaticBox(), wxID_ANY, wxT("Generate Only Distortion Map"));
  previewButton = new wxButton(mapBox->GetStaticBox(), ID_PREVIEW, wxT("Preview"));
  previewButton->Disable();
  mapRow->Add(distortionMap, 1, wxALIGN_CENTER_VERTICAL);
  mapRow->Add(previewButton);
  mapBox->Add(mapRow, 0, wxEXPAND);
  top->Add(mapBox, 0, wxALL | wxEXPAND, 3);

  auto* exrBox = new wxStaticBoxSizer(wxVERTICAL, this, wxT("EXR settings"));
  exrCompression = readOnlyCombo(exrBox->GetStaticBox(),
                                 itemsOf({wxT("Default"), wxT("No compression"), wxT("RLE"), wxT("ZIP scanline"),
                                          wxT("ZIP block"), wxT("PIZ"), wxT("PXR 24")}));
  // The order of the items in the bit-depth combos is part of the settings conversion:
  // readSettings computes the depth from the index and showSettings the index from the depth. A
  // new or moved item needs both changed.
  exrBits = readOnlyCombo(exrBox->GetStaticBox(), itemsOf({wxT("16"), wxT("32")}));
  exrBox->Add(labelled(exrBox->GetStaticBox(), wxT("Compression: "), exrCompression));
  exrBox->Add(labelled(exrBox->GetStaticBox(), wxT("Bits per channel: "), exrBits));
  top->Add(exrBox, 0, wxALL | wxEXPAND, 3);

  auto* pngBox = new wxStaticBoxSizer(wxVERTICAL, this, wxT("PNG settings"));
  pngCompression = new wxSpinCtrl(pngBox->GetStaticBox(), wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                                  wxSP_ARROW_KEYS, 0, 9, 9);
  pngBits = readOnlyCombo(pngBox->GetStaticBox(), itemsOf({wxT("8"), wxT("16")}));
  pngBox->Add(labelled(pngBox->GetStaticBox(), wxT("Compression level: "), pngCompression));
  pngBox->Add(labelled(pngBox->GetStaticBox(), wxT("Bits per channel: "), pngBits));
  top->Add(pngBox, 0, wxALL | wxEXPAND, 3);

  auto* jpegBox = new wxStaticBoxSizer(wxVERTICAL, this, wxT("JPEG settings"));
  jpegSlider = new wxSlider(jpegBox->GetStaticBox(), ID_JPEG, 85, 1, 100, wxDefaultPosition, wxSize(160, -1),
                            wxSL_HORIZONTAL);
  // Only a starting text that matches the slider's initial 85; showJpegValue replaces it
  // afterwards.
  jpegValue = new wxStaticText(jpegBox->GetStaticBox(), wxID_ANY, wxT("85"));
  auto* jpegRow = labelled(jpegBox->GetStaticBox(), wxT("Compression: "), jpegSlider);
  jpegRow->Add(jpegValue, 0, wxALIGN_CENTER_VERTICAL | wxLEFT, 4);
  jpegBox->Add(jpegRow);
  top->Add(jpegBox, 0, wxALL | wxEXPAND, 3);

  auto* tiffBox = new wxStaticBoxSizer(wxVERTICAL, this, wxT("TIFF settings"));
  tiffBits = readOnlyCombo(tiffBox->GetStaticBox(), itemsOf({wxT("8"), wxT("16")}));
  tiffBox->Add(labelled(tiffBox->GetStaticBox(), wxT("Bits per channel: "), tiffBits));
  top->Add(tiffBox, 0, wxALL | wxEXPAND, 3);

  top->Add(new wxButton(this, ID_RESET, wxT("Reset settings to defaults")), 0, wxALL, 3);
  SetSizer(top);
}

void OptionsTab::showJpegValue() { jpegValue->SetLabel(wxString::Format(wxT("%d"), jpegSlider->GetValue())); }

void OptionsTab::onJpegSlider(wxScrollEvent&) { showJpegValue(); }

void OptionsTab::onResetDefaults(wxCommandEvent&) {
  // Resets the shared settings first and then redraws the controls from them, so that both agree.
  // What resetKeepingChoices leaves alone is shown again unchanged.
  BatchSettings& settings = batchSettings();
  settings.resetKeepingChoices();
  dialog->showSettings(settings);
}

void OptionsTab::onPreview(wxCommandEvent&) {
  const std::vector<std::string> photos = dialog->listedPhotos();
  // The preview takes the first listed photo, whatever is selected. An empty list and an empty
  // first path both end in the warning below.
  const std::string first = photos.empty() ? std::string() : photos.front();
  if (first.empty()) {
    prompter().messageBox(wxT("Add at least one image via the general tab"), wxT("No image for processing"),
                          wxOK | wxICON_WARNING, this);
    return;
  }
  DistortUndistortDlg::previewDistortionMap(dialog, fromUtf8(first), dialog->profile);
}

// The dialog.

wxBEGIN_EVENT_TABLE(DistortUndistortDlg, wxDialog)
  EVT_BUTTON(DistortUndistortDlg::ID_PROCESS, DistortUndistortDlg::process)
  EVT_BUTTON(wxID_CLOSE, DistortUndistortDlg::onClose)
  EVT_CLOSE(DistortUndistortDlg::onCloseWindow)
  EVT_COMMAND(wxID_ANY, batchFinishedEvent, DistortUndistortDlg::reportResult)
wxEND_EVENT_TABLE()

DistortUndistortDlg::DistortUndistortDlg(wxWindow* parent, const DistortionProfile& profile,
                                         const std::vector<int>& selectedRows, ImageFileChooser chooser)
    : wxDialog(parent, wxID_ANY, wxT("Distort/correct images"), wxDefaultPosition, wxDefaultSize,
               wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER),
      notebook(nullptr), processButton(nullptr), general(nullptr), options(nullptr), profile(profile),
      selectedRows(selectedRows), chooser(std::move(chooser)) {
  // Order matters from here on. The settings are loaded before showSettings reads them, the format
  // tables are built before the options page lists them, and the notebook exists before its pages.
  // The profile is kept by reference, so the caller's object must outlive the dialog.
  batchSettings().load(persistent());
  formats = buildOutputFormatTables();

  auto* top = new wxBoxSizer(wxVERTICAL);
  notebook = new wxNotebook(this, wxID_ANY);
  general = new GeneralTab(this);
  // The size and range tests come first, so the profile is indexed only with a valid row. A single
  // selected row that has not been analysed gives no pair of radio buttons.
  const bool oneAnalysedRow = selectedRows.size() == 1 && selectedRows[0] >= 0 && selectedRows[0] < profile.count &&
                              (profile[selectedRows[0]].flags & CalibrationEntry::FLAG_ANALYSED);
  options = new OptionsTab(this, oneAnalysedRow);
  notebook->AddPage(general, wxT("General"), true);
  notebook->AddPage(options, wxT("Options"));
  top->Add(notebook, 1, wxALL | wxEXPAND, 4);

  auto* buttons = new wxBoxSizer(wxHORIZONTAL);
  processButton = new wxButton(this, ID_PROCESS, wxT("&Process"));
  processButton->Disable();
  buttons->Add(processButton, 0, wxRIGHT, 8);
  buttons->Add(new wxButton(this, wxID_CLOSE));
  top->Add(buttons, 0, wxALL | wxALIGN_RIGHT, 6);
  SetSizerAndFit(top);

  // Comes after all controls exist, because filling the output folder sends a text event that ends
  // in updateButtons. The explicit call after it sets the buttons from the final state of the
  // controls.
  showSettings(batchSettings());
  general->updateButtons();
}

DistortUndistortDlg::~DistortUndistortDlg() {
  // A run still going when the dialog goes: its workers finish their photos first.
  if (boss) {
    // The cancel has to precede the wait, or the dialog would stay until the whole batch is done.
    // Wait then keeps the thread and its BatchRun from being deleted under running code.
    boss->batch().cancel();
    if (boss->IsRunning() || boss->IsPaused()) boss->Wait();
  }
  endRun();
}

// Ends a run's bookkeeping. The timer goes first because it was given the boss pointer. Deleting
// null does nothing, so the call also suits a run that never got a timer, and the nulls let
// process start the next one.
void DistortUndistortDlg::endRun() {
  delete timer;
  timer = nullptr;
  delete boss;
  boss = nullptr;
}

// Returns the paths in list order as UTF-8; a photo listed twice appears twice.
std::vector<std::string> DistortUndistortDlg::listedPhotos() const {
  std::vector<std::string> photos;
  for (unsigned i = 0; i < general->list->GetCount(); ++i) photos.push_back(general->list->GetString(i).utf8_string());
  return photos;
}

// The settings object is shared by the whole program, so the values read here are what process and
// the next opening of the dialog work with.
void DistortUndistortDlg::readSettings() {
  BatchSettings& s = batchSettings();
  s.direction = general->undistort->GetValue() ? 1 : 0;
  s.outputDir = general->outputDir->GetValue().utf8_string();
  s.quality = options->quality->GetSelection();
  s.outputFormat = options->outputFormat->GetSelection();
  s.exrCompression = options->exrCompression->GetSelection();
  s.slowAlgorithm = options->slowAlgorithm->GetValue() ? 1 : 0;
  s.lowPriority = options->lowPriority->GetValue() ? 1 : 0;
  s.distortionMapOnly = options->distortionMap->GetValue() ? 1 : 0;
  s.numThreads = options->threads->GetValue();
  s.pngCompression = options->pngCompression->GetValue();
  // Without the radio pair the whole profile is used, stored as 0.
  s.useSelectedEntry = options->useSelected ? (options->useSelected->GetValue() ? 1 : 0) : 0;
  // Turns an index into bits: EXR index 0 gives 16 and index 1 gives 32. For PNG and TIFF, index 0
  // gives 8 and index 1 gives 16.
  s.exrBits = (options->exrBits->GetSelection() + 1) * 16;
  s.pngBits = options->pngBits->GetSelection() * 8 + 8;
  s.tiffBits = options->tiffBits->GetSelection() * 8 + 8;
  s.jpegQuality = options->jpegSlider->GetValue();
  s.mapScale = 1;
  s.save(persistent());
}

// The inverse of readSettings; a setting added to one needs its counterpart in the other. Combo
// values outside the list fall back to the first item through selectIn.
void DistortUndistortDlg::showSettings(const BatchSettings& s) {
  (s.direction == 1 ? general->undistort : general->distort)->SetValue(true);
  general->outputDir->SetValue(fromUtf8(s.outputDir));
  selectIn(options->quality, s.quality);
  selectIn(options->outputFormat, s.outputFormat);
  selectIn(options->exrCompression, s.exrCompression);
  // Bits back to an index: 32 / 16 - 1 = 1 selects "32", and for PNG 8 / 8 - 1 = 0 selects "8".
  selectIn(options->exrBits, s.exrBits / 16 - 1);
  selectIn(options->pngBits, s.pngBits / 8 - 1);
  selectIn(options->tiffBits, s.tiffBits / 8 - 1);
  options->slowAlgorithm->SetValue(s.slowAlgorithm != 0);
  options->lowPriority->SetValue(s.lowPriority != 0);
  options->threads->SetValue(s.numThreads);
  options->pngCompression->SetValue(s.pngCompression);
  options->jpegSlider->SetValue(s.jpegQuality);
  if (options->useSelected) (s.useSelectedEntry ? options->useSelected : options->useEntire)->SetValue(true);
  options->distortionMap->SetValue(s.distortionMapOnly != 0);
  // Setting a radio button or a slider from code sends no event, so the dependent state is brought
  // up to date by hand: the slowAlgorithm box here, the JPEG number after it.
  wxCommandEvent direction;
  general->onDirection(direction);
  options->showJpegValue();
}

void DistortUndistortDlg::onClose(wxCommandEvent&) {
  // Closing stores the controls too, so choices survive even if nothing was processed.
  readSettings();
  EndModal(1);
}

void DistortUndistortDlg::onCloseWindow(wxCloseEvent& event) {
  // A close during a run is refused, since the boss and its timer still belong to this dialog. If
  // the close can't be vetoed it goes ahead, and the destructor cancels the run and waits for it.
  if (boss && event.CanVeto()) {
    event.Veto();
    return;
  }
  readSettings();
  // EndModal is valid only for a dialog shown modally.
  if (IsModal()) EndModal(1);
}

bool DistortUndistortDlg::checkOutputDir(const std::string& path) { return offerOutputDir(this, path); }

bool DistortUndistortDlg::checkExif(MissingExifChoice& choice) {
  const std::vector<int> rows = analysedRows(profile);
  // With a single analysed row there is nothing to choose between, so the scan is skipped.
  // Clearing exifScanned undoes the true that process set, because namesWithoutExif may still hold
  // the result of an earlier scan.
  if (rows.size() == 1) {
    exifScanned = false;
    return true;
  }
  const std::vector<std::string> photos = listedPhotos();
  // The scan below yields to the event loop; a disabled dialog keeps clicks from starting Process
  // again or changing the list meanwhile. The inner block destroys the progress window before the
  // question can open.
  Disable();
  {
    std::unique_ptr<ProgressWindow> progress =
        prompter().progress(wxT("Checking for EXIF info..."), wxT("Checking for EXIF metadata in input images"),
                            static_cast<int>(photos.size()), this, wxPD_AUTO_HIDE | wxPD_SMOOTH);
    progress->update(0);
    wxTheApp->Yield(true);
    namesWithoutExif = photosWithoutFocalLength(photos, [&](int j) {
      progress->update(j + 1);
      wxTheApp->Yield(true);
    });
  }
  // Enabled again ahead of both returns, so the dialog is usable whether the question is skipped,
  // confirmed or dismissed.
  Enable();
  if (namesWithoutExif.empty()) return true;
  HandleExifDlg question(this, choice, static_cast<int>(photos.size()), rows, profile, namesWithoutExif);
  // HandleExifDlg is given choice to work on; any result other than RESULT_OK makes process stop
  // before a run is prepared.
  return prompter().showModal(question) == HandleExifDlg::RESULT_OK;
}

void DistortUndistortDlg::process(wxCommandEvent&) {
  // One run at a time: boss stays set until endRun.
  if (boss) return;
  // The controls are stored first, because the folder check and prepareBatchRun work from the
  // settings and not from the controls.
  readSettings();
  BatchSettings& settings = batchSettings();
  if (checkOutputDir(settings.outputDir)) return;
  MissingExifChoice choice;
  exifScanned = false;
  // Only a run over the entire profile needs the scan; with the selected entry exifScanned stays
  // false. It is set before checkExif, which may clear it again.
  if (settings.useSelectedEntry == 0) {
    exifScanned = true;
    if (!checkExif(choice)) return;
  }
  // From here the dialog stays disabled until reportResult. Each early return below must therefore
  // enable it, or the user would be locked out.
  Disable();
  std::string error;
  std::unique_ptr<BatchRun> run = prepareBatchRun(listedPhotos(), settings, profile, selectedRows, choice, exifScanned,
                                                  namesWithoutExif, formats, error);
  if (!run) {
    prompter().messageBox(fromUtf8(error), wxT("Error"), wxOK | wxICON_ERROR, this);
    Enable();
    return;
  }
  // Ownership of the run moves to the thread; reportResult reaches it through boss->batch().
  boss = new BossThread(std::move(run));
  if (!boss->start()) {
    prompter().messageBox(wxT("Could not start the worker threads"), wxT("Error"), wxOK | wxICON_ERROR, this);
    // Also clears boss, without which the check at the top would refuse every later attempt.
    endRun();
    Enable();
    return;
  }
  timer = new ProgressTimer(boss, this);
  // Fires every 500 ms until reportResult or the destructor deletes the timer.
  timer->Start(500);
}

void DistortUndistortDlg::reportResult(wxCommandEvent&) {
  Enable();
  // The message windows below run their own event loops, in which the timer would go on firing, so
  // it is removed before they open.
  delete timer;
  timer = nullptr;
  if (!boss) return;
  // A reference into boss, so endRun has to wait until the error rows are shown. As boss is still
  // set meanwhile, process and onCloseWindow turn away new requests.
  BatchRun& run = boss->batch();
  switch (run.report()) {
    case BatchRun::REPORT_ERRORS: {
      wxArrayString files, texts;
      for (const BatchRun::ErrorRow& row : run.errorRows()) {
        files.Add(fromUtf8(row.file));
        texts.Add(fromUtf8(row.text));
      }
      showErrorDialog(this, files, texts, wxT("Errors encountered during processing:"));
      break;
    }
    case BatchRun::REPORT_SUCCESS:
      showNonAnnoyingDlg(this, wxT("All images processed successfully"), wxT("Information"), wxT("OK"),
                         "distdlg.confirm");
      break;
    case BatchRun::REPORT_START_FAILED:
      prompter().messageBox(wxT("Could not start the worker threads"), wxT("Error"), wxOK | wxICON_ERROR, this);
      break;
    case BatchRun::REPORT_NOTHING:
      break;
  }
  endRun();
}

void DistortUndistortDlg::previewDistortionMap(wxWindow* parent, const wxString& path,
                                               const DistortionProfile& profile) {
  // The lambdas copy only the parent pointer and pass failures and the finished map to windows on
  // top of it. The final call needs its leading :: because this static member hides the free
  // function of the same name.
  MapPreviewOutlets outlets;
  outlets.showError = [parent](const std::string& text, const std::string& caption) {
    prompter().messageBox(fromUtf8(text), fromUtf8(caption), wxOK | wxICON_ERROR, parent);
  };
  outlets.showMap = [parent](const std::string& title, FPImage& map) {
    showPlainViewer(parent, fromUtf8(title), map);
  };
  ::previewDistortionMap(path.utf8_string(), profile, outlets);
}

void showDistortUndistortDlg(wxWindow* parent, const DistortionProfile& profile, const std::vector<int>& selectedRows,
                             ImageFileChooser chooser) {
  // The dialog lives on the stack, so its destructor, with the wait for a run still going,
  // finishes before this function returns.
  DistortUndistortDlg dialog(parent, profile, selectedRows, std::move(chooser));
  prompter().showModal(dialog);
}
