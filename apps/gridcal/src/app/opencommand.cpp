/*
 * Splits the command into words before the path goes in, so spaces or quotes in the path cannot
 * split it or be taken for syntax.
 */
#include "app/opencommand.h"

#include <wx/cmdline.h>

const wxChar* const kOpenCommandPlaceholder = wxT("@@open-command-file@@");

wxArrayString openCommandArguments(const wxString& command, const wxString& path) {
  const wxArrayString words = wxCmdLineParser::ConvertStringToArgs(command, wxCMD_LINE_SPLIT_UNIX);
  wxArrayString args;
  bool named = false;
  for (size_t i = 0; i < words.size(); ++i) {
    wxString word = words[i];
    // No shell will carry out the redirection, so the file becomes an ordinary argument instead.
    if (word == wxT("<") && i + 1 < words.size() && words[i + 1].Contains(kOpenCommandPlaceholder)) continue;
    if (word.Contains(kOpenCommandPlaceholder)) {
      word.Replace(kOpenCommandPlaceholder, path);
      named = true;
    }
    args.Add(word);
  }
  if (!args.empty() && !named) args.Add(path);
  return args;
}
