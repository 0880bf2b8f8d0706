// File-chooser wildcards ("Text|*.txt;*.TXT|All files (*.*)|*.*") as GTK needs them.
#pragma once

#include <wx/string.h>

// The "*.*" pattern becomes "*" (GTK's "*.*" hides names without a dot); the descriptions stay.
wxString gtkWildcard(const wxString& wildcard);
