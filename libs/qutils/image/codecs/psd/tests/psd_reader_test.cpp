// PSD file structure and the merged image: header checks, colour modes, resources,
// layer records and damaged files.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "image/codecs/psd/psddocument.h"
#include "psdtestutil.h"

namespace {

// A width x height RGB document whose merged pixel (r, c) is (r * 16 + c, 100 + c, 200 - r).
PsdBuilder rgbDocument(uint32_t width = 4, uint32_t height = 3) {
  PsdBuilder b;
  b.width = width;
  b.height = height;
  b.merged.assign(3, Bytes());
  for (uint32_t r = 0; r < height; r++) {
    for (uint32_t c = 0; c < width; c++) {
      // The value wraps at 256: row 2, column 296 gives 328, stored as 72. Documents that wide
      // need expectations with the same cast.
      b.merged[0].push_back(uint8_t(r * 16 + c));
      b.merged[1].push_back(uint8_t(100 + c));
      b.merged[2].push_back(uint8_t(200 - r));
    }
  }
  return b;
}

// Compares with values that are not wrapped, so it suits only documents where r * 16 + c stays
// below 256, such as the default 4 x 3.
void expectRgbDocument(const PsdDocument &doc, uint32_t width, uint32_t height, int alpha = 255) {
  for (uint32_t r = 0; r < height; r++)
    for (uint32_t c = 0; c < width; c++)
      ASSERT_EQ(canvasAt(doc, int(r), int(c)), (Rgba{int(r * 16 + c), int(100 + c), int(200 - r), alpha}))
          << r << "," << c;
}

int headerStatus(const Bytes &file, int *width, int *height) {
  FILE *f = tmpfile();
  fwrite(file.data(), 1, file.size(), f);
  // Writing left the position at the end, and the header has to be read from the start.
  rewind(f);
  int status = readPsdHeader(f, width, height);
  fclose(f);
  return status;
}

TEST(PsdHeader, ChecksEveryField) {
  struct Case {
    const char *what;
    void (*change)(PsdBuilder &);
  } bad[] = {
      {"version 2", [](PsdBuilder &b) { b.version = 2; }},
      {"no channels", [](PsdBuilder &b) { b.channels = 0; }},
      {"57 channels", [](PsdBuilder &b) { b.channels = 57; }},
      {"width 30001", [](PsdBuilder &b) { b.width = 30001; }},
      {"height 0", [](PsdBuilder &b) { b.height = 0; }},
      {"depth 24", [](PsdBuilder &b) { b.depth = 24; }},
      {"mode 5", [](PsdBuilder &b) { b.colorMode = 5; }},
      {"mode 6", [](PsdBuilder &b) { b.colorMode = 6; }},
      {"mode 10", [](PsdBuilder &b) { b.colorMode = 10; }},
      {"depth 1 in RGB", [](PsdBuilder &b) { b.depth = 1; }},
  };
  int w = 0, h = 0;
  EXPECT_EQ(headerStatus(rgbDocument(5, 7).build(), &w, &h), 0);
  EXPECT_EQ(w, 5);
  EXPECT_EQ(h, 7);
  for (const auto &c : bad) {
    // Each case changes a fresh, valid document, so the refusal can be traced to the named change.
    // The header reader and the full load must agree on the status.
    PsdBuilder b = rgbDocument();
    c.change(b);
    Bytes file = b.build();
    EXPECT_EQ(headerStatus(file, &w, &h), 4) << c.what;
    PsdDocument doc;
    EXPECT_EQ(loadBuilt(b, doc), 4) << c.what;
  }
  // Version 2 still reports the size it read.
  PsdBuilder large = rgbDocument(9, 8);
  large.version = 2;
  EXPECT_EQ(headerStatus(large.build(), &w, &h), 4);
  EXPECT_EQ(w, 9);
  EXPECT_EQ(h, 8);
  Bytes signature = rgbDocument().build();
  signature[0] = 'X';
  EXPECT_EQ(headerStatus(signature, &w, &h), 4);
  // Twenty bytes are fewer than the 26 of a full header.
  EXPECT_EQ(headerStatus(Bytes(signature.begin(), signature.begin() + 20), &w, &h), 4);
}

TEST(PsdMerged, RawAndRleRgb) {
  for (uint16_t compression : {0, 1}) {
    PsdBuilder b = rgbDocument(300, 3);  // rows longer than one PackBits run
    b.mergedCompression = compression;
    PsdDocument doc;
    ASSERT_EQ(loadBuilt(b, doc), 0);
    EXPECT_EQ(doc.width, 300u);
    EXPECT_EQ(doc.height, 3u);
    // Every 37th column is checked, from 0 to 296, which reaches past the 128 bytes one packet can
    // hold. The casts repeat the wrapping done when the document was built.
    for (int r = 0; r < 3; r++)
      for (int c = 0; c < 300; c += 37)
        EXPECT_EQ(canvasAt(doc, r, c), (Rgba{uint8_t(r * 16 + c), uint8_t(100 + c), 200 - r, 255}));
  }
}

TEST(PsdMerged, ColourModesAndDepths) {
  struct Case {
    const char *what;
    uint16_t mode, depth, channels;
    std::vector<Bytes> merged;
    Bytes colorData;
    Rgba expected;
    int tolerance;
  };
  // The palette is planar, so the colour of index 7 lies at 7, 263 and 519.
  Bytes palette(768);
  palette[7] = 11;
  palette[256 + 7] = 22;
  palette[512 + 7] = 33;
  // Every case supplies one sample per channel and checks pixel (0, 0). Deeper samples are cut to
  // 8 bits, so 0x00FF gives 0 and 0.5 gives 127. Only the Lab white case allows a rounding
  // difference.
  std::vector<Case> cases = {
      {"grey", 1, 8, 1, {{77}}, {}, {77, 77, 77, 255}, 0},
      {"16-bit high byte", 3, 16, 3, {samples16({0x1234}), samples16({0xFF01}), samples16({0x00FF})}, {}, {0x12, 0xFF, 0, 255}, 0},
      {"32-bit clamped", 3, 32, 3, {samplesFloat({1.5f}), samplesFloat({-0.2f}), samplesFloat({0.5f})}, {}, {255, 0, 127, 255}, 0},
      {"16-bit grey", 1, 16, 1, {samples16({0xABCD})}, {}, {0xAB, 0xAB, 0xAB, 255}, 0},
      {"indexed", 2, 8, 1, {{7}}, palette, {11, 22, 33, 255}, 0},
      {"cmyk white", 4, 8, 4, {{255}, {255}, {255}, {255}}, {}, {255, 255, 255, 255}, 0},
      {"cmyk black", 4, 8, 4, {{255}, {255}, {255}, {0}}, {}, {0, 0, 0, 255}, 0},
      {"lab black", 9, 8, 3, {{0}, {128}, {128}}, {}, {0, 0, 0, 255}, 0},
      {"lab white", 9, 8, 3, {{255}, {128}, {128}}, {}, {255, 255, 255, 255}, 1},
      {"missing colour channels read 0", 3, 8, 1, {{50}}, {}, {50, 0, 0, 255}, 0},
  };
  for (const auto &c : cases) {
    PsdBuilder b;
    b.colorMode = c.mode;
    b.depth = c.depth;
    b.channels = c.channels;
    b.merged = c.merged;
    b.colorData = c.colorData;
    PsdDocument doc;
    ASSERT_EQ(loadBuilt(b, doc), 0) << c.what;
    Rgba got = canvasAt(doc, 0, 0);
    for (int i = 0; i < 4; i++) EXPECT_NEAR(got[size_t(i)], c.expected[size_t(i)], c.tolerance) << c.what << " " << i;
  }
}

// A set bit is black and a clear one is white. Ten pixels take two bytes per row, the last six
// bits being padding. The bytes 0xA0 0x40 set columns 0, 2 and 9, and 0x00 0xC0 sets columns 8 and
// 9.
TEST(PsdMerged, BitmapRowsReadMostSignificantBitFirst) {
  PsdBuilder b;
  b.colorMode = 0;
  b.depth = 1;
  b.channels = 1;
  b.width = 10;
  b.height = 2;
  b.merged = {{0xA0, 0x40, 0x00, 0xC0}};  // row 0: 1010 0000 00, row 1: 0000 0000 11
  for (uint16_t compression : {0, 1}) {
    b.mergedCompression = compression;
    PsdDocument doc;
    ASSERT_EQ(loadBuilt(b, doc), 0);
    const int row0[10] = {0, 255, 0, 255, 255, 255, 255, 255, 255, 0};
    const int row1[10] = {255, 255, 255, 255, 255, 255, 255, 255, 0, 0};
    for (int c = 0; c < 10; c++) {
      EXPECT_EQ(canvasAt(doc, 0, c), (Rgba{row0[c], row0[c], row0[c], 255})) << c;
      EXPECT_EQ(canvasAt(doc, 1, c), (Rgba{row1[c], row1[c], row1[c], 255})) << c;
    }
  }
}

// Status 5 marks data that is recognised but not supported, and 4 marks data that breaks the
// format. Some refusals depend on the selector: 32-bit merged data loads, but asking for a layer
// at that depth does not, and duotone is accepted once "Composite" is asked for.
TEST(PsdMerged, UnsupportedAndBrokenMergedData) {
  struct Case {
    const char *what;
    void (*change)(PsdBuilder &);
    const char *layer;
    int status;
  } cases[] = {
      {"zip", [](PsdBuilder &b) { b.mergedCompression = 2; }, nullptr, 5},
      {"zip with prediction", [](PsdBuilder &b) { b.mergedCompression = 3; }, nullptr, 5},
      {"unknown compression", [](PsdBuilder &b) { b.mergedCompression = 7; }, nullptr, 4},
      {"multichannel", [](PsdBuilder &b) { b.colorMode = 7; }, nullptr, 5},
      {"duotone without selector", [](PsdBuilder &b) { b.colorMode = 8; b.channels = 1; }, nullptr, 5},
      {"32-bit layer", [](PsdBuilder &b) { b.depth = 32; }, "Group", 5},
      {"indexed without palette", [](PsdBuilder &b) { b.colorMode = 2; b.channels = 1; }, nullptr, 4},
  };
  for (const auto &c : cases) {
    PsdBuilder b = rgbDocument();
    c.change(b);
    PsdDocument doc;
    EXPECT_EQ(loadBuilt(b, doc, c.layer), c.status) << c.what;
  }
}

TEST(PsdMerged, DuotoneNeedsCompositeAndUsesItsPalette) {
  PsdBuilder b;
  b.colorMode = 8;
  b.channels = 1;
  // The two pixels hold 0 and 1. Without a duotone resource they are plain grey levels; with one
  // they index its palette, so pixel 1 turns from nearly black to white.
  b.merged = {{0, 1}};
  b.width = 2;
  PsdDocument grey;
  ASSERT_EQ(loadBuilt(b, grey, "Composite"), 0);
  EXPECT_EQ(canvasAt(grey, 0, 1), (Rgba{1, 1, 1, 255}));

  // Resource 1066: version 1, no colour records, two Lab triples (black, then white).
  PsdBuilderResource duotone{1066, "", {0, 1, 0, 0, 0, 2, 0, 128, 128, 255, 128, 128}};
  b.resources.push_back(duotone);
  PsdDocument doc;
  ASSERT_EQ(loadBuilt(b, doc, "Composite"), 0);
  EXPECT_EQ(canvasAt(doc, 0, 0), (Rgba{0, 0, 0, 255}));
  Rgba white = canvasAt(doc, 0, 1);
  for (int i = 0; i < 3; i++) EXPECT_GE(white[size_t(i)], 250);

  // More triples than the palette holds: only 256 are used.
  Bytes many{0, 1, 0, 0, 0x01, 0x2C};
  // The count bytes 0x01 0x2C are 300, matching the triples appended here, so the resource is well
  // formed and only the palette limit is at work.
  for (int k = 0; k < 300; k++) many.insert(many.end(), {uint8_t(k), 128, 128});
  // The list is replaced rather than extended, so that the earlier duotone resource is no longer
  // in the file.
  b.resources = {{1066, "", many}};
  PsdDocument big;
  EXPECT_EQ(loadBuilt(b, big, "Composite"), 0);

  b.resources = {{1066, "", {0, 2, 0, 0, 0, 0}}};  // version 2
  PsdDocument badVersion;
  // An unknown version inside the resource gives 2, not the 4 used for a bad header.
  EXPECT_EQ(loadBuilt(b, badVersion, "Composite"), 2);
}

TEST(PsdResources, NamedResourcesAreSkippedAndAlphaNamesFound) {
  PsdBuilder b = rgbDocument();
  // Three colour channels are followed by two alpha channels in the order of the names, so "Mask",
  // the second name, selects the fifth channel with its value of 128.
  b.channels = 5;
  b.merged.push_back(filled(12, 10));   // "Transparency"
  b.merged.push_back(filled(12, 128));  // "Mask"
  // Names with their length byte, and data too, are padded to an even size. These entries mix odd
  // and even lengths on both sides of resource 1045, so wrong padding would lose the alpha names.
  b.resources.push_back({1000, "odd", filled(5, 1)});
  b.resources.push_back({1001, "even", filled(4, 2)});
  b.resources.push_back({1002, "", filled(1, 3)});
  b.resources.push_back({1045, "x", alphaNamesResource({"Transparency", "Mask"})});
  b.resources.push_back({1003, "after", filled(3, 4)});
  PsdDocument doc;
  ASSERT_EQ(loadBuilt(b, doc, "Composite", "Mask"), 0);
  ASSERT_EQ(doc.alphaNameCount(), 2);
  EXPECT_TRUE(doc.alphaNames[0] == "Transparency");
  EXPECT_TRUE(doc.alphaNames[1] == "Mask");
  expectRgbDocument(doc, 4, 3, 128);
}

TEST(PsdResources, AlphaNameCountsFromTheFileAreBounded) {
  PsdBuilder b = rgbDocument();
  // An empty entry (count 0), a named one, then a count running past the resource.
  Bytes names{0, 0, 0, 0, 0, 0, 0, 2, 0, 'A', 0, 0, 0x7F, 0, 0, 0, 0, 'B'};
  b.resources.push_back({1045, "", names});
  PsdDocument doc;
  ASSERT_EQ(loadBuilt(b, doc), 0);
  // Counts are in 16-bit units and include the closing zero, so a count of 2 reads as "A". The
  // empty entry still takes a place, which keeps later names in line with their channels. The
  // oversized count ends the list without failing the load.
  ASSERT_EQ(doc.alphaNameCount(), 2);
  EXPECT_TRUE(doc.alphaNames[0].empty());
  EXPECT_TRUE(doc.alphaNames[1] == "A");
  // A name whose merged channel does not exist is no alpha channel.
  PsdDocument missing;
  // "A" is the second name and would need a fifth merged channel, but there are only three, so the
  // image stays opaque.
  ASSERT_EQ(loadBuilt(b, missing, "Composite", "A"), 0);
  expectRgbDocument(missing, 4, 3);
}

TEST(PsdResources, ResourceRunningPastItsSectionIsAFormatError) {
  PsdBuilder b = rgbDocument();
  b.resources.push_back({1000, "", filled(8, 0)});
  // The built bytes are patched below: the low byte of the resource's big-endian size goes from 8
  // to 0x40, so it claims 64 bytes in a section that holds 20 in all.
  Bytes file = b.build();
  // The resource's size field sits at 26 + 4 + 4 + 4 (signature) + 2 (id) + 2 (empty name).
  file[26 + 4 + 4 + 8 + 3] = 0x40;
  std::string path = tempPsdPath("resource");
  FILE *f = fopen(path.c_str(), "wb");
  fwrite(file.data(), 1, file.size(), f);
  fclose(f);
  PsdDocument doc;
  EXPECT_EQ(LoadPSDImage(path.c_str(), PsdString(), PsdString(), doc), 4);
  std::remove(path.c_str());
}

// The fourth channel is named "Transparency" and holds 60. It is applied only when a selector
// leads to it, and a name that is not found leaves the image opaque rather than failing.
TEST(PsdSelection, MergedImageAlphaFollowsTheSelectors) {
  PsdBuilder b = rgbDocument();
  b.channels = 4;
  b.merged.push_back(filled(12, 60));
  b.resources.push_back({1045, "", alphaNamesResource({"Transparency"})});
  struct Case {
    const char *layer, *alpha;
    int expectedAlpha;
  } cases[] = {
      {nullptr, nullptr, 255},                 // the application's load
      {"Composite", nullptr, 255},
      {"Composite", "Transparency", 60},
      {"Composite", "Default", 255},
      {nullptr, "Transparency", 60},
      {"Composite", "Nothing", 255},
      {nullptr, "QuilonSingleLayer", 60},      // single-layer path without a layer: the transparency
      {"Composite", "QuilonSingleLayer", 255},
  };
  for (const auto &c : cases) {
    PsdDocument doc;
    ASSERT_EQ(loadBuilt(b, doc, c.layer, c.alpha), 0);
    // The colours are the same for every alpha, so this also shows that they are not multiplied by
    // it.
    expectRgbDocument(doc, 4, 3, c.expectedAlpha);
  }
}

TEST(PsdSelection, MissingFileIsStatusOne) {
  PsdDocument doc;
  // The default-constructed strings stand for no selectors; the status comes from opening the file
  // alone.
  EXPECT_EQ(LoadPSDImage("/nonexistent/qutils/file.psd", PsdString(), PsdString(), doc), 1);
}

}  // namespace
