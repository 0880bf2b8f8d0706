/*
 * Checks how the channel savers name their files, which channels they write and how they report
 * failures. Several tests save into a fresh temporary folder and compare the full set of files
 * found there, so an extra file fails the test just like a missing one. FPImage supplies real
 * float pixels, while FakeChannelImage offers a chosen channel list and records which channels
 * were saved and in which mode. The last test calls MakeChannelFileName directly and writes no
 * files.
 */
#include "qutils/image/channelsaving.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <set>

#include "../../tests/imagetestsupport.h"
#include "qutils/image/fpimage.h"
#include "qutils/image/loaders.h"
#include "qutils/image/savers.h"
#include "writerfakes.h"

using namespace QUtils;
using imagetest::TempDir;
using writertest::FakeChannel;
using writertest::FakeChannelImage;
namespace fs = std::filesystem;

namespace {

// Every file below the folder, as paths relative to it.
std::set<std::string> filesBelow(const fs::path& root) {
  std::set<std::string> found;
  // Paths come out with '/' between folders, as the expected sets write them. Folders are not
  // listed, so an empty folder left behind would go unnoticed.
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.is_regular_file()) found.insert(fs::relative(entry.path(), root).generic_string());
  return found;
}

int pngChannels(const std::string& path) {
  IMGINFO info{};
  // No expected channel count is -1, so a missing or unreadable file shows up as a failed
  // comparison.
  if (LoadImageHeader(path.c_str(), &info).isError()) return -1;
  return info.channels;
}

// The cases fill these fields by position, so their order must not change: {0x4, false, false, 12}
// means flags 0x4, neither folder and frame 12.
struct Options {
  int flags = 0;
  bool channelFolders = false;
  bool colourFolder = false;
  int frame = 0;
  int digits = 4;
  int formatIndex = -1;
  char separator = '.';
};

ErrorChain save(const std::string& name, PixelBufferInterface* image, const Options& o) {
  return SaveImageChannels(name.c_str(), image, o.formatIndex, o.frame, o.separator, o.digits, o.channelFolders,
                           o.flags, o.colourFolder, 1.0f);
}

}  // namespace

TEST(SaveImageChannels, FloatImageChannelsAndFlags) {
  struct Case {
    const char* label;
    Options options;
    std::set<std::string> files;
    const char* colourFile;
    int colourChannels;  // 4 when the colour file carries channel 1 as alpha
  };
  // Three flags are covered: 0x2 leaves out the alpha file, 0x8 takes alpha out of the colour file
  // but still writes the alpha file, and 0x4 adds the frame number. The colour folder takes effect
  // only together with channel folders, which is why asking for it alone gives the same files as
  // the plain case.
  const Case cases[] = {
      {"plain", {}, {"out/render.png", "out/render.alpha.png"}, "out/render.png", 4},
      {"no alpha channels", {0x2}, {"out/render.png"}, "out/render.png", 4},
      {"without alpha", {0x8}, {"out/render.png", "out/render.alpha.png"}, "out/render.png", 3},
      {"channel folders", {0, true}, {"out/render.png", "out/alpha/render.alpha.png"}, "out/render.png", 4},
      {"both folders", {0, true, true}, {"out/rgba/render.rgba.png", "out/alpha/render.alpha.png"},
       "out/rgba/render.rgba.png", 4},
      {"colour folder alone", {0, false, true}, {"out/render.png", "out/render.alpha.png"}, "out/render.png", 4},
      {"frame", {0x4, false, false, 12}, {"out/render.0012.png", "out/render.alpha.0012.png"},
       "out/render.0012.png", 4},
  };
  FPImage image;
  image.resize(5, 3);
  image.setPixel(2, 1, 1.0f, 0.5f, 0.0f, 0.25f);
  for (const Case& c : cases) {
    TempDir dir;
    // The output folder must exist before the save; the channel folders below it are made by the
    // save itself.
    fs::create_directory(dir.path() / "out");
    ErrorChain result = save(dir.file("out/render.png"), &image, c.options);
    EXPECT_FALSE(result.isError()) << c.label << ": " << imagetest::text(result);
    EXPECT_EQ(filesBelow(dir.path()), c.files) << c.label;
    EXPECT_EQ(pngChannels(dir.file(c.colourFile)), c.colourChannels) << c.label;
  }
}

