// ctest-labels: renderimage
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../../tests/recordingcallback.h"
#include "qutils/bufstream.h"
#include "renderimage/callbacks/qlimgcallbacks.h"

namespace fs = std::filesystem;

namespace {

// Checks the functions that take a .qlimg path by building small files in memory with
// ritest::Builder, writing them to disk and comparing what comes back. The free helpers make
// payload bytes for the records, and the fixture gives a test its own directory, which TearDown
// removes with all its files. Note tests also read the file's raw bytes again, since replacing a
// note changes the file itself. Preview tests work out by hand which rows hold image and which
// hold border, then probe pixels in both.
class ByPath : public ::testing::Test {
 protected:
  // The process id and test name in the directory name keep tests apart when several run at once
  // in separate processes.
  void SetUp() override {
    dir = fs::temp_directory_path() / ("qlimgbypath_" + std::to_string(getpid()) + "_" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  // The stream is a temporary, so it is flushed and closed at the end of its statement and the
  // path is ready to open on return. Writing to a name again replaces the old contents.
  std::string write(const char* name, const std::vector<uint8_t>& bytes) {
    std::string path = (dir / name).string();
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return path;
  }
  // Stream buffer iterators skip no whitespace, so the bytes come back exactly. A file that cannot
  // be opened gives an empty vector.
  static std::vector<uint8_t> contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  fs::path dir;
};

std::vector<uint8_t> bytesOf(const std::string& s) { return {s.begin(), s.end()}; }

// The value takes four bytes in the machine's own order and the text keeps its terminator:
// "scene.q" gives 4 + 8 = 12 bytes.
std::vector<uint8_t> sceneRecord(int value, const char* text) {
  std::vector<uint8_t> p(4);
  std::memcpy(p.data(), &value, 4);
  p.insert(p.end(), text, text + std::strlen(text) + 1);
  return p;
}

// The copy is not bounded, so the text may have at most 1024 bytes, or 1023 if a terminator is to
// remain.
std::vector<uint8_t> noteRecord(const std::string& text) {
  std::vector<uint8_t> p(1024, 0);
  std::memcpy(p.data(), text.data(), text.size());
  return p;
}

// Four 32-bit words fill bytes 0 to 15 and the name starts at byte 16. That leaves 64 bytes, so a
// name of up to 63 characters stays terminated by the zero fill.
std::vector<uint8_t> channelEntry(uint32_t index, uint32_t type, uint32_t id, const char* name) {
  std::vector<uint8_t> e(80, 0);
  uint32_t words[4] = {index, type, id, 0};
  std::memcpy(e.data(), words, 16);
  std::memcpy(e.data() + 16, name, std::strlen(name));
  return e;
}

// Image 200 x 100 with scene information, settings and a marker; no note, no preview.
ritest::Builder describedImage() {
  ritest::Builder b;
  // Tests that compute file sizes rely on there being exactly four records here; a note makes the
  // fifth.
  b.rec(256, {200, 100}).rec(267, {}, sceneRecord(7, "scene.q"));
  b.rec(273, {5}, bytesOf("abcde")).rec(278, {42});
  return b;
}

TEST_F(ByPath, NoteAppendedThenRewrittenInPlace) {
  const std::vector<uint8_t> original = describedImage().b;
  const std::string path = write("a.qlimg", original);
  // Starts non-empty, so the empty string found below must have been written by the read. A file
  // without a note is a success, not a failure.
  char text[64] = "x";
  EXPECT_TRUE(ReadQLIMGNote(path.c_str(), text, sizeof(text)));
  EXPECT_STREQ(text, "");

  QLIMGInfo info;
  ASSERT_TRUE(ReplaceQLIMGNote(path.c_str(), "first note", 0, &info));
  EXPECT_EQ(info.width, 200);
  EXPECT_EQ(info.height, 100);
  EXPECT_EQ(info.sceneValue, 7);
  EXPECT_EQ(info.sceneText, "scene.q");
  EXPECT_EQ(info.marker, 42);
  EXPECT_TRUE(info.markerPresent);
  std::vector<uint8_t> appended = contents(path);
  // The old records stay; a note record and an index of all five records follow.
  ASSERT_EQ(appended.size(), original.size() + (40 + 1024) + (40 + 5 * 48));
  // The first 32 bytes are left out because the position of the index, stored at byte 12, changes
  // when a note is appended.
  EXPECT_TRUE(std::equal(original.begin() + 32, original.end(), appended.begin() + 32));
  uint32_t id;
  // The note's 40-byte record header begins where the old file ended, and its first four bytes are
  // the record id.
  std::memcpy(&id, appended.data() + original.size(), 4);
  EXPECT_EQ(id, 269u);
  uint64_t indexAt;
  std::memcpy(&indexAt, appended.data() + 12, 8);
  EXPECT_EQ(indexAt, original.size() + 40 + 1024);
  ASSERT_TRUE(ReadQLIMGNote(path.c_str(), text, sizeof(text)));
  EXPECT_STREQ(text, "first note");

  // The note record now exists, so its payload is overwritten and the file keeps its size. The
  // info pointer may be null.
  ASSERT_TRUE(ReplaceQLIMGNote(path.c_str(), "second", 0, nullptr));
  EXPECT_EQ(contents(path).size(), appended.size());
  ASSERT_TRUE(ReadQLIMGNote(path.c_str(), text, sizeof(text)));
  EXPECT_STREQ(text, "second");

  // 1500 characters store 1023; a buffer of 8 gives 7 characters.
  const std::string longText(1500, 'n');
  ASSERT_TRUE(ReplaceQLIMGNote(path.c_str(), longText.c_str(), 0, nullptr));
  // Larger than the stored note and filled with 'x', so a missing terminator would show up as
  // extra characters.
  std::vector<char> big(2000, 'x');
  ASSERT_TRUE(ReadQLIMGNote(path.c_str(), big.data(), int(big.size())));
  EXPECT_EQ(std::string(big.data()), std::string(1023, 'n'));
  ASSERT_TRUE(ReplaceQLIMGNote(path.c_str(), "0123456789", 0, nullptr));
  // The ninth byte lies outside the size passed and holds the terminator. A read that wrote eight
  // characters and no terminator would therefore give "01234567" and fail, without the comparison
  // running past the array.
  char small[9] = "xxxxxxxx";
  ASSERT_TRUE(ReadQLIMGNote(path.c_str(), small, 8));
  EXPECT_STREQ(small, "0123456");
}

TEST_F(ByPath, BadInputChangesNothing) {
  // Missing path: false, nothing created.
  const std::string missing = (dir / "missing.qlimg").string();
  EXPECT_FALSE(ReplaceQLIMGNote(missing.c_str(), "n", 0, nullptr));
  EXPECT_FALSE(fs::exists(missing));
  char text[16] = "keep";
  EXPECT_FALSE(ReadQLIMGNote(missing.c_str(), text, sizeof(text)));

  // Damaged files are neither cut nor appended to.
  ritest::Builder cut = describedImage();
  cut.rec(273, {5}, bytesOf("short"), 40 + 100);
  ritest::Builder badSize = describedImage();
  badSize.rec(256, {1, 1}, {}, 12);
  const std::vector<uint8_t> notImage = bytesOf("this is not a render image file at all, no");
  for (const auto& bytes : {cut.b, badSize.b, notImage}) {
    const std::string path = write("damaged.qlimg", bytes);
    EXPECT_FALSE(ReplaceQLIMGNote(path.c_str(), "note", 0, nullptr));
    // Comparing all the bytes also catches a change that leaves the file's length as it was.
    EXPECT_EQ(contents(path), bytes);
  }

  // A note buffer of 0 or -1 bytes: false, nothing written.
  const std::string path = write("b.qlimg", describedImage().rec(269, {}, noteRecord("hello")).b);
  for (int size : {0, -1}) {
    // The buffer passed starts at the second byte, so a terminator written at index size - 1 for
    // size 0 would land on the 'a' and be noticed.
    char guard[4] = "abc";
    EXPECT_FALSE(ReadQLIMGNote(path.c_str(), guard + 1, size));
    EXPECT_STREQ(guard, "abc");
  }
}

TEST_F(ByPath, BlobsCopiedByteForByte) {
  ritest::Builder b = describedImage();
  b.rec(276, {3}, bytesOf("rt!")).rec(274, {4}, bytesOf("cc12"));
  const std::string full = write("full.qlimg", b.b);
  ritest::Builder plain;
  plain.rec(256, {4, 4});
  const std::string none = write("none.qlimg", plain.b);
  // Takes the length from the stream, because the copied bytes carry no terminator.
  auto text = [](PBufStream& s) { return std::string(reinterpret_cast<char*>(s.getBuffer()), size_t(s.getSize())); };
  struct Case {
    bool (*read)(const char*, PBufStream*);
    const char* want;
  } cases[] = {{ReadQLIMGSettings, "abcde"}, {ReadQLIMGRTSettings, "rt!"}, {ReadQLIMGColorCorrections, "cc12"}};
  for (const Case& c : cases) {
    // Fresh streams for each case. A file without the record still gives true, so a caller tells
    // absence by the size of 0.
    PBufStream got, empty;
    ASSERT_TRUE(c.read(full.c_str(), &got));
    EXPECT_EQ(text(got), c.want);
    ASSERT_TRUE(c.read(none.c_str(), &empty));
    EXPECT_EQ(empty.getSize(), 0);
  }
  // Only the colour corrections are asked for with a null stream here; their callback then accepts
  // the record without copying it.
  EXPECT_TRUE(ReadQLIMGColorCorrections(full.c_str(), nullptr));
  PBufStream s;
  EXPECT_FALSE(ReadQLIMGSettings((dir / "missing").c_str(), &s));
}

std::vector<uint8_t> storedPreview(int w, int h, unsigned char r, unsigned char g, unsigned char bl) {
  std::vector<uint8_t> p;
  for (int i = 0; i < w * h; ++i) p.insert(p.end(), {r, g, bl});
  return p;
}

// Doubles every component.
class Doubling : public PixelCorrector {
 public:
  // A run holds three floats per pixel, hence 3 * count. Doubling gives the same ratio whatever
  // range the components are in.
  void correctRun(float* c, float*, int count, int, int, int) override {
    for (int i = 0; i < 3 * count; ++i) c[i] *= 2.0f;
  }
  void beginCorrection(int, int) override {}
  void endCorrection(int) override {}
};

// A 100 x 50 preview fits a 64 x 64 request at scale 0.64, giving 64 x 32 pixels. The remaining 32
// rows are split evenly, so the image covers rows 16 to 47.
TEST_F(ByPath, StoredPreviewScaledAndCentred) {
  ritest::Builder b = describedImage();
  b.rec(266, {100, 50}, storedPreview(100, 50, 10, 100, 200));
  const std::string path = write("p.qlimg", b.b);
  // Differs from 0 so that the black expected above and below the image cannot be mistaken for
  // this background.
  const unsigned char grey[3] = {9, 9, 9};
  Doubling doubling;
  for (PixelCorrector* corrector : {static_cast<PixelCorrector*>(nullptr), static_cast<PixelCorrector*>(&doubling)}) {
    std::vector<unsigned char> px(64 * 64 * 3, 0xAA);
    QLIMGInfo info;
    ASSERT_TRUE(ReadQLIMGPreview(path.c_str(), 64, 64, px.data(), &info, false, grey, corrector));
    // 200 is the width of the image, not the 100 of the stored preview.
    EXPECT_EQ(info.width, 200);
    EXPECT_TRUE(info.settingsPresent);
    EXPECT_EQ(info.marker, 42);
    // Doubled, 200 becomes 400 and has to be held at 255 instead of wrapping around.
    const unsigned char inside[3] = {(unsigned char)(corrector ? 20 : 10), (unsigned char)(corrector ? 200 : 100),
                                     (unsigned char)(corrector ? 255 : 200)};
    for (int y = 0; y < 64; ++y) {
      const bool image = y >= 16 && y < 48;
      const unsigned char* p = px.data() + size_t(y) * 64 * 3;
      // Steps of 21 visit columns 0, 21, 42 and 63, so both edges are covered.
      for (int x = 0; x < 64; x += 21)
        for (int k = 0; k < 3; ++k) ASSERT_EQ(p[x * 3 + k], image ? inside[k] : 0) << y << " " << x;
    }
  }
}

TEST_F(ByPath, PreviewMadeFromColourChannel) {
  // No stored preview (a 0 x 5 one counts as absent): the colour channel of a 200 x 100 image.
  ritest::Builder b(0);
  b.rec(256, {200, 100}).rec(266, {0, 5});
  // The noise channel comes first and is all zeros. Taking the first channel instead of the colour
  // one would give black where 128 is expected.
  std::vector<uint8_t> list = channelEntry(0, 1, 142, "noise");
  std::vector<uint8_t> colour = channelEntry(1, 2, 126, "RGB color");
  list.insert(list.end(), colour.begin(), colour.end());
  b.rec(262, {2, 80}, list);
  std::vector<float> pixels(200 * 100 * 3, 0.5f);
  std::vector<uint8_t> payload(pixels.size() * 4);
  std::memcpy(payload.data(), pixels.data(), payload.size());
  std::vector<uint8_t> noise(200 * 100 * 4, 0);
  b.rec(260, {1, 0, 0, 200, 100, 0, 0, 0}, noise);
  b.rec(258, {2, 0, 0, 200, 100, 0, 0, 1}, payload);
  const std::string path = write("m.qlimg", b.b);
  const unsigned char bg[3] = {1, 2, 3};
  std::vector<unsigned char> px(100 * 100 * 3, 0xAA);
  QLIMGInfo info;
  ASSERT_TRUE(ReadQLIMGPreview(path.c_str(), 100, 100, px.data(), &info, true, bg, nullptr));
  EXPECT_EQ(info.width, 200);
  EXPECT_EQ(info.height, 100);
  // Canvas 200 x 200, image at vertical offset 50: preview rows 25 to 74.
  for (int y = 0; y < 100; y += 3) {
    // Looks at column 50, the middle of the row. Checking the first and third components also
    // shows that the background's order is kept.
    const unsigned char* p = px.data() + size_t(y) * 100 * 3 + 3 * 50;
    const bool image = y >= 25 && y < 75;
    EXPECT_EQ(p[0], image ? 128 : 1) << y;
    EXPECT_EQ(p[2], image ? 128 : 3) << y;
  }
  // Without keep aspect the image fills the preview.
  ASSERT_TRUE(ReadQLIMGPreview(path.c_str(), 100, 100, px.data(), &info, false, bg, nullptr));
  // The first pixels of the first and last rows, which would be background if the aspect were
  // kept.
  EXPECT_EQ(px[0], 128);
  EXPECT_EQ(px[99 * 100 * 3], 128);

  // Requested sizes of 0 or below, and a preview claiming more pixels than the file holds.
  EXPECT_FALSE(ReadQLIMGPreview(path.c_str(), 0, 10, px.data(), &info, true, bg, nullptr));
  EXPECT_FALSE(ReadQLIMGPreview(path.c_str(), 10, -5, px.data(), &info, true, bg, nullptr));
  ritest::Builder huge;
  // 0x10000 x 0x10000 is 2^32 pixels, a product that wraps to 0 in 32 bits, while the payload has
  // three bytes. A size check in 32-bit arithmetic would let it through.
  huge.rec(256, {4, 4}).rec(266, {0x10000, 0x10000}, {1, 2, 3});
  const std::string hugePath = write("h.qlimg", huge.b);
  EXPECT_FALSE(ReadQLIMGPreview(hugePath.c_str(), 10, 10, px.data(), &info, true, bg, nullptr));
}

}  // namespace
