// PSD loading entry points: the loader-table row, header records, status codes and the
// copy of the canvas into float image buffers.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "qutils/image/fpimage.h"
#include "qutils/image/loaders.h"
#include "qutils/image/psd.h"
#include "psdtestutil.h"

namespace {

PsdBuilder smallDocument() {
  PsdBuilder b;
  b.width = 3;
  b.height = 2;
  b.channels = 4;
  b.merged = {{0, 51, 102, 153, 204, 255}, filled(6, 255), filled(6, 0), filled(6, 17)};
  b.resources.push_back({1045, "", alphaNamesResource({"Transparency"})});
  return b;
}

std::string written(const PsdBuilder &b, const std::string &suffix) {
  std::string path = tempPsdPath("file") + suffix;
  EXPECT_TRUE(b.write(path));
  return path;
}

class FailingBuffer : public ImgBuffer {
public:
  void setSize(int, int) override {}
  bool allocate() override { return false; }
  void release() override {}
  void setPixelRGB(int, int, unsigned) override {}
  void setPixelFloat(int, int, float, float, float, float) override {}
};

class RecordingAllocations : public FailingBuffer {
public:
  bool allocate() override {
    ++allocations;
    return false;
  }
  int allocations = 0;
};

TEST(PsdFile, LoadsFloatPixelsThroughTheLoaderTable) {
  for (const char *suffix : {"", ".bin"}) {  // by extension, and by content
    std::string path = written(smallDocument(), suffix);
    FPImage image;
    IMGINFO info{};
    ASSERT_FALSE(LoadImageFileSimple(path.c_str(), &image, &info).isError()) << suffix;
    EXPECT_EQ(info.width, 3);
    EXPECT_EQ(info.height, 2);
    EXPECT_EQ(info.bits, 32);
    EXPECT_EQ(info.channels, 4);
    EXPECT_EQ(info.bytesPerPixel, 4);
    for (int x = 0; x < 3; x++) {
      for (int y = 0; y < 2; y++) {
        const float *p = image.getPixel(x, y);
        EXPECT_FLOAT_EQ(p[0], (y * 3 + x) * 51 / 255.0f);
        EXPECT_FLOAT_EQ(p[1], 1.0f);
        EXPECT_FLOAT_EQ(p[2], 0.0f);
        EXPECT_FLOAT_EQ(p[3], 1.0f);  // the stored transparency is not applied without selectors
      }
    }
    IMGINFO header{};
    ASSERT_FALSE(LoadImageHeader(path.c_str(), &header).isError());
    EXPECT_EQ(header.width, 3);
    EXPECT_EQ(header.height, 2);
    EXPECT_EQ(header.bytesPerPixel, 4);
    std::remove(path.c_str());
  }
}

TEST(PsdFile, SelectorsReachTheReader) {
  std::string path = written(smallDocument(), "");
  FPImage image;
  ASSERT_FALSE(LoadImageFile(path.c_str(), "Composite", "Transparency", &image, nullptr).isError());
  EXPECT_FLOAT_EQ(image.getPixel(0, 0)[3], int(17 / 255.0f * 255) / 255.0f);
  std::remove(path.c_str());
}

TEST(PsdFile, StatusCodes) {
  const int expected[] = {0, 1, 2, 7, 3, 5, 6, 6, 6};
  for (int status = 0; status <= 8; status++) EXPECT_EQ(psdStatusToImageCode(status), expected[status]) << status;
  EXPECT_EQ(psdStatusToImageCode(-1), 6);

  QUtils::ErrorChain missing = LoadPSDHeader("/nonexistent/qutils/x.psd", nullptr);
  ASSERT_EQ(missing.getErrorCode(), 1);
  EXPECT_STREQ(missing.getRecord()->message, "cannot open file");
  FPImage image;
  EXPECT_EQ(LoadPSDFile("/nonexistent/qutils/x.psd", nullptr, nullptr, &image, nullptr).getErrorCode(), 1);

  struct Case {
    const char *what;
    void (*change)(PsdBuilder &);
    const char *layer, *alpha;
    int code;
  } cases[] = {
      {"bad signature", [](PsdBuilder &b) { b.version = 2; }, nullptr, nullptr, 3},
      {"zip merged", [](PsdBuilder &b) { b.mergedCompression = 2; }, nullptr, nullptr, 5},
      {"unknown compression", [](PsdBuilder &b) { b.mergedCompression = 9; }, nullptr, nullptr, 3},
      {"group not found", [](PsdBuilder &) {}, "Group", "Default", 2},
  };
  for (const auto &c : cases) {
    PsdBuilder b = smallDocument();
    c.change(b);
    std::string path = written(b, "");
    EXPECT_EQ(LoadPSDFile(path.c_str(), c.layer, c.alpha, &image, nullptr).getErrorCode(), c.code) << c.what;
    std::remove(path.c_str());
  }
  PsdBuilder b = smallDocument();
  Bytes file = b.build();
  file.resize(file.size() - 3);
  std::string cut = tempPsdPath("cut");
  FILE *f = fopen(cut.c_str(), "wb");
  fwrite(file.data(), 1, file.size(), f);
  fclose(f);
  EXPECT_EQ(LoadPSDFile(cut.c_str(), nullptr, nullptr, &image, nullptr).getErrorCode(), 2);
  std::remove(cut.c_str());

  std::string path = written(smallDocument(), "");
  FailingBuffer failing;
  EXPECT_EQ(LoadPSDFile(path.c_str(), nullptr, nullptr, &failing, nullptr).getErrorCode(), 4);
  std::remove(path.c_str());
}

// Run-length merged data that ends early: code 2, with the rows decoded before the cut in the
// image and the rest 0 (pixel 1 of a cut row is beyond its data).
TEST(PsdFile, CutMergedDataIsAReadErrorWithTheRowsBeforeKept) {
  PsdBuilder b;
  b.width = 4;
  b.height = 6;
  Bytes rows[3];
  for (int c = 0; c < 3; c++)
    for (int y = 0; y < 6; y++)
      for (int x = 0; x < 4; x++) rows[c].push_back(uint8_t(40 * c + 10 * y + 4 + x));
  b.merged = {rows[0], rows[1], rows[2]};
  const Bytes whole = b.build();
  // Every row packs into one literal packet of 5 bytes: the counts of 3 x 6 rows, then 90 bytes
  // of rows.
  const size_t counts = whole.size() - 90 - 36;
  struct Case {
    const char *what;
    Bytes file;
    int keptRows[3];  // per channel
  } cases[] = {
      {"file cut in the blue rows", Bytes(whole.begin(), whole.end() - 13), {6, 6, 3}},
      {"red row 2 of no bytes", whole, {2, 0, 0}},
  };
  cases[1].file[counts + 2 * 2 + 1] = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = tempPsdPath("cutrows");
    FILE *f = fopen(path.c_str(), "wb");
    fwrite(c.file.data(), 1, c.file.size(), f);
    fclose(f);
    FPImage image;
    IMGINFO info{};
    EXPECT_EQ(LoadPSDFile(path.c_str(), nullptr, nullptr, &image, &info).getErrorCode(), 2);
    EXPECT_EQ(info.width, 4);
    for (int ch = 0; ch < 3; ch++)
      for (int y = 0; y < 6; y++) {
        float expected = y < c.keptRows[ch] ? float(40 * ch + 10 * y + 5) / 255.0f : 0.0f;
        EXPECT_FLOAT_EQ(image.getPixel(1, y)[ch], expected) << "channel " << ch << " row " << y;
      }
    std::remove(path.c_str());
  }
}