TEST(SaveImageChannels, ChannelNamesFramesAndFolders) {
  // The spaces in the last name tell the two naming rules apart: the file suffix turns them into
  // underscores, while the folder keeps them.
  const std::vector<FakeChannel> channels = {{2, "color", 1}, {2, "diffuse", 10}, {1, "Light Select 1", 11}};
  struct Case {
    const char* label;
    const char* name;
    Options options;
    std::set<std::string> files;
  };
  // Without a mark the frame number goes after the channel suffix; a '#' in the name fixes its
  // place, so "render.#.png" with frame 12 and 4 digits gives "render.0012.diffuse.png". The
  // backslash case expects that character to survive in the paths found, as it does where the file
  // system treats it as an ordinary character.
  const Case cases[] = {
      {"suffixes", "out/render.png", {}, {"out/render.png", "out/render.diffuse.png", "out/render.Light_Select_1.png"}},
      {"raw folder names",
       "out/render.png",
       {0, true},
       {"out/render.png", "out/diffuse/render.diffuse.png", "out/Light Select 1/render.Light_Select_1.png"}},
      {"frame after suffix",
       "out/render.png",
       {0x4, false, false, 12},
       {"out/render.0012.png", "out/render.diffuse.0012.png", "out/render.Light_Select_1.0012.png"}},
      {"frame marks",
       "out/render.#.png",
       {0x4, false, false, 12},
       {"out/render.0012.png", "out/render.0012.diffuse.png", "out/render.0012.Light_Select_1.png"}},
      {"separator", "out/render.png", {0, false, false, 0, 4, -1, '_'},
       {"out/render.png", "out/render_diffuse.png", "out/render_Light_Select_1.png"}},
      {"backslash ends the folder part",
       "out\\render.png",
       {0, true},
       {"out\\render.png", "out\\diffuse/render.diffuse.png", "out\\Light Select 1/render.Light_Select_1.png"}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    fs::create_directory(dir.path() / "out");
    FakeChannelImage image(3, 2, channels);
    ErrorChain result = save(dir.file(c.name), &image, c.options);
    EXPECT_FALSE(result.isError()) << c.label << ": " << imagetest::text(result);
    EXPECT_EQ(filesBelow(dir.path()), c.files) << c.label;
    // The recorded values are positions in the channel list, so this also checks the order of
    // saving.
    EXPECT_EQ(image.savedChannels, (std::vector<int>{0, 1, 2})) << c.label;
  }
}

TEST(SaveImageChannels, ChannelFoldersStayInsideTheOutputFolder) {
  TempDir dir;
  fs::create_directory(dir.path() / "out");
  // In folder names a slash, backslash or tab becomes '_', which keeps each folder directly below
  // the output folder. The suffix replaces dots as well: "../x" gives the folder ".._x" but the
  // suffix "___x", and "a..b" keeps its dots only as a folder.
  FakeChannelImage image(2, 2,
                         {{1, "../x", 20}, {1, "/abs", 21}, {1, "a/b", 22}, {1, "back\\slash", 23}, {1, "tab\tname", 24},
                          {1, "..", 25}, {1, ".", 26}, {1, "a..b", 27}});
  Options options;
  options.channelFolders = true;
  ErrorChain result = save(dir.file("out/render.png"), &image, options);
  EXPECT_EQ(filesBelow(dir.path()),
            (std::set<std::string>{"out/.._x/render.___x.png", "out/_abs/render._abs.png", "out/a_b/render.a_b.png",
                                   "out/back_slash/render.back_slash.png", "out/tab_name/render.tab_name.png",
                                   "out/a..b/render.a__b.png"}));
  // "." and ".." fail on their own: one code-7 record each, followed by the reason.
  EXPECT_EQ(result.getErrorCode(0), 7);
  // Two failed channels fill depths 0 to 3, and code 0 at depth 4 shows that no further record
  // follows.
  EXPECT_EQ(result.getErrorCode(1), 1);
  EXPECT_EQ(result.getErrorCode(2), 7);
  EXPECT_EQ(result.getErrorCode(3), 1);
  EXPECT_EQ(result.getErrorCode(4), 0);
  // Positions 5 and 6, the two dot names, were never saved, yet position 7 was: a failed channel
  // does not stop the ones after it.
  EXPECT_EQ(image.savedChannels, (std::vector<int>{0, 1, 2, 3, 4, 7}));
}

TEST(SaveImageChannels, SkippedChannels) {
  // The fourth value holds the channel's own flags. 0x2, 0x20 and 0x200 each make the save skip a
  // channel, while 0x1 does not.
  const std::vector<FakeChannel> channels = {{2, "color", 126, 0},   {1, "alpha", 125, 0}, {1, "hidden", 30, 0x2},
                                             {1, "cached", 31, 0x20}, {1, "extra", 32, 0x200}, {1, "kept", 33, 0x1}};
  struct Case {
    int flags;
    bool offerFlags;
    std::vector<int> saved;
  };
  // The first value holds flags of the save, a separate set from the channel's: here 0x2 drops the
  // alpha channel at position 1 and 0x20 the colour channel at position 0.
  const Case cases[] = {
      {0, true, {0, 1, 5}},
      {0, false, {0, 1, 2, 3, 4, 5}},  // without the third interface no channel flags are read
      {0x2, true, {0, 5}},
      {0x20, true, {1, 5}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    FakeChannelImage image(2, 1, channels, false, c.offerFlags);
    EXPECT_FALSE(save(dir.file("r.png"), &image, {c.flags}).isError());
    EXPECT_EQ(image.savedChannels, c.saved) << c.flags << " " << c.offerFlags;
  }
}

TEST(SaveImageChannels, FailedChannelsKeepTheirReasons) {
  FakeChannelImage image(2, 1, {{2, "color", 1}, {1, "alpha", 2}, {1, "z", 40}});
  // Each of these format indexes fails for all three channels, which gives three pairs of code 7
  // followed by code 5 at depths 0 to 5 and leaves no file behind.
  for (int index : {9, 10, 11}) {
    TempDir dir;
    Options options;
    options.formatIndex = index;
    ErrorChain result = save(dir.file("r.png"), &image, options);
    for (int depth = 0; depth < 6; depth += 2) {
      EXPECT_EQ(result.getErrorCode(depth), 7) << index;
      EXPECT_EQ(result.getErrorCode(depth + 1), 5) << index;
    }
    EXPECT_EQ(result.getErrorCode(6), 0);
    EXPECT_TRUE(fs::is_empty(dir.path()));
  }
  TempDir dir;
  EXPECT_EQ(save(dir.file("r.psd"), &image, {}).getErrorCode(0), 7);
  // A missing folder is the save's own failure.
  ErrorChain missing = save(dir.file("none/r.png"), &image, {});
  EXPECT_EQ(missing.getErrorCode(0), 7);
  EXPECT_EQ(missing.getErrorCode(1), 1);
  EXPECT_NE(imagetest::text(missing).find("Failed to open file"), std::string::npos);
}

TEST(SaveChannelImageFile, RowsAndEntryPoints) {
  TempDir dir;
  FakeChannelImage image(3, 2, {{2, "color", 1}}, true);
  // The fifth argument is the format index. With -1 the extension decides, whatever its case, so
  // "a.PNG" works and "c.dat" fails; index 0 saves even under "b.dat". Indexes 11 and -2 are
  // refused with code 5 although the extension is known.
  EXPECT_FALSE(SaveChannelImageFile(dir.file("a.PNG").c_str(), &image, 0, -1, -1, 0x200, 1.0f).isError());
  EXPECT_FALSE(SaveChannelImageFile(dir.file("b.dat").c_str(), &image, 0, -1, 0, 0, 1.0f).isError());
  EXPECT_EQ(SaveChannelImageFile(dir.file("c.dat").c_str(), &image, 0, -1, -1, 0, 1.0f).getErrorCode(), 5);
  EXPECT_EQ(SaveChannelImageFile(dir.file("d.png").c_str(), &image, 0, -1, 11, 0, 1.0f).getErrorCode(), 5);
  EXPECT_EQ(SaveChannelImageFile(dir.file("e.png").c_str(), &image, 0, -1, -2, 0, 1.0f).getErrorCode(), 5);
  // SaveImageFile passes flags 0: no colour corrections.
  EXPECT_FALSE(SaveImageFile(dir.file("f.png").c_str(), &image, 0, -1, -1).isError());
  // The first save passed 0x200 and read its pixels in mode 0; the last one passed no flags and
  // read them in mode 3.
  EXPECT_EQ(image.modes.front(), 0);
  EXPECT_EQ(image.modes.back(), 3);
  // The three refused saves leave no file.
  EXPECT_EQ(filesBelow(dir.path()), (std::set<std::string>{"a.PNG", "b.dat", "f.png"}));
}

TEST(MakeChannelFileName, BuffersAndFolders) {
  ChannelInfo colour{2, "color", 1};
  ChannelInfo diffuse{2, "diffuse", 10};
  char out[512];
  // The result tells whether a channel folder applies, not whether the call succeeded: it is false
  // here although the name was built. Failure is reported only through the error argument.
  EXPECT_FALSE(MakeChannelFileName("out/render.png", colour, '.', false, 0, 4, out, sizeof out, true, false));
  EXPECT_STREQ(out, "out/render.png");
  EXPECT_TRUE(MakeChannelFileName("out/render.png", diffuse, '.', false, 0, 4, out, sizeof out, true, false));
  EXPECT_STREQ(out, "out/diffuse/render.diffuse.png");
  EXPECT_TRUE(MakeChannelFileName("render.png", diffuse, '.', true, 3, 2, out, sizeof out, true, false));
  EXPECT_STREQ(out, "render.diffuse.03.png");  // no separator: no folder part, still reported

  // Too long for the buffer: refused, untouched.
  std::strcpy(out, "keep");
  ErrorChain error;
  // "out/render.diffuse.png" has 22 characters and needs 23 bytes with its terminator, but only 20
  // are offered.
  EXPECT_FALSE(MakeChannelFileName("out/render.png", diffuse, '.', false, 0, 4, out, 20, false, false, &error));
  EXPECT_EQ(error.getErrorCode(), 1);
  EXPECT_STREQ(error.getRecord()->message, "File name too long");
  EXPECT_STREQ(out, "keep");
  // A name far past any fixed buffer is built whole.
  std::string longName = "out/" + std::string(1500, 'n') + ".png";
  std::vector<char> big(2000);
  // error still holds the record of the refused call, so the check after this one also shows that
  // a successful call clears it. The full name has 1521 characters and fits in the 2000 bytes.
  EXPECT_FALSE(MakeChannelFileName(longName.c_str(), diffuse, '.', true, 1, 4, big.data(), int(big.size()), false,
                                   false, &error));
  EXPECT_FALSE(error.isError());
  EXPECT_EQ(std::string(big.data()), "out/" + std::string(1500, 'n') + ".diffuse.0001.png");
}
