// ctest-labels: display;gridcal
// ctest-env: de LC_ALL=de_DE.UTF-8
// Once the toolkit has started, numbers use "." whatever locale the environment asks for.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <string>

#include "guiharness.h"

namespace {

TEST(Startup, NumericLocaleIsCAfterTheToolkitStarted) {
  std::string ctype = std::setlocale(LC_CTYPE, nullptr);
  if (ctype.rfind("de_DE", 0) != 0) GTEST_SKIP() << "not run under de_DE.UTF-8 (LC_CTYPE " << ctype << ")";
  EXPECT_STREQ(std::setlocale(LC_NUMERIC, nullptr), "C");
  char text[16];
  std::snprintf(text, sizeof text, "%.1f", 1.5);
  EXPECT_STREQ(text, "1.5");
  double v = 0;
  EXPECT_EQ(std::sscanf("2.25", "%lf", &v), 1);
  EXPECT_EQ(v, 2.25);
}

}  // namespace

int main(int argc, char** argv) { return runGuiTests(argc, argv); }
