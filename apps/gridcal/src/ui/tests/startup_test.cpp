// ctest-labels: display;gridcal
// ctest-env: de LC_ALL=de_DE.UTF-8
// Once the toolkit has started, numbers use "." whatever locale the environment asks for; a
// failed toolkit assertion goes to the debug channel and the program goes on.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <wx/debug.h>

#include "guiharness.h"
#include "ui/startup.h"

namespace {

TEST(Startup, NumericLocaleIsCAfterTheToolkitStarted) {
  // The toolkit may or may not take the environment's locale; the environment is what asks.
  const char* asked = std::getenv("LC_ALL");
  if (!asked || std::string(asked).rfind("de_DE", 0) != 0) GTEST_SKIP() << "only in the runs that set the environment";
  EXPECT_STREQ(std::setlocale(LC_NUMERIC, nullptr), "C");
  char text[16];
  std::snprintf(text, sizeof text, "%.1f", 1.5);
  EXPECT_STREQ(text, "1.5");
  double v = 0;
  EXPECT_EQ(std::sscanf("2.25", "%lf", &v), 1);
  EXPECT_EQ(v, 2.25);
}

TEST(Startup, ToolkitAssertionsGoToTheDebugChannel) {
  struct Case {
    const char* debugOutput;
    bool written;
  } cases[] = {{"1", true}, {"0", false}, {nullptr, false}};
  installAssertionHandler();
  for (const Case& c : cases) {
    if (c.debugOutput)
      setenv("QUTILS_DEBUG_OUTPUT", c.debugOutput, 1);
    else
      unsetenv("QUTILS_DEBUG_OUTPUT");
    testing::internal::CaptureStderr();
    wxFAIL_MSG(wxT("no such filter"));
    const std::string text = testing::internal::GetCapturedStderr();
    EXPECT_EQ(text.find("no such filter") != std::string::npos, c.written) << text;
    if (c.written) EXPECT_NE(text.find("startup_test.cpp("), std::string::npos) << text;
  }
  unsetenv("QUTILS_DEBUG_OUTPUT");
  wxSetAssertHandler(nullptr);
}

}  // namespace

int main(int argc, char** argv) { return runGuiTests(argc, argv); }
