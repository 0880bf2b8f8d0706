// File-chooser wildcards ("Text|*.txt;*.TXT|All files (*.*)|*.*") as GTK needs them.
#pragma once

#include <wx/string.h>

// The "*.*" pattern becomes "*" (GTK's "*.*" hides names without a dot); the descriptions stay.
wxString gtkWildcard(const wxString& wildcard);

// A filter index of the wildcard that shows the file name: the given one when it is one of the
// wildcard's filters and shows the name (every filter shows an empty name), else the first filter
// that shows it, else the last filter. GTK leaves the chooser without a filter when the file it
// opens on is hidden by the chosen one.
int filterIndexFor(const wxString& wildcard, int index, const wxString& fileName);

// A saved file's name as the chooser gave it, with the extension of the filter in use (its first
// pattern "*.ext") when the name has none; a name with an extension, or a filter of all files,
// leaves it as typed.
wxString withFilterExtension(const wxString& path, const wxString& wildcard, int filterIndex);