// Run-length merged data that cannot fill its rows (a PackBits row takes at least two bytes per
// 128 samples) is refused before the channels, the canvas or the target take their memory.
TEST(PsdFile, MergedDataTooShortForItsRowsIsRefusedBeforeAllocating) {
  for (uint32_t rows : {160u, 320u, 480u}) {
    SCOPED_TRACE(rows);
    // RGB, 8 bits, 30000 wide; no colour data, resources or layers; run-length merged data
    // whose every row count is 0.
    Bytes file = {'8', 'B', 'P', 'S', 0, 1, 0, 0, 0, 0, 0, 0, 0, 3};
    for (uint32_t v : {rows, 30000u})
      for (int k = 3; k >= 0; k--) file.push_back(uint8_t(v >> (8 * k)));
    file.insert(file.end(), {0, 8, 0, 3});
    file.resize(file.size() + 12, 0);
    file.insert(file.end(), {0, 1});
    file.resize(file.size() + 2 * 3 * rows, 0);
    std::string path = tempPsdPath("zerocounts");
    FILE *f = fopen(path.c_str(), "wb");
    fwrite(file.data(), 1, file.size(), f);
    fclose(f);
    RecordingAllocations image;
    QUtils::ErrorChain e = LoadPSDFile(path.c_str(), nullptr, nullptr, &image, nullptr);
    EXPECT_EQ(e.getErrorCode(), 2);
    EXPECT_STREQ(e.getRecord()->message, "PSD data cut short or out of place");
    EXPECT_EQ(image.allocations, 0);
    std::remove(path.c_str());
  }
}

}  // namespace
