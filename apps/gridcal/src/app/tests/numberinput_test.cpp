// ctest-labels: gridcal
// ctest-env: de LC_ALL=de_DE.UTF-8
// The typed numbers of the thresholds, parameter and focal-length dialogs, and the GTK wildcard.
#include <gtest/gtest.h>

#include <clocale>

#include "app/numberinput.h"
#include "app/wildcard.h"
#include "lensengine/errorthresholds.h"

namespace {

// A C program starts in the "C" locale, so without this call the run with LC_ALL=de_DE.UTF-8 would
// never see a decimal comma and would prove nothing about the locale guard.
class LocaleFromEnvironment : public ::testing::Environment {
  void SetUp() override { std::setlocale(LC_ALL, ""); }
};
// Registered during static initialisation, before the tests run; GoogleTest takes ownership of the
// object and deletes it.
const auto* const localeEnv = ::testing::AddGlobalTestEnvironment(new LocaleFromEnvironment);

// The limits themselves are accepted, both 0 and the maxima 100, 90, 200 and 90. In the row "-1",
// "abc" the range error of item 1 wins over the syntax error of item 2, because each item is
// checked fully before the next. "1e999" overflows to infinity and is reported as bad syntax, not
// as out of range.
TEST(NumberInput, ThresholdTextsAreCheckedInItemOrder) {
  const struct {
    const char* texts[4];
    const char* message;
  } cases[] = {
      {{"2", "0.5", "70", "10"}, ""},
      {{"abc", "0.5", "70", "10"}, "Bad syntax on item 1"},
      {{"12abc", "0.5", "70", "10"}, ""},
      {{"100", "90", "200", "90"}, ""},
      {{"0", "0", "0", "0"}, ""},
      {{"2", "90.01", "70", "10"}, "Item 2 is out of the possible range"},
      {{"2", "0.5", "70", "-0.5"}, "Item 4 is out of the possible range"},
      {{"2", "0.5", "", "10"}, "Bad syntax on item 3"},
      {{"2", "nan", "70", "10"}, "Bad syntax on item 2"},
      {{"inf", "0.5", "70", "10"}, "Bad syntax on item 1"},
      {{"2", "0.5", "1e999", "10"}, "Bad syntax on item 3"},
      {{"-1", "abc", "70", "10"}, "Item 1 is out of the possible range"},
      {{"  5e1", "0.5", "70", "10"}, ""},
  };
  for (const auto& c : cases) {
    wxString texts[4];
    for (int i = 0; i < 4; ++i) texts[i] = wxString::FromUTF8(c.texts[i]);
    EXPECT_EQ(validateThresholdTexts(texts), wxString::FromUTF8(c.message)) << c.texts[0] << " " << c.texts[1];
  }
}

TEST(NumberInput, ApplyingThresholdsStoresAllFourOrNone) {
  // The thresholds are shared by the whole process, so they are saved here and put back at the end
  // to keep other tests unaffected.
  const ErrorThresholds saved = errorThresholds();
  wxString good[4] = {wxT("12abc"), wxT("1.25"), wxT("55"), wxT("3")};
  ASSERT_TRUE(applyThresholdTexts(good));
  ErrorThresholds t = errorThresholds();
  // 12, 1.25, 55 and 3 are exact in binary floating point, so comparing with == is sound.
  EXPECT_EQ(t.maxPerspDiff, 12.0);
  EXPECT_EQ(t.maxAxial90AngleDev, 1.25f);
  EXPECT_EQ(t.maxInterCentralDist, 55.0f);
  EXPECT_EQ(t.maxImageRotationAngle, 3.0f);
  // The fault sits in the last text; storing while checking would already have overwritten the
  // first threshold with 1, which the check for 12 would catch.
  wxString bad[4] = {wxT("1"), wxT("1"), wxT("1"), wxT("nan")};
  EXPECT_FALSE(applyThresholdTexts(bad));
  EXPECT_EQ(errorThresholds().maxPerspDiff, 12.0);
  setErrorThresholds(saved);
}

TEST(NumberInput, ParametersScanEachFieldAndOnlyFiniteNumbersCount) {
  // Covers text after the number, a leading blank, an exponent and an explicit plus sign.
  wxString texts[6] = {wxT("1.5mm"), wxT("-0.25"), wxT(" 1e-3"), wxT("+1"), wxT("0"), wxT("0.5")};
  ASSERT_TRUE(paramTextsValid(texts));
  DistortionParams p;
  ASSERT_TRUE(applyParamTexts(texts, p));
  EXPECT_EQ(p.k0, 1.5);
  EXPECT_EQ(p.k1, -0.25);
  EXPECT_EQ(p.k2, 1e-3);
  EXPECT_EQ(p.squeeze, 1.0);
  EXPECT_EQ(p.lambda_x, 0.0);
  EXPECT_EQ(p.lambda_y, 0.5);
  for (const wxChar* bad : {wxT(""), wxT("x1"), wxT("nan"), wxT("-inf"), wxT("1e400")}) {
    // The bad text has index 4, so applyParamTexts() stores the first four values before it stops.
    // lambda_x must then still be 0, neither infinite nor NaN.
    wxString t[6] = {wxT("1"), wxT("0"), wxT("0"), wxT("1"), bad, wxT("0")};
    EXPECT_FALSE(paramTextsValid(t)) << wxString(bad);
    DistortionParams q;
    q.k0 = 7;
    EXPECT_FALSE(applyParamTexts(t, q));
    EXPECT_EQ(q.lambda_x, 0.0);
  }
}

// Both ends are excluded: 0 and 1000000 fail while 0.001 and 999999 pass.
TEST(NumberInput, FocalLengthLiesStrictlyBetweenZeroAndAMillion) {
  const struct {
    const char* text;
    bool valid;
    float value;
  } cases[] = {
      {"18", true, 18.0f},   {"0.001", true, 0.001f}, {"999999", true, 999999.0f}, {"35mm", true, 35.0f},
      {"0", false, 0},       {"-1", false, 0},        {"1000000", false, 0},       {"1e7", false, 0},
      {"", false, 0},        {"inf", false, 0},       {"nan", false, 0},
  };
  for (const auto& c : cases) {
    // -5 is no valid focal length, so finding it afterwards proves that a rejected text leaves the
    // output untouched.
    float f = -5;
    EXPECT_EQ(scanFocalLength(wxString::FromUTF8(c.text), f), c.valid) << c.text;
    EXPECT_EQ(f, c.valid ? c.value : -5.0f) << c.text;
  }
}

// Under a comma locale the texts still use and read ".".
TEST(NumberInput, FormattingAndScanningUseThePoint) {
  EXPECT_EQ(formatNumber("%.3lf", 2.0), wxT("2.000"));
  EXPECT_EQ(formatNumber("%.5lf", -0.125), wxT("-0.12500"));
  double v = 0;
  ASSERT_TRUE(scanNumber(wxT("0.5"), v));
  EXPECT_EQ(v, 0.5);
}

// The description keeps its "*.*" and only the pattern after the bar becomes "*", because GTK
// would match "*.*" literally and hide names without a dot.
TEST(Wildcard, OnlyTheAllFilesPatternChanges) {
  EXPECT_EQ(gtkWildcard(wxT("All files (*.*)|*.*")), wxT("All files (*.*)|*"));
  EXPECT_EQ(gtkWildcard(wxT("Images (*.png;*.jpg)|*.png;*.jpg|All files (*.*)|*.*")),
            wxT("Images (*.png;*.jpg)|*.png;*.jpg|All files (*.*)|*"));
  EXPECT_EQ(gtkWildcard(wxT("Profiles (*.qllens)|*.qllens")), wxT("Profiles (*.qllens)|*.qllens"));
  EXPECT_EQ(gtkWildcard(wxT("*.*")), wxT("*.*")) << "a lone text is a description, not a pattern";
}

// The remembered filter index against the remembered file name.
TEST(Wildcard, FilterIndexShowsTheFile) {
  const wxString photos = wxT("PNG (*.png)|*.png|JPEG (*.jpg *.jpeg)|*.jpg;*.jpeg|All files (*.*)|*.*");
  const wxString noAll = wxT("PNG (*.png)|*.png|JPEG (*.jpg *.jpeg)|*.jpg;*.jpeg");
  struct Case {
    const wxString* wildcard;
    int index;
    const wchar_t* name;
    int expected;
  } cases[] = {
      {&photos, 0, L"a.png", 0},       {&photos, 1, L"a.jpeg", 1},  {&photos, 0, L"a.jpg", 1},
      {&photos, 2, L"a.jpg", 2},       {&photos, 0, L"a.tif", 2},   {&photos, 0, L"noext", 2},
      {&photos, 1, L"A.JPG", 2},       {&photos, 7, L"a.png", 0},   {&photos, -1, L"a.jpg", 1},
      {&photos, 7, L"", 0},            {&photos, 1, L"", 1},        {&noAll, 0, L"a.tif", 1},
      {&noAll, 1, L"a.png", 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(filterIndexFor(*c.wildcard, c.index, c.name), c.expected) << c.index << " " << c.name;
  EXPECT_EQ(filterIndexFor(wxString(), 3, wxT("a.png")), 0);
}

}  // namespace

// An extension is added only to a name that has none: "my.lens" stays as it is, while the dot in
// the folder "d.x" and the leading dot of ".hidden" do not count. A filter with several patterns
// supplies its first, so "pic" becomes "pic.jpg". The All files filter and an index beyond the
// list add nothing.
TEST(Wildcard, SavedNamesGetTheFiltersExtension) {
  // The table holds pointers obtained from lens, so lens must stay alive and unchanged while the
  // cases run.
  const wxString lens = wxT("Quilon lens files (*.qllens)|*.qllens|All files (*.*)|*.*");
  const struct {
    const wxChar* path;
    const wxChar* wildcard;
    int filter;
    const wxChar* saved;
  } cases[] = {
      {wxT("/d/mylens"), lens.wc_str(), 0, wxT("/d/mylens.qllens")},
      {wxT("/d/mylens.qllens"), lens.wc_str(), 0, wxT("/d/mylens.qllens")},
      {wxT("/d/mylens.txt"), lens.wc_str(), 0, wxT("/d/mylens.txt")},
      {wxT("/d/my.lens"), lens.wc_str(), 0, wxT("/d/my.lens")},
      {wxT("/d/mylens"), lens.wc_str(), 1, wxT("/d/mylens")},
      {wxT("/d.x/mylens"), lens.wc_str(), 0, wxT("/d.x/mylens.qllens")},
      {wxT("/d/.hidden"), lens.wc_str(), 0, wxT("/d/.hidden.qllens")},
      {wxT("/d/chart"), wxT("PostScript files (*.ps)|*.ps"), 0, wxT("/d/chart.ps")},
      {wxT("/d/lens"), wxT("Lensfun files (*.xml)|*.xml"), 0, wxT("/d/lens.xml")},
      {wxT("/d/lens"), wxT("Lensfun files (*.xml)|*.xml"), 3, wxT("/d/lens")},
      {wxT("/d/pic"), wxT("Images (*.jpg;*.jpeg)|*.jpg;*.jpeg"), 0, wxT("/d/pic.jpg")},
  };
  for (const auto& c : cases) EXPECT_EQ(withFilterExtension(c.path, c.wildcard, c.filter), c.saved) << c.path;
}
