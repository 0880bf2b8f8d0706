/*
 * Works on file-chooser wildcards, in which descriptions and pattern lists alternate between bars.
 * Each public function splits the string anew and keeps no state; filter n, counted from 0, has
 * its patterns in part 2n + 1. The split and join calls pass a null escape character, so a
 * backslash stays an ordinary character.
 */
#include "app/wildcard.h"

#include <wx/filefn.h>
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

namespace {

bool filterShows(const wxString& patterns, const wxString& fileName) {
  for (const wxString& p : wxSplit(patterns, wxT(';'), wxT('\0')))
    if (p == wxT("*.*") || p == wxT("*") || wxMatchWild(p, fileName, false)) return true;
  return false;
}

}  // namespace

int filterIndexFor(const wxString& wildcard, int index, const wxString& fileName) {
  const wxArrayString parts = wxSplit(wildcard, wxT('|'), wxT('\0'));
  // A last description without patterns is dropped here: three parts make one filter.
  const int count = int(parts.size() / 2);
  if (count == 0) return 0;
  const bool inRange = index >= 0 && index < count;
  if (inRange && (fileName.empty() || filterShows(parts[size_t(2 * index + 1)], fileName))) return index;
  if (fileName.empty()) return 0;
  for (int i = 0; i < count; ++i)
    if (filterShows(parts[size_t(2 * i + 1)], fileName)) return i;
  return count - 1;
}

wxString withFilterExtension(const wxString& path, const wxString& wildcard, int filterIndex) {
  const wxArrayString parts = wxSplit(wildcard, wxT('|'), wxT('\0'));
  if (filterIndex < 0 || size_t(2 * filterIndex + 1) >= parts.size()) return path;
  const wxString first = wxSplit(parts[size_t(2 * filterIndex + 1)], wxT(';'), wxT('\0')).front();
  // Only a plain extension will do: "*.txt" passes, while "*.*", "*" and "*.jp?" leave the path as
  // typed.
  if (!first.StartsWith(wxT("*.")) || first.length() < 3 || first.find_first_of(wxT("*?"), 2) != wxString::npos)
    return path;
  const size_t slash = path.find_last_of(wxT('/'));
  const wxString name = slash == wxString::npos ? path : path.substr(slash + 1);
  // A leading dot is a hidden file's, not an extension.
  const size_t dot = name.find_last_of(wxT('.'));
  // With "*.txt", "notes" becomes "notes.txt" and ".notes" becomes ".notes.txt", but "notes.old"
  // stays.
  if (name.empty() || (dot != wxString::npos && dot > 0)) return path;
  return path + first.substr(1);
}
