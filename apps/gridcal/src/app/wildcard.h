// File-chooser wildcards ("Text|*.txt;*.TXT|All files (*.*)|*.*") as GTK needs them.
#pragma once

#include <wx/string.h>

// The "*.*" pattern becomes "*" (GTK's "*.*" hides names without a dot); the descriptions stay.
wxString gtkWildcard(const wxString& wildcard);

// A filter index of the wildcard that shows the file name: the given one when it is a filter of
// the wildcard whose patterns match the name (or the name is empty), else the first filter that
// matches, else the last filter. GTK leaves the chooser without a filter when the file it opens
// on is hidden by the chosen one.
int filterIndexFor(const wxString& wildcard, int index, const wxString& fileName);
