// The profile document: entries and records in step, cell texts, Exif focal lengths, selection,
// sort, checks, consolidation, command states and the grid's layout arithmetic.
#include "app/doc/profiledocument.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "core/tests/support/scratchfolder.h"

using QUtilsTest::ScratchFolder;

namespace {

// Fills only what the tests vary. The other fields and parameters keep the defaults of
// CalibrationEntry, which several expected values below depend on.
CalibrationEntry entry(const char* path, float focal, bool analysed, double k1 = 0.0) {
  CalibrationEntry e;
  std::snprintf(e.photoFile, sizeof e.photoFile, "%s", path);
  e.focalLength = focal;
  e.flags = analysed ? CalibrationEntry::FLAG_ANALYSED : 0;
  e.params.k1 = k1;
  return e;
}

// Goes through setProfile rather than assigning the profile directly, so that the records table
// gets one record per entry as well.
ProfileDocument documentOf(const std::vector<CalibrationEntry>& entries) {
  DistortionProfile p;
  p.setCount(static_cast<int>(entries.size()));
  for (size_t i = 0; i < entries.size(); ++i) p[static_cast<int>(i)] = entries[i];
  ProfileDocument doc;
  doc.setProfile(p);
  return doc;
}

std::vector<std::string> names(const ProfileDocument& doc) {
  std::vector<std::string> out;
  for (int i = 0; i < doc.count(); ++i) out.push_back(doc.profile[i].photoFile);
  return out;
}

// A JPEG holding only an Exif block. Sub-IFD tags in ascending order: rationals (type 5) give
// numerator / denominator, others one value.
struct Tag {
  uint16_t tag, type;
  uint32_t value, denominator = 1;
};
// Builds the smallest layout the tests need: an 8-byte little-endian TIFF header, a first
// directory holding just the pointer to the Exif directory, that directory, then the rational
// values. The first directory takes 2 + 12 + 4 bytes after the header, which puts the Exif
// directory at offset 26.
std::string exifJpeg(const std::vector<Tag>& tags) {
  std::vector<uint8_t> t = {'I', 'I', 42, 0, 8, 0, 0, 0};
  auto u16 = [&](uint32_t v) { t.push_back(v & 0xFF), t.push_back((v >> 8) & 0xFF); };
  auto u32 = [&](uint32_t v) { u16(v & 0xFFFF), u16(v >> 16); };
  u16(1);
  u16(34665), u16(4), u32(1), u32(26);
  u32(0);
  // Offset of the first byte after the Exif directory, where the rationals start. With one tag it
  // is 26 + 2 + 12 + 4 = 44.
  uint32_t data = 26 + 2 + 12 * static_cast<uint32_t>(tags.size()) + 4;
  u16(static_cast<uint32_t>(tags.size()));
  for (const Tag& tag : tags) {
    u16(tag.tag), u16(tag.type), u32(1);
    // A rational takes 8 bytes and does not fit the 4-byte value field, so the field holds its
    // offset. Shorter types sit in the field itself; in little-endian order a 16-bit value written
    // as 32 bits still lands in the first two bytes.
    if (tag.type == 5) {
      u32(data);
      data += 8;
    } else {
      u32(tag.value);
    }
  }
  u32(0);
  // The pairs must follow in the same order in which the offsets were handed out above.
  for (const Tag& tag : tags)
    if (tag.type == 5) u32(tag.value), u32(tag.denominator);
  // The explicit length 6 keeps the two zero bytes, which a plain C string conversion would cut
  // off.
  std::string payload = std::string("Exif\0\0", 6) + std::string(t.begin(), t.end());
  // A JPEG segment length counts its own two bytes but not the marker, and is stored high byte
  // first, unlike the TIFF data inside.
  const size_t len = payload.size() + 2;
  return std::string("\xFF\xD8\xFF\xE1", 4) + char(len >> 8) + char(len & 0xFF) + payload + "\xFF\xD9";
}

// The optical focal length as a rational: 350 / 10 = 35 mm.
const Tag kFocal35mm = {37386, 5, 350, 10};

TEST(ProfileDocument, CellTexts) {
  ProfileDocument doc = documentOf({entry("/a/p.jpg", 24.5f, true, -0.01234), entry("/a/q.jpg", 0, false)});
  EXPECT_EQ(doc.cellText(0, 0), "/a/p.jpg");
  EXPECT_EQ(doc.cellText(0, 1), "24.500");
  EXPECT_EQ(doc.cellText(0, 2), "1.0000");
  EXPECT_EQ(doc.cellText(0, 3), "-0.0123");
  EXPECT_EQ(doc.cellText(0, 5), "1.0000");
  EXPECT_EQ(doc.cellText(1, 1), "-");
  // An unanalysed entry shows dashes for its parameters even though they hold default numbers.
  for (int c = 2; c < 8; ++c) EXPECT_EQ(doc.cellText(1, c), "-");
  doc.profile[1].focalLength = -3;
  EXPECT_EQ(doc.cellText(1, 1), "-");
}

TEST(ProfileDocument, FocalLengthFromExif) {
  ScratchFolder t;
  ScratchFolder::writeFile(t / "f35.jpg", exifJpeg({kFocal35mm, {41989, 3, 50}}));
  ScratchFolder::writeFile(t / "optical.jpg", exifJpeg({kFocal35mm}));
  ScratchFolder::writeFile(t / "none.jpg", exifJpeg({}));
  // 1800 pixels at 1000 per centimetre: an 18 mm sensor, taken as the 17.3 mm standard width.
  ScratchFolder::writeFile(t / "sensor.jpg", exifJpeg({kFocal35mm, {40962, 4, 1800}, {41486, 5, 1000}, {41488, 3, 3}}));
  // Opening a FIFO for reading normally waits for a writer, so the fill has to find out that this
  // is no regular file before it opens it.
  ASSERT_EQ(mkfifo((t / "fifo.jpg").c_str(), 0600), 0);
  ProfileDocument doc;
  for (const char* n : {"f35.jpg", "optical.jpg", "none.jpg", "fifo.jpg", "missing.jpg", "sensor.jpg"})
    doc.addEntry((t / n).c_str());
  bool optical = false;
  EXPECT_TRUE(doc.fillFocalLength(0, &optical));
  // Both tags are present, and the 35 mm value of 50 wins over the optical 35.
  EXPECT_EQ(doc.profile[0].focalLength, 50.0f);
  EXPECT_FALSE(optical);
  EXPECT_TRUE(doc.fillFocalLength(1, &optical));
  EXPECT_EQ(doc.profile[1].focalLength, 35.0f);
  EXPECT_TRUE(optical);
  // The fill before left this true. Clearing it lets the check after the loop show that failed
  // fills do not set it.
  optical = false;
  for (int i = 2; i < 5; ++i) {  // no tag, a FIFO (must not block), a missing file
    EXPECT_FALSE(doc.fillFocalLength(i, &optical));
    EXPECT_EQ(doc.cellText(i, 1), "-");
  }
  EXPECT_FALSE(optical);
  EXPECT_TRUE(doc.fillFocalLength(5, &optical));
  // The optical 35 mm is scaled by full-frame width over sensor width, about 72.83 mm. That is an
  // equivalent value, so the optical-only flag stays false.
  EXPECT_FLOAT_EQ(doc.profile[5].focalLength, 35.0f * 36.0f / 17.3f);
  EXPECT_FALSE(optical);
  // A photo tagged anew after it was read gives its new value.
  ScratchFolder::writeFile(t / "f35.jpg", exifJpeg({kFocal35mm, {41989, 3, 85}, {40962, 4, 1800}}));
  // The added third tag makes the file 12 bytes longer, so the cached values no longer match even
  // if both writes carry the same modification time. The focal length must go back to 0 because a
  // positive one is never refilled.
  doc.profile[0].focalLength = 0;
  EXPECT_TRUE(doc.fillFocalLength(0, nullptr));
  EXPECT_EQ(doc.profile[0].focalLength, 85.0f);
  // A known focal length is kept.
  doc.profile[1].focalLength = 28;
  EXPECT_FALSE(doc.fillFocalLength(1, nullptr));
  EXPECT_EQ(doc.profile[1].focalLength, 28.0f);
}

TEST(ProfileDocument, EntriesAndRecordsStayInStep) {
  ProfileDocument doc;
  const std::string longPath(400, 'x');
  doc.addEntry("/a");
  doc.addEntry(longPath.c_str());
  doc.addEntry("/c");
  // The 400-character path is cut to 259 characters and still ends in a terminator.
  EXPECT_EQ(std::strlen(doc.profile[1].photoFile), 259u);
  ASSERT_EQ(doc.records.count, 3);
  // Marks the record of "/c". After row 1 is removed the mark must turn up at index 1, next to the
  // same entry.
  doc.records[2].selectedLine = 7;
  doc.setModified(true);
  doc.removeEntry(1);
  EXPECT_EQ(names(doc), (std::vector<std::string>{"/a", "/c"}));
  EXPECT_EQ(doc.records.count, 2);
  EXPECT_EQ(doc.records[1].selectedLine, 7);
  EXPECT_TRUE(doc.modified);
  EXPECT_TRUE(doc.states.save && doc.states.saveAs && doc.states.exportProfile);
  // Removing the last two rows leaves nothing to save, so the flag set earlier is cleared and the
  // save commands go off with it.
  doc.removeEntry(0);
  doc.removeEntry(0);
  EXPECT_EQ(doc.count(), 0);
  EXPECT_FALSE(doc.modified);
  EXPECT_FALSE(doc.states.save || doc.states.saveAs || doc.states.exportProfile);

  doc.addEntry("/d");
  // Gives the entry a focal length, the analysed flag and a marked record, so that the replacement
  // has something to reset.
  doc.profile[0] = entry("/d", 35, true);
  doc.records[0].selectedLine = 3;
  doc.replaceEntry(0, "/e");
  EXPECT_EQ(names(doc), (std::vector<std::string>{"/e"}));
  EXPECT_EQ(doc.profile[0].focalLength, 0.0f);
  EXPECT_EQ(doc.profile[0].flags, 0);
  EXPECT_EQ(doc.records[0].selectedLine, -1);
}

TEST(ProfileDocument, CommandStates) {
  ProfileDocument doc;
  doc.setModified(false);
  doc.updateSelection({});
  // Refers to a member of doc, so it stays valid and shows the new states after doc is assigned
  // again below.
  const CommandStates& s = doc.states;
  EXPECT_FALSE(s.save || s.saveAs || s.exportProfile || s.analyze || s.analyzeManually || s.testCorrection ||
               s.correctImages || s.consolidate || s.remove || s.replace || s.editParams);

  doc = documentOf({entry("/a", 35, true), entry("/b", 50, false)});
  doc.updateSelection({});
  // One analysed entry out of two is enough for correction and consolidation, while Export needs
  // them all.
  EXPECT_TRUE(s.analyze && s.analyzeManually && s.correctImages && s.consolidate);
  EXPECT_FALSE(s.exportProfile);  // not every entry analysed
  EXPECT_FALSE(s.testCorrection);
  doc.updateSelection({0});
  EXPECT_TRUE(s.testCorrection && s.remove && s.replace && s.editParams);
  doc.updateSelection({1});
  EXPECT_TRUE(s.remove && s.replace);
  // Row 1 is not analysed, so it can be removed or replaced but has no parameters to test or edit.
  EXPECT_FALSE(s.testCorrection || s.editParams);
  doc.updateSelection({0, 1});
  EXPECT_TRUE(s.remove);
  EXPECT_FALSE(s.replace || s.editParams || s.testCorrection);

  doc.profile[1].flags = CalibrationEntry::FLAG_ANALYSED;
  // Writing the flag directly does not touch the command states; they change only when updateMenus
  // recomputes them.
  doc.updateMenus({});
  EXPECT_TRUE(s.exportProfile);
  doc = documentOf({entry("/a", 35, true)});
  doc.updateMenus({});
  EXPECT_TRUE(s.testCorrection);  // one analysed entry, nothing selected

  // Sets the flag first, so that clear has a modified state and enabled save commands to undo.
  doc.setModified(true);
  doc.clear();
  EXPECT_EQ(doc.count(), 0);
  EXPECT_EQ(doc.records.count, 0);
  EXPECT_FALSE(doc.modified || s.save || s.saveAs || s.exportProfile || s.analyze);
}

TEST(ProfileDocument, SelectedRows) {
  using Blocks = std::vector<std::pair<int, int>>;
  EXPECT_EQ(selectedGridRows(5, {2, 2}, {}, false, {}), (std::vector<int>{2}));  // two cells of one row
  EXPECT_EQ(selectedGridRows(3, {}, {}, true, {}), (std::vector<int>{0, 1, 2}));  // a whole column
  // Block bounds are inclusive and may overlap: rows 2-3 and 3-4 give 2, 3, 4 with 3 listed once,
  // merged in order with row 0 and the cell in row 7.
  EXPECT_EQ(selectedGridRows(8, {7}, {0}, false, Blocks{{2, 3}, {3, 4}}), (std::vector<int>{0, 2, 3, 4, 7}));
  // A selected cell in row 0 is dropped when the grid has no rows.
  EXPECT_TRUE(selectedGridRows(0, {0}, {}, true, {}).empty());
}

TEST(ProfileDocument, SortByColumn) {
  ProfileDocument doc =
      documentOf({entry("/b", 50, true), entry("/a", 35, true), entry("/c", 50, true), entry("/B", 24, true)});
  doc.records[0].selectedLine = 10;  // records move with their entries
  doc.records[1].selectedLine = 11;
  doc.records[2].selectedLine = 12;
  doc.records[3].selectedLine = 13;

  EXPECT_FALSE(doc.sortByColumn(-1, -1));  // corner label
  EXPECT_FALSE(doc.sortByColumn(2, -1));   // row label
  EXPECT_FALSE(doc.sortByColumn(0, 1));
  EXPECT_EQ(names(doc), (std::vector<std::string>{"/b", "/a", "/c", "/B"}));

  ASSERT_TRUE(doc.sortByColumn(-1, 1));
  EXPECT_EQ(names(doc), (std::vector<std::string>{"/B", "/a", "/b", "/c"}));  // equal keys keep order
  // Mark 10 was set on "/b", which has moved from row 0 to row 2.
  EXPECT_EQ(doc.records[2].selectedLine, 10);
  ASSERT_TRUE(doc.sortByColumn(-1, 1));
  EXPECT_EQ(names(doc), (std::vector<std::string>{"/c", "/b", "/a", "/B"}));  // and swap descending
  EXPECT_EQ(doc.records[0].selectedLine, 12);
  // The third click is ascending again, but starts from the descending order, where "/c" stands
  // before "/b". Both have 50, so they stay that way round instead of returning to the first
  // result.
  ASSERT_TRUE(doc.sortByColumn(-1, 1));
  EXPECT_EQ(doc.sortState[1], 1);
  EXPECT_EQ(names(doc), (std::vector<std::string>{"/B", "/a", "/c", "/b"}));  // ties by the rows before

  // Bytewise, "B" (66) comes before "a" (97); a comparison that ignores case would put "/a" first.
  ASSERT_TRUE(doc.sortByColumn(-1, 0));  // another column starts ascending; bytewise
  EXPECT_EQ(names(doc), (std::vector<std::string>{"/B", "/a", "/b", "/c"}));
  EXPECT_EQ(doc.sortState[0], 1);

  // Values equal in single precision are equal keys.
  doc = documentOf({entry("/x", 1, true, 0.1 + 1e-12), entry("/y", 1, true, 0.1)});
  // As doubles, 0.1 + 1e-12 is larger and "/x" would move behind "/y". Floats near 0.1 are roughly
  // 7e-9 apart, so both round to the same key and keep their order.
  ASSERT_TRUE(doc.sortByColumn(-1, 3));
  EXPECT_EQ(names(doc), (std::vector<std::string>{"/x", "/y"}));
  // Sorting changes the order of the rows but does not count as a change to save.
  EXPECT_FALSE(doc.modified);
}

TEST(ProfileDocument, CheckProfile) {
  struct Case {
    std::vector<CalibrationEntry> entries;
    std::string text;
  };
  const std::string conflictHead =
      "There is multiple calibration files for the same focal length.\n"
      "You should either remove them manually, or use Analysis->Consolidate profile.\n"
      "Conflicting files:\n\n";
  // A single entry may lack a focal length, but two may not. In the last case "u.jpg" is reported
  // as not analysed and is therefore left out of the 24 mm conflict, and the sections come in a
  // fixed order: analysis, focal length, conflicts.
  const Case cases[] = {
      {{}, "The profile is empty"},
      {{entry("/p/a.jpg", 0, true)}, ""},
      {{entry("/p/a.jpg", 0, true), entry("/p/b.jpg", 0, true)},
       "The following files lack focal length information:\n\na.jpg, b.jpg\n\n"},
      {{entry("/p/a.jpg", 24, true), entry("/p/b.jpg", 24, true), entry("/p/c.jpg", 35, true)},
       conflictHead + "24.000 mm: a.jpg, b.jpg\n\n"},
      {{entry("/p/a.jpg", 24, true), entry("/p/u.jpg", 24, false), entry("/p/b.jpg", 0, true),
        entry("/p/c.jpg", 24, true)},
       "The following files aren't analyzed:\n\nu.jpg\n\n"
       "The following files lack focal length information:\n\nb.jpg\n\n" +
           conflictHead + "24.000 mm: a.jpg, c.jpg\n\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(documentOf(c.entries).checkProfile(), c.text);

  ProfileDocument doc = documentOf({entry("/p/a.jpg", 24, true), entry("/p/b.jpg", 24, true)});
  const std::vector<int> none, one = {1};
  // A pointer to an empty list means no rows, unlike null, which means every entry.
  EXPECT_EQ(doc.checkProfile(&none), "The profile is empty");
  // Conflicts are looked for among the given rows only, so row 1 alone has none although row 0
  // shares its focal length.
  EXPECT_EQ(doc.checkProfile(&one), "");
}

TEST(ProfileDocument, Consolidate) {
  ProfileDocument doc;
  EXPECT_EQ(doc.consolidate(), ProfileDocument::Consolidation::Empty);
  doc = documentOf({entry("/a", 35, false)});
  EXPECT_EQ(doc.consolidate(), ProfileDocument::Consolidation::NothingAnalysed);
  doc = documentOf({entry("/a", 35, true), entry("/b", 50, true)});
  EXPECT_EQ(doc.consolidate(), ProfileDocument::Consolidation::NothingToMerge);
  EXPECT_EQ(doc.count(), 2);
  EXPECT_FALSE(doc.modified);

  // The two 35 mm entries merge into the place and path of the first: k1 is (0.1 + 0.3) / 2 = 0.2,
  // and k0 is (2 + 1) / 2 = 1.5, with 1 being the default. The 50 mm entry keeps its own values.
  doc = documentOf({entry("/a", 35, true, 0.1), entry("/b", 50, true, 0.5), entry("/c", 35, true, 0.3)});
  doc.profile[0].params.k0 = 2;
  EXPECT_EQ(doc.consolidate(), ProfileDocument::Consolidation::Consolidated);
  ASSERT_EQ(doc.count(), 2);
  EXPECT_EQ(doc.records.count, 2);
  EXPECT_STREQ(doc.profile[0].photoFile, "/a");
  EXPECT_DOUBLE_EQ(doc.profile[0].params.k1, 0.2);
  EXPECT_DOUBLE_EQ(doc.profile[0].params.k0, 1.5);
  EXPECT_DOUBLE_EQ(doc.profile[0].params.squeeze, 1.0);
  EXPECT_DOUBLE_EQ(doc.profile[1].params.k1, 0.5);
  EXPECT_TRUE(doc.modified && doc.states.save);

  // Dropping an unanalysed entry already counts as consolidated, even though no two analysed
  // entries share a focal length.
  doc = documentOf({entry("/a", 35, true), entry("/u", 35, false)});
  EXPECT_EQ(doc.consolidate(), ProfileDocument::Consolidation::Consolidated);
  EXPECT_EQ(names(doc), (std::vector<std::string>{"/a"}));
}

TEST(FileNameCell, Shortening) {
  auto width = [](const std::string& s) { return static_cast<int>(s.size()) * 10; };
  EXPECT_EQ(fitFileName("short.jpg", 100, width), "short.jpg");
  const std::string path = "/home/user/photos/calibration/IMG_0001.jpg";  // 42 characters
  const std::string fitted = fitFileName(path, 200, width);
  // The text must be narrower than the limit, not equal to it, so at 10 per character at most 19
  // characters fit.
  EXPECT_LT(width(fitted), 200);
  // With k = 25, m is 17: 5 characters, the dots and 11 characters make 19, or 190 wide. With k =
  // 24, m is 18 and 6 + 3 + 12 = 21 characters are too wide.
  EXPECT_EQ(fitted, shortenFileName(path, 25));  // the smallest k that fits
  EXPECT_EQ(fitted, "/home...MG_0001.jpg");
  EXPECT_GE(width(shortenFileName(path, 24)), 200);
  // Under six characters the search does not run: k = n / 2.
  EXPECT_EQ(fitFileName("abcde", 10, width), shortenFileName("abcde", 2));
  // Here m = 3 splits into 1 and 2 characters.
  EXPECT_EQ(shortenFileName("abcde", 2), "a...de");
  // Removing one character and adding three dots makes the text longer, 12 characters instead of
  // 10.
  EXPECT_EQ(shortenFileName("abcdefghij", 1), "abc...efghij");
}

TEST(ProfileGrid, ColumnWidths) {
  int w[9];
  profileColumnWidths(1000, w);
  EXPECT_EQ(std::vector<int>(w, w + 9), (std::vector<int>{40, 370, 130, 70, 70, 70, 70, 70, 70}));
  profileColumnWidths(790, w);
  // Each width is the difference of two truncated cut points, so rounding errors do not add up. At
  // 790 the cuts 4 % and 41 % fall at 31 and 323, which gives 292; the equal 7 % columns come out
  // as 55 or 56. The cuts end at 96 %, leaving the rest of the width unassigned.
  EXPECT_EQ(std::vector<int>(w, w + 9), (std::vector<int>{31, 292, 103, 55, 56, 55, 55, 56, 55}));
}

TEST(ProfileDocument, AddImagesNotice) {
  EXPECT_EQ(addImagesNoticeText(3, 3), "");
  // Searching backwards from position 0 can match only at the start, so this tests the prefix.
  EXPECT_EQ(addImagesNoticeText(3, 2).rfind("Some of the images you added have no focal length set.\n", 0), 0u);
  EXPECT_EQ(addImagesNoticeText(2, 0),
            "The images you added have no focal length set.\nYou should set it manually, by double-clicking on "
            "the \"Focal length\" cells.");
}

}  // namespace
