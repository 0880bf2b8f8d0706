/*
 * Checks that a hostile-looking file name reaches the viewer as one unchanged argument, whether
 * the command quotes it, prefixes it, redirects from it or never names it.
 */
#include "app/opencommand.h"

#include <gtest/gtest.h>

namespace {

TEST(OpenCommand, FileIsOneArgument) {
  const wxString p = kOpenCommandPlaceholder;
  // The blank, both kinds of quote, ";" and "$(" would each be altered or split if the path were
  // inserted before the command is split.
  const wxString path = wxT("/tmp/a b/it's;$(rm -rf x)\".ps");
  struct Case {
    wxString command;
    std::vector<wxString> args;
  } cases[] = {
      {wxT("evince ") + p, {wxT("evince"), path}},
      {wxT("'/opt/my viewer/gv' --scale=2 ") + p, {wxT("/opt/my viewer/gv"), wxT("--scale=2"), path}},
      {wxT("viewer \"") + p + wxT("\""), {wxT("viewer"), path}},
      {wxT("viewer file://") + p, {wxT("viewer"), wxT("file://") + path}},
      {wxT("viewer < ") + p, {wxT("viewer"), path}},
      {wxT("viewer --new"), {wxT("viewer"), wxT("--new"), path}},
      {wxT(""), {}},
  };
  for (const Case& c : cases) {
    wxArrayString args = openCommandArguments(c.command, path);
    // Stops on a size mismatch, since the loop below indexes both lists.
    ASSERT_EQ(args.size(), c.args.size()) << c.command;
    for (size_t i = 0; i < args.size(); ++i) EXPECT_EQ(args[i], c.args[i]) << c.command;
  }
}

}  // namespace
