#include "app/wildcard.h"

#include <wx/tokenzr.h>

wxString gtkWildcard(const wxString& wildcard) {
  wxArrayString parts = wxSplit(wildcard, wxT('|'), wxT('\0'));
  for (size_t i = 1; i < parts.size(); i += 2) {  // the patterns follow their descriptions
    wxArrayString patterns = wxSplit(parts[i], wxT(';'), wxT('\0'));
    for (auto& p : patterns)
      if (p == wxT("*.*")) p = wxT("*");
    parts[i] = wxJoin(patterns, wxT(';'), wxT('\0'));
  }
  return wxJoin(parts, wxT('|'), wxT('\0'));
}
