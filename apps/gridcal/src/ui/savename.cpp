/*
 * Turns a save chooser's answer into the path to write, asking again when the added extension
 * leads to an existing file.
 */
#include "ui/savename.h"

#include <wx/filedlg.h>
#include <wx/filename.h>
#include <wx/msgdlg.h>

#include "app/wildcard.h"

wxString overwriteQuestion(const wxString& path) {
  const wxFileName name(path);
  return wxT("\"") + name.GetFullName() + wxT("\" already exists in \"") + name.GetPath(wxPATH_GET_VOLUME) +
         wxT("\".\nDo you want to overwrite its contents ?");
}

wxString chosenSavePath(wxWindow* parent, const FileChoice& choice, const FileAnswer& answer) {
  if (!answer.chosen || answer.paths.IsEmpty() || answer.paths[0].empty()) return wxString();
  const wxString typed = answer.paths[0];
  const wxString path = withFilterExtension(typed, choice.wildcard, answer.filterIndex);
  // The chooser's own overwrite prompt covered the typed name, so an unchanged path needs no
  // second question. With "a" typed and "a.ps" resulting, an existing "a.ps" is asked about here.
  if (path == typed || !(choice.style & wxFD_OVERWRITE_PROMPT) || !wxFileName::Exists(path)) return path;
  const int reply = prompter().messageBox(overwriteQuestion(path), wxT("File already exists"),
                                          wxYES_NO | wxICON_QUESTION, parent);
  return reply == wxYES ? path : wxString();
}
