// PSD layer records and composition: groups, hidden and clipped layers, masks,
// dissolve, pass-through, single-layer selection and damaged layer sections.
#include <gtest/gtest.h>

#include <cstdio>
#include <utility>

#include "image/codecs/psd/psdblend.h"
#include "image/codecs/psd/psdcompose.h"
#include "image/codecs/psd/psdrender.h"
#include "psdtestutil.h"
#include "qutils/image/fpimage.h"
#include "qutils/image/psd.h"

namespace {

// Layer of one solid colour. The channel order is alpha, red, green, blue, so channels[1] is red
// and channels[3] blue; the damage tests overwrite channels by these positions. The rectangle is
// given as top, left, bottom, right.
PsdBuilderLayer pixelLayer(const std::string &name, PsdRect rect, int r, int g, int b, int a = 255) {
  PsdBuilderLayer l;
  l.name = name;
  l.rect = rect;
  const size_t n = size_t(rect.area());
  l.channels = {{-1, filled(n, uint8_t(a))}, {0, filled(n, uint8_t(r))}, {1, filled(n, uint8_t(g))}, {2, filled(n, uint8_t(b))}};
  return l;
}

// A group's opening record holds its name, blend key and opacity, with four channels that have no
// samples.
PsdBuilderLayer groupStart(const std::string &name, const std::string &key = "norm", uint8_t opacity = 255) {
  PsdBuilderLayer l;
  l.name = name;
  l.sectionType = 1;
  l.blendKey = key;
  l.opacity = opacity;
  l.channels = {{-1, {}}, {0, {}}, {1, {}}, {2, {}}};
  return l;
}

// Records run from the bottom layer up, so in the lists below the end record comes before a
// group's layers and groupStart after them.
PsdBuilderLayer groupEnd() {
  PsdBuilderLayer l;
  l.name = "</Layer group>";
  l.sectionType = 3;
  return l;
}

Bytes bigEndian16(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.insert(out.end(), {uint8_t(v >> 8), uint8_t(v)});
  return out;
}

PsdBuilder document(uint32_t width, uint32_t height) {
  PsdBuilder b;
  b.width = width;
  b.height = height;
  // These three values differ from the layer colours in the tests, so a pixel of 11, 22, 33 shows
  // that the merged image was drawn.
  b.merged = {filled(width * height, 11), filled(width * height, 22), filled(width * height, 33)};
  return b;
}

// The default tolerance of 1 allows for floats cut down to bytes.
void expectNear(const Rgba &got, const Rgba &want, int tolerance = 1) {
  for (size_t i = 0; i < 4; i++) EXPECT_NEAR(got[i], want[i], tolerance) << "channel " << i;
}

TEST(PsdLayers, RecordsCountsAndMaskBlocks) {
  PsdBuilder b = document(2, 2);
  b.negativeLayerCount = true;
  b.layers = {pixelLayer("first", {0, 0, 1, 1}, 1, 2, 3), pixelLayer("second", {0, 0, 2, 2}, 4, 5, 6),
              pixelLayer("third", {0, 0, 1, 2}, 7, 8, 9)};
  b.layers[0].hasMask = true;
  b.layers[0].maskBlockSize = 28;
  b.layers[1].hasMask = true;
  b.layers[1].maskRect = {0, 0, 1, 1};
  b.layers[1].maskDefault = 255;
  // Flag 4 inverts the mask; flag 2, tested further down, disables it.
  b.layers[1].maskFlags = 4;
  b.layers[1].channels.push_back({-2, {0}});
  // The fill opacity ends up in the layer's opacity: 128 here.
  b.layers[2].fillOpacity = 128;
  PsdDocument doc;
  // No group is called "nothing", hence status 2, but the records are parsed by then and can be
  // inspected. The count is written as negative and still read as 3. The names show that each
  // record was found at its place after the mask blocks before it.
  EXPECT_EQ(loadBuilt(b, doc, "nothing", "x"), 2);
  ASSERT_EQ(doc.layers.size(), 3u);
  EXPECT_EQ(doc.layerCount, 3);
  EXPECT_EQ(doc.layers[0].mask, nullptr);
  EXPECT_TRUE(doc.layers[0].name == "first");
  EXPECT_TRUE(doc.layers[1].name == "second");
  ASSERT_NE(doc.layers[1].mask, nullptr);
  EXPECT_EQ(doc.layers[1].mask->defaultColor, 255);
  EXPECT_TRUE(doc.layers[1].mask->invert);
  EXPECT_FALSE(doc.layers[1].mask->disabled);
  EXPECT_TRUE(doc.layers[2].name == "third");
  EXPECT_EQ(doc.layers[2].opacity, 128);
}

TEST(PsdLayers, RectanglesFromTheFileAreChecked) {
  // The first two end above their top edge; the third would hold 2.5 billion pixels.
  const PsdRect bad[] = {{0, 0, -1, 2}, {5, 0, 0, 2}, {0, 0, 50000, 50000}};
  for (const auto &r : bad) {
    PsdBuilder b = document(2, 2);
    PsdBuilderLayer l = pixelLayer("x", {0, 0, 0, 0}, 0, 0, 0);
    // Set after pixelLayer, which would otherwise create samples for the bad rectangle.
    l.rect = r;
    l.channels.clear();
    b.layers = {l};
    PsdDocument doc;
    EXPECT_EQ(loadBuilt(b, doc, "x", "QuilonSingleLayer"), 4) << r.top << " " << r.bottom;
  }
}

TEST(PsdGroups, OnlyTopLevelGroupsAreFound) {
  PsdBuilder b = document(2, 2);
  // "Inner" has "Outer" as parent and so cannot be selected, yet its layer "a" shows up when
  // "Outer" is drawn.
  b.layers = {groupEnd(), groupEnd(), pixelLayer("a", {0, 0, 2, 2}, 9, 9, 9), groupStart("Inner"), groupStart("Outer")};
  PsdDocument inner;
  EXPECT_EQ(loadBuilt(b, inner, "Inner", "Default"), 2);
  PsdDocument outer;
  ASSERT_EQ(loadBuilt(b, outer, "Outer", "Default"), 0);
  EXPECT_EQ(canvasAt(outer, 1, 1), (Rgba{9, 9, 9, 255}));
  PsdDocument layer;
  EXPECT_EQ(loadBuilt(b, layer, "a", "Default"), 2);  // a layer is no group
}

TEST(PsdGroups, HiddenLayerWidensTheBoundsButIsNotDrawn) {
  PsdBuilder b = document(4, 4);
  PsdBuilderLayer mul = pixelLayer("mul", {0, 0, 2, 2}, 200, 100, 50);
  mul.blendKey = "mul ";
  mul.opacity = 128;
  PsdBuilderLayer hidden = pixelLayer("hidden", {2, 2, 4, 4}, 255, 255, 255);
  hidden.visible = false;
  b.layers = {groupEnd(), mul, hidden, groupStart("G")};
  PsdDocument doc;
  ASSERT_EQ(loadBuilt(b, doc, "G", "Default"), 0);
  // Nothing lies beneath the layer, so "mul " leaves its colour unchanged and opacity 128 becomes
  // the alpha.
  expectNear(canvasAt(doc, 0, 0), {200, 100, 50, 128});
  EXPECT_EQ(canvasAt(doc, 3, 3), (Rgba{0, 0, 0, 0}));

  // The group's bounds cover the hidden layer too.
  std::string path = tempPsdPath("bounds");
  ASSERT_TRUE(b.write(path));
  PsdDocument parsed;
  parsed.file = fopen(path.c_str(), "rb");
  ASSERT_EQ(parsePsd(parsed, PsdString("G")), 0);
  ASSERT_EQ(buildLayerTree(parsed), 0);
  PsdLayer &group = parsed.layers[3];
  // The end record counts as a child besides the two layers.
  ASSERT_EQ(group.children.size(), 3u);
  computeGroupBounds(group);
  EXPECT_EQ(group.bounds.top, 0);
  EXPECT_EQ(group.bounds.left, 0);
  EXPECT_EQ(group.bounds.bottom, 4);
  EXPECT_EQ(group.bounds.right, 4);
  std::remove(path.c_str());
}

TEST(PsdGroups, ClippedLayersMergeIntoTheirBaseOnly) {
  PsdBuilder b = document(3, 3);
  PsdBuilderLayer hidden = pixelLayer("c1", {0, 0, 2, 2}, 0, 255, 0);
  hidden.clipping = 1;
  hidden.visible = false;
  PsdBuilderLayer clipped = pixelLayer("c2", {1, 1, 3, 3}, 0, 0, 255);
  clipped.clipping = 1;
  // Both clipped layers belong to "base". The hidden one between changes nothing, so (0, 1) stays
  // red; "c2" shows only where it meets the base, at (1, 1).
  b.layers = {groupEnd(), pixelLayer("base", {0, 0, 2, 2}, 255, 0, 0), hidden, clipped, groupStart("G")};
  PsdDocument doc;
  ASSERT_EQ(loadBuilt(b, doc, "G", "Default"), 0);
  EXPECT_EQ(canvasAt(doc, 0, 0), (Rgba{255, 0, 0, 255}));
  EXPECT_EQ(canvasAt(doc, 0, 1), (Rgba{255, 0, 0, 255}));
  EXPECT_EQ(canvasAt(doc, 1, 1), (Rgba{0, 0, 255, 255}));
  EXPECT_EQ(canvasAt(doc, 2, 2), (Rgba{0, 0, 0, 0}));  // outside the base
}

TEST(PsdGroups, MasksScaleTheLayer) {
  // The mask covers the top row with 255 and 0, and defaultColor stands for the bottom row.
  // Inverting turns 255, 0, 0, 0 into 0, 255, 255, 255; a default of 255 leaves the bottom row
  // opaque.
  struct Case {
    uint8_t flags, defaultColor;
    int alpha[4];  // (0,0), (0,1), (1,0), (1,1)
  } cases[] = {
      {0, 0, {255, 0, 0, 0}},
      {4, 0, {0, 255, 255, 255}},        // inverted
      {2, 0, {255, 255, 255, 255}},      // disabled
      {0, 255, {255, 0, 255, 255}},      // white outside the mask
  };
  for (const auto &c : cases) {
    PsdBuilder b = document(2, 2);
    PsdBuilderLayer l = pixelLayer("m", {0, 0, 2, 2}, 50, 60, 70);
    l.hasMask = true;
    l.maskRect = {0, 0, 1, 2};
    l.maskFlags = c.flags;
    l.maskDefault = c.defaultColor;
    l.channels.push_back({-2, {255, 0}});
    b.layers = {groupEnd(), l, groupStart("G")};
    PsdDocument doc;
    ASSERT_EQ(loadBuilt(b, doc, "G", "Default"), 0);
    for (int i = 0; i < 4; i++) EXPECT_EQ(canvasAt(doc, i / 2, i % 2)[3], c.alpha[i]) << int(c.flags) << " " << i;
  }
  // A mask without its channel is no mask.
  PsdBuilder b = document(2, 2);
  PsdBuilderLayer l = pixelLayer("m", {0, 0, 2, 2}, 50, 60, 70);
  l.hasMask = true;
  l.maskRect = {0, 0, 1, 2};
  b.layers = {groupEnd(), l, groupStart("G")};
  PsdDocument doc;
  ASSERT_EQ(loadBuilt(b, doc, "G", "Default"), 0);
  EXPECT_EQ(canvasAt(doc, 1, 1), (Rgba{50, 60, 70, 255}));
}

// Returns the alphas row by row, the order in which the test below steps the generator.
std::vector<int> dissolveAlphas(uint8_t opacity) {
  PsdBuilder b = document(16, 16);
  PsdBuilderLayer d = pixelLayer("d", {0, 0, 16, 16}, 255, 255, 255);
  d.blendKey = "diss";
  d.opacity = opacity;
  b.layers = {groupEnd(), d, groupStart("G")};
  PsdDocument doc;
  EXPECT_EQ(loadBuilt(b, doc, "G", "Default"), 0);
  std::vector<int> alphas;
  for (int r = 0; r < 16; r++)
    for (int c = 0; c < 16; c++) alphas.push_back(canvasAt(doc, r, c)[3]);
  return alphas;
}

TEST(PsdGroups, DissolveUsesAFixedPattern) {
  for (int a : dissolveAlphas(255)) ASSERT_EQ(a, 255);
  std::vector<int> half = dissolveAlphas(128);
  EXPECT_EQ(half, dissolveAlphas(128));
  // The generator restarts from its seed at the layer: x = x * 214013 + 2531011.
  uint32_t x = 737893334u;
  int cleared = 0;
  for (size_t i = 0; i < half.size(); i++) {
    // Unsigned overflow wraps at 32 bits, which is part of the generator.
    x = x * 214013u + 2531011u;
    // Bits 16 to 30 modulo 1001 give 0 to 1000, so random runs from 0 to 1 in thousandths. At
    // opacity 128 a pixel stays if its number is below 0.502.
    float random = float(((x >> 16) & 0x7FFF) % 1001) / 1000.0f;
    ASSERT_EQ(half[i], random < 128 / 255.0f ? 255 : 0) << i;
    cleared += half[i] == 0;
  }
  EXPECT_GT(cleared, 256 * 3 / 10);
  EXPECT_LT(cleared, 256 * 7 / 10);
}

TEST(PsdGroups, PassThroughDrawsOntoTheBackdropWithItsOpacity) {
  // Renders one pixel with the given group key. With "pass", grey times red gives 128, 0, 0; mixed
  // at 0.502 with 255, 0, 0, red is 127 + 64 = 191 and green 0. With "norm" the grey is composed
  // alone and stays 128, 128, 128, so green becomes 128 x 0.502 = 64.
  auto render = [](const std::string &key) {
    PsdBuilder b = document(1, 1);
    PsdBuilderLayer grey = pixelLayer("x", {0, 0, 1, 1}, 128, 128, 128);
    grey.blendKey = "mul ";
    b.layers = {groupEnd(), pixelLayer("red", {0, 0, 1, 1}, 255, 0, 0), groupEnd(), grey, groupStart("P", key, 128),
                groupStart("Top")};
    PsdDocument doc;
    EXPECT_EQ(loadBuilt(b, doc, "Top", "Default"), 0);
    return canvasAt(doc, 0, 0);
  };
  // Multiplied straight onto red with factor 128/255, versus composed on its own first.
  expectNear(render("pass"), {190, 0, 0, 255});
  expectNear(render("norm"), {190, 64, 64, 255});
}

TEST(PsdGroups, GroupAlphaFollowsTheAlphaSelector) {
  PsdBuilder b = document(2, 1);
  b.channels = 4;
  // The fourth merged channel is the alpha channel that the resource names; its samples replace
  // the group's own alpha.
  b.merged.push_back({60, 200});
  b.resources.push_back({1045, "", alphaNamesResource({"Transparency"})});
  b.layers = {groupEnd(), pixelLayer("a", {0, 0, 1, 1}, 10, 20, 30), groupStart("G")};
  PsdDocument doc;
  ASSERT_EQ(loadBuilt(b, doc, "G", "Transparency"), 0);
  expectNear(canvasAt(doc, 0, 0), {10, 20, 30, 60});
  expectNear(canvasAt(doc, 0, 1), {255, 255, 255, 200});  // transparent: flattened to white
}

TEST(PsdGroups, SixteenBitLayersFromLr16) {
  PsdBuilder b = document(2, 1);
  b.depth = 16;
  b.layersInLr16 = true;
  b.merged = {filled(4, 0), filled(4, 0), filled(4, 0)};
  PsdBuilderLayer l;
  l.name = "a";
  l.rect = {0, 0, 1, 2};
  l.channels = {{-1, samples16({0xFFFF, 0x8000})}, {0, samples16({0x1234, 0x5678})}, {1, samples16({0, 0})}, {2, samples16({0xFF00, 0})}};
  b.layers = {groupEnd(), l, groupStart("G")};
  PsdDocument doc;
  ASSERT_EQ(loadBuilt(b, doc, "G", "Default"), 0);
  // The high byte of each sample remains: 0x1234 gives 0x12 and alpha 0x8000 gives 128. The
  // tolerance is 0, as no colours are mixed over an empty canvas.
  expectNear(canvasAt(doc, 0, 0), {0x12, 0, 0xFF, 255}, 0);
  expectNear(canvasAt(doc, 0, 1), {0x56, 0, 0, 128}, 0);
}

TEST(PsdGroups, ZipChannelsInLayers) {
  // 0 is raw, 2 zip and 3 zip with prediction, where each sample is stored as the difference from
  // its left neighbour; rising values reveal a wrong sum.
  for (uint16_t compression : {0, 2, 3}) {
    PsdBuilder b = document(3, 1);
    PsdBuilderLayer l;
    l.name = "a";
    l.rect = {0, 0, 1, 3};
    l.compression = compression;
    l.channels = {{-1, {255, 255, 255}}, {0, {10, 20, 30}}, {1, {40, 50, 60}}, {2, {70, 80, 90}}};
    b.layers = {groupEnd(), l, groupStart("G")};
    PsdDocument doc;
    ASSERT_EQ(loadBuilt(b, doc, "G", "Default"), 0);
    for (int c = 0; c < 3; c++)
      EXPECT_EQ(canvasAt(doc, 0, c), (Rgba{10 + 10 * c, 40 + 10 * c, 70 + 10 * c, 255})) << compression;
  }
}

TEST(PsdGroups, DeepNestingIsAFormatError) {
  PsdBuilder b = document(1, 1);
  const int depth = 10000;
  for (int i = 0; i < depth; i++) b.layers.push_back(groupEnd());
  // The end records come first, so the last start record belongs to the outermost group: "Top" is
  // at the top level and the other groups nest inside it.
  for (int i = 0; i < depth; i++) b.layers.push_back(groupStart(i == depth - 1 ? "Top" : "g"));
  // Without channels and pixels the byte check has nothing to refuse, so the status comes from the
  // nesting.
  for (auto &l : b.layers) l.channels.clear();
  PsdDocument doc;
  EXPECT_EQ(loadBuilt(b, doc, "Top", "Default"), 4);
}

TEST(PsdSingleLayer, LayersOutsideTheOriginShowTheMergedImage) {
  PsdBuilder b = document(4, 12);
  b.layers = {pixelLayer("low", {10, 0, 12, 4}, 200, 0, 0), pixelLayer("top", {0, 0, 2, 2}, 0, 200, 0, 100),
              groupEnd(), groupStart("G")};
  PsdDocument low;
  // "low" starts at row 10, which rectExceeds finds greater than the merged top 0, so the merged
  // image is drawn. "top" starts at the origin and is composed, keeping its alpha 100 and leaving
  // the rest of the canvas empty. "G" has a non-zero sectionType and shows the merged image too.
  ASSERT_EQ(loadBuilt(b, low, "low", "QuilonSingleLayer"), 0);
  for (int r : {0, 5, 11}) EXPECT_EQ(canvasAt(low, r, 1), (Rgba{11, 22, 33, 255}));

  PsdDocument top;
  ASSERT_EQ(loadBuilt(b, top, "top", "QuilonSingleLayer"), 0);
  expectNear(canvasAt(top, 1, 1), {0, 200, 0, 100});
  EXPECT_EQ(canvasAt(top, 5, 3), (Rgba{0, 0, 0, 0}));

  PsdDocument group;
  ASSERT_EQ(loadBuilt(b, group, "G", "QuilonSingleLayer"), 0);
  EXPECT_EQ(canvasAt(group, 3, 3), (Rgba{11, 22, 33, 255}));

  PsdDocument missing;
  EXPECT_EQ(loadBuilt(b, missing, "none", "QuilonSingleLayer"), 2);
}

TEST(PsdGroups, PassThroughMasksMultiplyTheLayersMask) {
  PsdBuilder b = document(2, 2);
  PsdBuilderLayer l = pixelLayer("m", {0, 0, 2, 2}, 50, 60, 70);
  l.hasMask = true;
  l.maskRect = {0, 0, 2, 1};  // left column 128, right column the default 255
  l.maskDefault = 255;
  l.channels.push_back({-2, {128, 128}});
  PsdBuilderLayer pass = groupStart("P", "pass");
  pass.hasMask = true;
  pass.maskRect = {0, 0, 1, 2};  // top row 128, bottom row the default 0
  pass.channels.push_back({-2, {128, 128}});
  b.layers = {groupEnd(), groupEnd(), l, pass, groupStart("G")};
  PsdDocument doc;
  ASSERT_EQ(loadBuilt(b, doc, "G", "Default"), 0);
  const float half = 128 / 255.0f;
  // At (0, 0) both masks are 128: 255 x 0.502 x 0.502 = 64.25, cut to 64. At (0, 1) only the
  // group's mask reduces it. The bottom row is 0 through the group's default, whatever the layer's
  // mask holds.
  const int alpha[4] = {int(255.0f * (half * half)), int(255.0f * half), 0, 0};  // (0,0), (0,1), (1,0), (1,1)
  for (int i = 0; i < 4; i++) EXPECT_EQ(canvasAt(doc, i / 2, i % 2)[3], alpha[i]) << i;
}

TEST(PsdDamage, LayerBytesMustCoverTheirRectangles) {
  // Layer "a" over 4 rows of 300 pixels in group G: PackBits rows take 6 bytes at least.
  struct Case {
    // The text names the case in failures, status is expected on both the group and the
    // single-layer route, and change edits a healthy layer before the file is built.
    const char *what;
    int status;
    void (*change)(PsdBuilderLayer &);
  } cases[] = {
      {"whole", 0, [](PsdBuilderLayer &) {}},
      {"raw one byte short", 2,
       [](PsdBuilderLayer &l) {
         l.compression = 0;
         l.channels[1] = {0, filled(4 * 300 - 1, 9), true};
       }},
      {"raw with a byte more", 0,
       [](PsdBuilderLayer &l) {
         l.compression = 0;
         l.channels[1] = {0, filled(4 * 300 + 1, 9), true};
       }},
      {"8 raw bytes for a million pixels, most outside the document", 2,
       [](PsdBuilderLayer &l) {
         // The whole rectangle counts, not just the 300 x 4 pixels inside the document.
         l.rect = {0, 0, 1000, 1000};
         l.compression = 0;
         for (auto &c : l.channels) c = {c.id, filled(8, 200), true};
       }},
      {"run-length data shorter than its row counts", 2,
       [](PsdBuilderLayer &l) { l.channels[1] = {0, {0, 6, 0}, true}; }},
      {"row counts beyond the channel's data", 2,
       [](PsdBuilderLayer &l) {
         Bytes rows = bigEndian16({6, 6, 6, 600});
         // A run is a length byte and a value: 0x81 repeats 257 - 129 = 128 times, 0xD5 44 times,
         // and 128 + 128 + 44 = 300. The rows are complete; only the last count of 600 points
         // beyond them.
         for (int r = 0; r < 4; r++) rows.insert(rows.end(), {0x81, 9, 0x81, 9, 0xD5, 9});
         l.channels[1] = {0, rows, true};
       }},
      {"a row count below the bytes of its row", 2,
       [](PsdBuilderLayer &l) {
         Bytes rows = bigEndian16({6, 6, 6, 2});
         for (int r = 0; r < 3; r++) rows.insert(rows.end(), {0x81, 9, 0x81, 9, 0xD5, 9});
         // The last row has a single run, 128 of its 300 pixels, and its count of 2 agrees with
         // that.
         rows.insert(rows.end(), {0x81, 9});
         l.channels[1] = {0, rows, true};
       }},
      {"zip data too short to inflate to the rectangle", 2,
       [](PsdBuilderLayer &l) {
         l.rect = {0, 0, 1000, 1000};
         l.compression = 2;
         // These bytes inflate to 100 samples. Deflate reaches about 1032 to 1, so a million
         // pixels need some 969 bytes at least, and the compressed length alone shows the
         // shortage.
         for (auto &c : l.channels) c = {c.id, zipBytes(filled(100, 0)), true};
       }},
      {"zip data at deflate's highest ratio", 0,
       [](PsdBuilderLayer &l) {
         l.rect = {0, 0, 1000, 1000};
         l.compression = 2;
         // A million equal samples come close to that ratio and must still pass, so the limit may
         // not be set stricter.
         for (auto &c : l.channels) c = {c.id, zipBytes(filled(1000000, 0)), true};
       }},
      {"an unknown compression", 2, [](PsdBuilderLayer &l) { l.compression = 7; }},
      {"no green channel", 2, [](PsdBuilderLayer &l) { l.channels.erase(l.channels.begin() + 2); }},
      {"no channels", 2, [](PsdBuilderLayer &l) { l.channels.clear(); }},
      {"no channels and no pixels", 0,
       [](PsdBuilderLayer &l) {
         l.channels.clear();
         l.rect = {};
       }},
      {"no transparency (a background layer)", 0, [](PsdBuilderLayer &l) { l.channels.erase(l.channels.begin()); }},
      {"hidden, with short data", 2,
       [](PsdBuilderLayer &l) {
         l.visible = false;
         l.channels[3] = {2, {0, 6}, true};
       }},
      {"mask data short of the mask's rectangle", 2,
       [](PsdBuilderLayer &l) {
         l.hasMask = true;
         l.maskRect = {0, 0, 2, 2};
         // Both row counts say 2 bytes, but the bytes of the second row are absent.
         l.channels.push_back({-2, {0, 2, 0, 2, 0x81, 9}, true});
       }},
      {"a second red channel and a user mask, never decoded, with short data", 0,
       [](PsdBuilderLayer &l) {
         l.channels.push_back({0, {0, 6}, true});
         l.channels.push_back({-3, {0, 6}, true});
       }},
  };
  for (const auto &c : cases) {
    PsdBuilder b = document(300, 4);
    // Fits the document exactly, so the single-layer route composes it unless the change enlarges
    // it.
    PsdBuilderLayer l = pixelLayer("a", {0, 0, 4, 300}, 9, 9, 9);
    c.change(l);
    b.layers = {groupEnd(), l, groupStart("G")};
    PsdDocument group, single, merged;
    // The group and single-layer routes must agree because both run checkLayerBytes; null
    // selectors lead to the merged image, which does not.
    EXPECT_EQ(loadBuilt(b, group, "G", "Default"), c.status) << c.what;
    EXPECT_EQ(loadBuilt(b, single, "a", "QuilonSingleLayer"), c.status) << c.what;
    EXPECT_EQ(loadBuilt(b, merged, nullptr, nullptr), 0) << c.what;  // layers are not read
    // The last pixel of the last row shows that decoding reached the end. The area excludes cases
    // with a changed rectangle.
    if (c.status == 0 && l.visible && l.rect.area() == 1200) EXPECT_EQ(canvasAt(group, 3, 299)[0], 9) << c.what;
  }
  // 16-bit layers (kept in "Lr16") take two bytes a sample.
  for (auto [bytes, status] : {std::pair{3, 2}, std::pair{6, 0}}) {
    // Three pixels need 6 bytes a channel, so 3 bytes are refused.
    PsdBuilder b = document(3, 1);
    b.depth = 16;
    b.layersInLr16 = true;
    b.merged = {filled(6, 0), filled(6, 0), filled(6, 0)};
    PsdBuilderLayer l = pixelLayer("a", {0, 0, 1, 3}, 0, 0, 0);
    l.compression = 0;
    for (auto &c : l.channels) c = {c.id, filled(size_t(bytes), 0x80), true};
    b.layers = {groupEnd(), l, groupStart("G")};
    PsdDocument doc;
    EXPECT_EQ(loadBuilt(b, doc, "G", "Default"), status) << bytes;
  }
  // Through the loader: a read error, no pixels.
  PsdBuilder b = document(300, 4);
  b.layers = {groupEnd(), pixelLayer("a", {0, 0, 4, 300}, 9, 9, 9), groupStart("G")};
  // Four rows of 300 pixels with no channels at all give status 2, which the loader passes on as
  // the error code with its message.
  b.layers[1].channels.clear();
  const std::string path = tempPsdPath("uncovered");
  ASSERT_TRUE(b.write(path));
  FPImage image;
  const QUtils::ErrorChain e = LoadPSDFile(path.c_str(), "G", "Default", &image, nullptr);
  EXPECT_EQ(e.getErrorCode(), 2);
  char text[128];
  e.getErrorMessages(text, sizeof text);
  EXPECT_STREQ(text, "[LoadPSDFile] PSD data cut short or out of place");
  std::remove(path.c_str());
}

TEST(PsdDamage, CompositionCostsWhatTheBytesHold) {
  // 200 grey layers over a million pixels each in about 40 kB: refused before anything is composed.
  PsdBuilder many;
  many.colorMode = 1;
  many.channels = 1;
  many.width = many.height = 1000;  // merged rows of zeros: 18 bytes each
  many.layers.push_back(groupEnd());
  for (int i = 0; i < 200; i++) {
    PsdBuilderLayer l;
    l.name = "l";
    l.rect = {0, 0, 1000, 1000};
    l.compression = 0;
    // Each channel has 8 bytes where a million are needed, so checkLayerBytes refuses before a
    // canvas is allocated.
    l.channels = {{-1, filled(8, 100), true}, {0, filled(8, 100), true}};
    many.layers.push_back(l);
  }
  many.layers.push_back(groupStart("G"));
  EXPECT_LT(many.build().size(), size_t(45000));
  PsdDocument refused;
  EXPECT_EQ(loadBuilt(many, refused, "G", "Default"), 2);

  // 64 nested groups around one layer that covers the document: each group is composed once
  // over its own rectangle, the layer's.
  PsdBuilder nested = document(256, 16);
  for (int i = 0; i < 64; i++) nested.layers.push_back(groupEnd());
  nested.layers.push_back(pixelLayer("inner", {0, 0, 16, 256}, 90, 200, 30, 200));
  for (int i = 0; i < 64; i++) nested.layers.push_back(groupStart(i == 63 ? "G" : "g"));
  PsdDocument doc;
  ASSERT_EQ(loadBuilt(nested, doc, "G", "Default"), 0);
  const PsdBlendFunction normal = psdBlendFunction("norm");
  Rgba want = {90, 200, 30, 200};
  // This takes 65 rounds: the layer onto the innermost group, then 64 groups each onto the next
  // target. Every round goes back to bytes, so rounding losses are carried along and must match
  // exactly.
  for (int level = 0; level <= 64; level++) {  // onto each group's target, then the canvas
    const float b[4] = {0, 0, 0, 0}, s[4] = {want[0] / 255.0f, want[1] / 255.0f, want[2] / 255.0f, want[3] / 255.0f};
    float r[4];
    normal(b, s, r);
    for (int k = 0; k < 4; k++) want[size_t(k)] = psdToByte(r[k]);
  }
  // Had no round changed the colour, a missing or extra level would go unnoticed.
  EXPECT_NE(want[0], 90);  // the levels show
  for (int r : {0, 15})
    for (int c : {0, 255}) EXPECT_EQ(canvasAt(doc, r, c), want) << r << "," << c;
}

TEST(PsdDamage, EveryTruncationFailsCleanly) {
  PsdBuilder b = document(3, 2);
  PsdBuilderLayer masked = pixelLayer("m", {0, 0, 2, 3}, 1, 2, 3);
  masked.hasMask = true;
  masked.maskRect = {0, 0, 1, 1};
  masked.channels.push_back({-2, {128}});
  b.resources.push_back({1045, "n", alphaNamesResource({"A"})});
  b.layers = {groupEnd(), masked, pixelLayer("x", {1, 1, 2, 3}, 4, 5, 6), groupStart("G")};
  const Bytes file = b.build();
  // Tries each length from an empty file to one byte short of the whole. The merged image is last
  // in the file, yet selecting "G" must fail on a cut there too, although its pixels come from the
  // layers.
  for (size_t n = 0; n < file.size(); n++) {
    std::string path = tempPsdPath("cut");
    FILE *f = fopen(path.c_str(), "wb");
    fwrite(file.data(), 1, n, f);
    fclose(f);
    for (const char *layer : {"", "G"}) {
      PsdDocument doc;
      int status = LoadPSDImage(path.c_str(), PsdString(layer), PsdString("A"), doc);
      EXPECT_TRUE(status == 2 || status == 4) << n << " " << layer << " status " << status;
    }
    std::remove(path.c_str());
  }
}

}  // namespace
