// An open command of the desktop's file-type database turned into an argument list: the file
// goes in as one argument of its own and no shell ever reads it.
#pragma once

#include <wx/arrstr.h>
#include <wx/string.h>

// What the file-type database is given in place of the file name.
extern const wxChar* const kOpenCommandPlaceholder;

// The command (expanded with kOpenCommandPlaceholder) split into words as a Unix shell would
// split them, with the placeholder in each word replaced by path. A "<" word before the file is
// dropped; a command that never names the file gets it appended. Empty for an empty command.
wxArrayString openCommandArguments(const wxString& command, const wxString& path);
