// The file a save chooser's answer names: the name as typed, with the chosen filter's extension
// when it has none.
#pragma once

#include <wx/string.h>

#include "ui/prompter.h"

class wxWindow;

// The chosen path with the filter's extension added where the name has none. The chooser asked
// about replacing the name as typed only: when the extension was added and that file exists, the
// user is asked; empty when they do not want it replaced (or nothing was chosen).
wxString chosenSavePath(wxWindow* parent, const FileChoice& choice, const FileAnswer& answer);

// The question asked before an existing file is replaced ("\"a.qllens\" already exists in ...").
wxString overwriteQuestion(const wxString& path);
