// The batch settings' preference forms, Reset, the presets and the writer format split.
#include "app/batch/batchsettings.h"

#include <gtest/gtest.h>

#include "persist/persistent.h"
#include "qutils/processors.h"

namespace {

// Most numbers are stored as value + 1, so that 0 can mean "not set" and give the default: 91
// loads as quality 90, while 0 loads as 85. The EXR bits, thread count and output format are
// stored unshifted, but a 0 for the bits or threads still gives the default.
TEST(BatchSettings, LoadKeepsOrTakesStoredValues) {
  struct Case {
    const char* key;
    const char* stored;  // null: absent
    int BatchSettings::*field;
    int expected;
  } cases[] = {
      {"dds.direction", nullptr, &BatchSettings::direction, 1},
      {"dds.direction", "0", &BatchSettings::direction, 1},
      {"dds.direction", "1", &BatchSettings::direction, 0},
      {"dds.jpeg_compression", "91", &BatchSettings::jpegQuality, 90},
      {"dds.jpeg_compression", "0", &BatchSettings::jpegQuality, 85},
      {"dds.exr_bits", "32", &BatchSettings::exrBits, 32},
      {"dds.exr_bits", "0", &BatchSettings::exrBits, 16},
      {"dds.png_compression", "1", &BatchSettings::pngCompression, 0},
      {"dds.num_threads", "0", &BatchSettings::numThreads, QUtils::getNumProcessors()},
      {"dds.num_threads", "5", &BatchSettings::numThreads, 5},
      {"dds.output_format", "3", &BatchSettings::outputFormat, 3},
  };
  for (const Case& c : cases) {
    // A new store and new settings for each case, so no value carries over from the one before.
    Persistent store;
    if (c.stored) store.set(c.key, c.stored);
    BatchSettings s;
    s.load(store);
    EXPECT_EQ(s.*c.field, c.expected) << c.key << " = " << (c.stored ? c.stored : "(absent)");
  }
}

TEST(BatchSettings, SaveWritesPlusOneFormsAndRoundTrips) {
  Persistent store;
  BatchSettings s;
  // A direction of 0 differs from the default of 1, so the round trip fails if the key is not
  // saved or is read back without the shift.
  s.direction = 0;
  s.quality = 2;
  s.pngCompression = 0;
  s.jpegQuality = 90;
  s.exrBits = 32;
  s.outputDir = "/tmp/out dir";
  s.lowPriority = 1;
  s.save(store);
  // The fallback of -1 is no valid stored form, so a key that was not written fails the check
  // instead of passing by chance.
  EXPECT_EQ(store.getInt("dds.direction", -1), 1);
  EXPECT_EQ(store.getInt("dds.quality", -1), 3);
  EXPECT_EQ(store.getInt("dds.png_compression", -1), 1);
  EXPECT_EQ(store.getInt("dds.jpeg_compression", -1), 91);
  EXPECT_EQ(store.getInt("dds.exr_bits", -1), 32);
  EXPECT_EQ(store.get("dds.out_dir"), wxT("/tmp/out dir"));
  BatchSettings back;
  back.load(store);
  EXPECT_EQ(back.direction, 0);
  EXPECT_EQ(back.quality, 2);
  EXPECT_EQ(back.pngCompression, 0);
  EXPECT_EQ(back.jpegQuality, 90);
  EXPECT_EQ(back.outputDir, "/tmp/out dir");
  EXPECT_EQ(back.lowPriority, 1);
}

TEST(BatchSettings, AbsentOutputDirIsAddedEmpty) {
  Persistent store;
  BatchSettings s;
  s.outputDir = "x";
  s.load(store);
  // Loading replaces the old folder even though the store has none, and it also adds the missing
  // key to the store.
  EXPECT_EQ(s.outputDir, "");
  EXPECT_GE(store.indexOf("dds.out_dir"), 0);
}

TEST(BatchSettings, ResetKeepsDirectionFolderAndPriority) {
  BatchSettings s;
  s.direction = 0;
  s.outputDir = "/out";
  s.lowPriority = 1;
  s.numThreads = 3;
  s.jpegQuality = 12;
  s.outputFormat = 4;
  // Direction, folder and priority are the user's choices and survive. The thread count, JPEG
  // quality and output format set above go back to their defaults.
  s.resetKeepingChoices();
  EXPECT_EQ(s.direction, 0);
  EXPECT_EQ(s.outputDir, "/out");
  EXPECT_EQ(s.lowPriority, 1);
  EXPECT_EQ(s.numThreads, QUtils::getNumProcessors());
  EXPECT_EQ(s.jpegQuality, 85);
  EXPECT_EQ(s.outputFormat, 0);
}

TEST(BatchSettings, Presets) {
  BatchSettings map;
  map.setForDistortionMap();
  EXPECT_EQ(map.direction, 1);
  EXPECT_EQ(map.distortionMapOnly, 1);
  EXPECT_EQ(map.mapScale, 1);
  EXPECT_EQ(map.outputFormat, 7);
  EXPECT_EQ(map.exrBits, 32);
  EXPECT_EQ(map.exrCompression, 1);
  BatchSettings preview;
  preview.setForMapPreview();
  EXPECT_EQ(preview.direction, 1);
  EXPECT_EQ(preview.distortionMapOnly, 1);
  EXPECT_EQ(preview.mapScale, 4);
  EXPECT_EQ(preview.outputFormat, 0);
  // The seventh writable format is EXR.
  OutputFormatTables t = buildOutputFormatTables();
  ASSERT_GE(t.writable.size(), 7u);
  // outputFormat counts from 1, so 7 is row 6 of the table. The preset relies on EXR keeping that
  // place.
  EXPECT_STREQ(t.writable[map.outputFormat - 1].firstExtension, "exr");
}

TEST(OutputFormats, NineWritableTwoUnwritable) {
  OutputFormatTables t = buildOutputFormatTables();
  std::vector<std::string> writable, unwritable;
  for (const auto& e : t.writable) writable.push_back(e.firstExtension);
  for (const auto& e : t.unwritable) unwritable.push_back(e.firstExtension);
  // The order is checked along with the names, because settings store a format as its position:
  // with a row put in front, a stored 3 would no longer mean tga.
  EXPECT_EQ(writable, (std::vector<std::string>{"png", "bmp", "tga", "hdr", "sgi", "jpg", "exr", "pic", "tif"}));
  EXPECT_EQ(unwritable, (std::vector<std::string>{"psd", "qlimg"}));
  for (const auto& e : t.writable) {
    EXPECT_FALSE(e.description.empty());
    EXPECT_EQ(e.extensions.front(), e.firstExtension);
  }
  // Writer indexes name the writer's own rows.
  EXPECT_LT(t.writable[0].writerIndex, t.writable[1].writerIndex);
}

}  // namespace
