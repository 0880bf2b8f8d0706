/*
 * Exercises the image writer made by NewImageWriter: finding its interfaces by id, building file
 * names, keeping settings, choosing a saver by extension and reporting errors. Bit depths, the raw
 * image description and the render information are shared by all writers in the process, so tests
 * set them through one writer and read them through another, while the file name format belongs to
 * a single writer. The fixture clears the shared state around every test. Written files are judged
 * by their content, by their presence on disk, or through fake file classes that log the calls
 * they receive.
 */
#include "qutils/image/defaultimagewriter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "../../tests/imagetestsupport.h"
#include "qutils/image/fpimage.h"
#include "qutils/image/loaders.h"
#include "qutils/image/savers.h"
#include "qutils/stringhashtable.h"
#include "renderimage/RIFile.h"
#include "writerfakes.h"

using namespace QUtils;
using imagetest::TempDir;
using writertest::FakeChannel;
using writertest::FakeChannelImage;

namespace {

// Lets unique_ptr give the writer back through DeleteImageWriter, the counterpart of
// NewImageWriter, when a test ends or an assertion leaves it early.
struct WriterDeleter {
  void operator()(ImageWriterInterface* w) const { DeleteImageWriter(w); }
};
using Writer = std::unique_ptr<ImageWriterInterface, WriterDeleter>;

// Each call makes a separate writer, so a test can hold two at once to tell shared state from
// state owned by one writer.
Writer newWriter() { return Writer(NewImageWriter()); }

template <class I>
I* find(ImageWriterInterface* writer) {
  return static_cast<I*>(writer->getPlugin()->getInterface(I::ID));
}

// Settings and the environment variable outlive a writer, so both are cleared before and after
// each test. Without this a JPEG quality or a disabled colour correction set in one test would
// leak into the next, and results would depend on test order.
class ImageWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ImageWriterSettings::reset();
    ::unsetenv("QUILON_WRITE_COLOR_CORRECTIONS");
  }
  void TearDown() override {
    ImageWriterSettings::reset();
    ::unsetenv("QUILON_WRITE_COLOR_CORRECTIONS");
  }
};

// The format id of the file as its content shows, or -1.
int sniff(const std::string& path) {
  // The detector returns a row of the loader table, not a format id, and a negative row when it
  // recognises nothing.
  int row = detectImageTypeInternal(nullptr, path.c_str());
  return row < 0 ? -1 : kImageLoaders[row].formatId;
}

// Builds a 3x2 image with one pixel set to distinct colour values and an alpha of 0.5. It is an
// FPImage, which the writer saves with an alpha file beside the colour file when channels are
// written separately.
FPImage smallImage() {
  FPImage image;
  image.resize(3, 2);
  image.setPixel(1, 1, 0.5f, 0.25f, 1.0f, 0.5f);
  return image;
}

}  // namespace

TEST_F(ImageWriterTest, InterfacesAnswerTheirIdsAndNames) {
  struct Case {
    int id;
    const char* name;
  };
  const Case cases[] = {
      {2005120902, "EXT_IMAGE_WRITER_INTERFACE"}, {2007020801, "EXT_EXRSETTINGS"},
      {2007101701, "EXT_IMAGE_WRITER_FILENAME_FORMAT"}, {2007111501, "EXT_PNGSETTINGS"},
      {2007111505, "EXT_JPEGSETTINGS"},           {2008012306, "EXT_TIFFSETTINGS"},
      {2010050702, "EXT_SGISETTINGS"},            {2010081801, "EXT_RAW_IMAGE_SETTINGS"},
      {2010110901, "EXT_TGASETTINGS"},            {2014100901, "EXT_COLOR_CORRECTION_SETTINGS"},
      {2015111116, "EXT_QUILON_INFO"},
  };
  Writer writer = newWriter();
  ASSERT_TRUE(writer);
  PluginBase* carrier = writer->getPlugin();
  ASSERT_NE(carrier, nullptr);
  std::vector<PluginInterface*> seen;
  for (const Case& c : cases) {
    PluginInterface* part = carrier->getInterface(c.id);
    ASSERT_NE(part, nullptr) << c.id;
    EXPECT_EQ(part->getInterfaceID(), c.id);
    EXPECT_STREQ(part->getInterfaceName(), c.name);
    EXPECT_EQ(part->getPlugin(), carrier) << c.name;
    part->release();  // the interfaces live with the writer
    // Every id must lead to its own interface object. Two ids that share an address would mean a
    // caller gets the wrong set of methods after the cast in find.
    for (PluginInterface* other : seen) EXPECT_NE(other, part) << c.name;
    seen.push_back(part);
  }
  // The writer is cast to PluginInterface before the comparison, because a base class may sit at a
  // different address inside the object.
  EXPECT_EQ(carrier->getInterface(ImageWriterInterface::ID), static_cast<PluginInterface*>(writer.get()));
  // An id of an interface the writer does not implement, and the id 0, both have to give null
  // rather than some default part.
  EXPECT_EQ(carrier->getInterface(PixelBufferInterface::ID), nullptr);
  EXPECT_EQ(carrier->getInterface(0), nullptr);
  // Deleting a null writer has to be accepted.
  DeleteImageWriter(nullptr);
}

TEST_F(ImageWriterTest, FormatInfoAndFileNames) {
  Writer writer = newWriter();
  EXPECT_EQ(writer->getFormatCount(), 11);
  WriterFormatInfo info;
  // The fill pattern shows whether a refused call touched the output: the first byte must still be
  // 0x5a afterwards.
  std::memset(&info, 0x5a, sizeof info);
  // The valid rows are 0 to 10, so these are the nearest indices outside on either side.
  for (int index : {-1, 11}) {
    EXPECT_EQ(writer->getFormatInfo(index, &info), 0);
    EXPECT_EQ(static_cast<unsigned char>(info.extensions[0]), 0x5a);
  }
  ASSERT_EQ(writer->getFormatInfo(4, &info), 1);
  EXPECT_STREQ(info.extensions, "sgi;rgb;rgba");
  ASSERT_EQ(writer->getFormatInfo(10, &info), 1);
  EXPECT_STREQ(info.extensions, "qlimg");
  EXPECT_STREQ(info.description, "Quilon image file (*.qlimg)");

  char out[64];
  // Flag 0x4 asks for the frame number, padded to four digits by default, so frame 7 becomes .0007
  // before the extension. Without the flag, as in the next call, the name passes through unchanged
  // and the frame is ignored.
  EXPECT_FALSE(writer->formatFileName("out/shot.qlimg", 3, 0x4, 7, out, sizeof out).isError());
  EXPECT_STREQ(out, "out/shot.0007.qlimg");
  EXPECT_FALSE(writer->formatFileName("out/shot.qlimg", 3, 0, 7, out, sizeof out).isError());
  EXPECT_STREQ(out, "out/shot.qlimg");
  find<FileNameFormatInterface>(writer.get())->setFrameDigits(2);
  // A # in the name marks where the number goes, and no dot is added there. With two digits, frame
  // 7 turns f_#.exr into f_07.exr.
  EXPECT_FALSE(writer->formatFileName("f_#.exr", 0, 0x4, 7, out, sizeof out).isError());
  EXPECT_STREQ(out, "f_07.exr");

  // A name that does not fit is refused, never cut.
  std::strcpy(out, "keep");
  // The full name out/shot.0007.qlimg has 19 characters and needs 20 bytes with its terminator,
  // but the call allows 10. The earlier text in out must survive the refusal.
  ErrorChain tooLong = writer->formatFileName("out/shot.qlimg", 0, 0x4, 7, out, 10);
  EXPECT_EQ(tooLong.getErrorCode(), 1);
  EXPECT_STREQ(tooLong.getRecord()->message, "File name too long");
  EXPECT_STREQ(out, "keep");
  // A buffer size of 0 leaves no room even for the terminator, so it is refused with the same
  // code.
  EXPECT_EQ(writer->formatFileName("a.png", 0, 0, 0, out, 0).getErrorCode(), 1);
}

TEST_F(ImageWriterTest, ProcessWideSettingsAreSharedBetweenWriters) {
  {
    // This writer is destroyed at the end of the block, before the second one is made, so the
    // values read below cannot be stored inside a writer.
    Writer first = newWriter();
    find<JpegSettingsInterface>(first.get())->setQuality(60);
    find<PngSettingsInterface>(first.get())->setBitsPerSample(16);
    find<TiffSettingsInterface>(first.get())->setBitsPerChannel(24);
    find<SgiSettingsInterface>(first.get())->setBitsPerChannel(16);
    find<ExrSettingsInterface>(first.get())->setBits(16);
    find<TgaSettingsInterface>(first.get())->setImageType(10);
  }
  Writer second = newWriter();
  EXPECT_EQ(find<JpegSettingsInterface>(second.get())->getQuality(), 60);
  // The depth was set through setBitsPerSample and is read through getBitsPerChannel; both names
  // have to reach the same value. TIFF is checked the other way round.
  EXPECT_EQ(find<PngSettingsInterface>(second.get())->getBitsPerChannel(), 16);
  EXPECT_EQ(find<TiffSettingsInterface>(second.get())->getBitsPerSample(), 24);
  EXPECT_EQ(find<SgiSettingsInterface>(second.get())->getBitsPerChannel(), 16);
  EXPECT_EQ(find<ExrSettingsInterface>(second.get())->getBitsPerChannel(), 16);
  EXPECT_EQ(ImageWriterSettings::tgaImageType(), 10);
  // The four bit depths are four settings.
  EXPECT_EQ(ImageWriterSettings::tiffBitsPerChannel(), 24);
  EXPECT_EQ(ImageWriterSettings::pngBitsPerChannel(), 16);

  ExrSettingsInterface* exr = find<ExrSettingsInterface>(second.get());
  // The compression value is stored as given, without clamping, so -1 has to come back as -1.
  for (int value : {0, 11, -1, 4}) {
    exr->setCompression(value);
    EXPECT_EQ(exr->getCompression(), value);
  }
  CharString attributes("a=1");
  exr->setExtraAttributes(attributes);
  EXPECT_STREQ(exr->getExtraAttributes().ptr(), "a=1");
  // The camera attributes make a round trip through a separate object, so the check reads what the
  // writer stored and not the caller's own struct.
  ExrCameraAttributes camera;
  camera.valid = true;
  camera.fNumber = 2.8f;
  exr->setCameraInfo(camera);
  ExrCameraAttributes back;
  exr->getCameraInfo(back);
  EXPECT_TRUE(back.valid);
  EXPECT_EQ(back.fNumber, 2.8f);
}

TEST_F(ImageWriterTest, RawImageDescription) {
  Writer writer = newWriter();
  RawImageSettingsInterface* raw = find<RawImageSettingsInterface>(writer.get());
  EXPECT_EQ(raw->getPixelAspect(), 1.0f);  // saves without a set aspect stay valid
  // With nothing set, the channel list and the scene information are still valid objects that can
  // be dereferenced; only the region data is a null pointer.
  EXPECT_EQ(raw->getChannels()->count, 0);
  EXPECT_EQ(raw->getRegionData(), nullptr);
  EXPECT_EQ(raw->getSceneInfo()->text, nullptr);

  raw->setHeaderFlags(16);
  raw->setWidth(640);
  raw->setHeight(480);
  raw->setPixelAspect(2.0f);
  raw->setRenderRegion(RenderRegion{{1, 2, 3, 4, 5}});
  // The tile values have two sets of names. Width, height and extra are the same three fields as
  // info 1, 2 and 3, so the test sets through one name and reads through the other: 32 set by
  // setTileInfo1 must come back from getTileWidth.
  raw->setTileInfo1(32);
  raw->setTileHeight(64);
  raw->setTileInfo3(7);
  RegionChannelList channels;
  channels.setCount(2);
  // These addresses are made up and must not be dereferenced; the test only compares the pointers.
  channels[0] = reinterpret_cast<RegionChannelCallback*>(0x10);
  channels[1] = reinterpret_cast<RegionChannelCallback*>(0x20);
  raw->setChannels(&channels);
  CameraInfo camera{};
  camera.cameraFov = 40.0f;
  raw->setCameraInfo(camera);
  raw->setSceneInfo(SceneInfo(3, "scene"));

  Writer other = newWriter();
  RawImageSettingsInterface* seen = find<RawImageSettingsInterface>(other.get());
  EXPECT_EQ(seen->getHeaderFlags(), 16);
  EXPECT_EQ(seen->getWidth(), 640);
  EXPECT_EQ(seen->getHeight(), 480);
  EXPECT_EQ(seen->getPixelAspect(), 2.0f);
  EXPECT_EQ(seen->getRenderRegion()->values[4], 5);
  EXPECT_EQ(seen->getTileWidth(), 32);
  EXPECT_EQ(seen->getTileInfo2(), 64);
  EXPECT_EQ(seen->getTileExtra(), 7);
  ASSERT_EQ(seen->getChannels()->count, 2);
  EXPECT_EQ((*seen->getChannels())[1], channels[1]);
  EXPECT_EQ(seen->getCameraInfo()->cameraFov, 40.0f);
  EXPECT_EQ(seen->getSceneInfo()->value, 3);
  EXPECT_STREQ(seen->getSceneInfo()->text, "scene");

  // The change goes the other way here, from the second writer to the first. A null text has to
  // replace the stored "scene" instead of leaving it in place.
  seen->setSceneInfo(SceneInfo(9, nullptr));
  EXPECT_EQ(raw->getSceneInfo()->value, 9);
  EXPECT_EQ(raw->getSceneInfo()->text, nullptr);
  // A null list means no channels: the getter still returns a list, with a count of 0.
  raw->setChannels(nullptr);
  EXPECT_EQ(seen->getChannels()->count, 0);
}

TEST_F(ImageWriterTest, RenderInfoIsCopiedInAndOut) {
  Writer writer = newWriter();
  QuilonInfoInterface* info = find<QuilonInfoInterface>(writer.get());
  StringHashTable empty;
  info->getRenderInfo(empty);
  EXPECT_FALSE(empty.begin() != empty.end());

  StringHashTable table;
  table.set("renderer", CharString("quilon"));
  table.set("samples", CharString("64"));
  info->setInfo(table);
  table.set("late", CharString("x"));  // the store holds a copy

  Writer other = newWriter();
  StringHashTable out;
  // This entry must be gone after the call, because getRenderInfo replaces the contents of the
  // caller's table and does not merge into it.
  out.set("stale", CharString("y"));
  StringHashTable& same = find<QuilonInfoInterface>(other.get())->getRenderInfo(out);
  // The returned reference is the table passed in, so callers can chain on it without another
  // copy.
  EXPECT_EQ(&same, &out);
  EXPECT_FALSE(out.find("stale") != out.end());
  EXPECT_FALSE(out.find("late") != out.end());
  ASSERT_TRUE(out.find("renderer") != out.end());
  EXPECT_STREQ(out.find("renderer").value().ptr(), "quilon");
  EXPECT_EQ(out.find("renderer").value().refCount(), 1);  // no text is shared with the store

  // Setting what was read back gives an equal table.
  info->setRenderInfo(out);
  StringHashTable again;
  // getInfo and getRenderInfo read the same store, just as setInfo and setRenderInfo both write to
  // it.
  info->getInfo(again);
  EXPECT_STREQ(again.find("samples").value().ptr(), "64");
}

TEST_F(ImageWriterTest, FileNameFormatBelongsToOneWriter) {
  TempDir dir;
  Writer a = newWriter();
  Writer b = newWriter();
  FileNameFormatInterface* format = find<FileNameFormatInterface>(a.get());
  format->setFrameSeparator('_');
  format->setFrameDigits(3);
  format->setChannelFolders(true);
  format->setColourFolder(true);
  find<ColorCorrectionSettingsInterface>(a.get())->setWriteColorCorrections(0);

  FPImage image = smallImage();
  EXPECT_FALSE(a->write(dir.file("r.png").c_str(), -1, &image, 0x4, 5).isError());
  // With folders on, the channel name becomes both a folder and part of the file name. The chosen
  // separator goes before the channel name, while the frame number still follows a dot: r, _rgba,
  // .005, .png.
  EXPECT_TRUE(std::filesystem::exists(dir.file("rgba/r_rgba.005.png")));
  EXPECT_TRUE(std::filesystem::exists(dir.file("alpha/r_alpha.005.png")));
  EXPECT_FALSE(b->write(dir.file("r.png").c_str(), -1, &image, 0x4, 5).isError());
  // The second writer keeps the defaults: four digits, a dot before the channel name, no folders,
  // and no channel name on the colour file.
  EXPECT_TRUE(std::filesystem::exists(dir.file("r.0005.png")));
  EXPECT_TRUE(std::filesystem::exists(dir.file("r.alpha.0005.png")));
}

TEST_F(ImageWriterTest, WriteChoosesTheSaverByExtension) {
  TempDir dir;
  Writer writer = newWriter();
  FakeChannelImage image(4, 2, {{2, "color", 1}});
  struct Case {
    const char* name;
    int row;
  };
  // Each name is paired with its expected row in kImageWriterFormats. Mixed case and aliases are
  // included, so rgb and rgba both have to reach row 4.
  const Case cases[] = {{"a.PNG", 0}, {"b.png", 0}, {"c.rgb", 4}, {"d.rgba", 4}, {"e.tiff", 8},
                        {"f.jpeg", 5}, {"g.JPG", 5}, {"h.tga", 2}, {"i.bmp", 1}, {"j.hdr", 3},
                        {"k.pic", 7},  {"l.exr", 6}, {"m.psd", 9}};
  // Indexed by the same rows as the format table, 0 to 10. The last two rows have no loader id to
  // compare with.
  const int formatIds[] = {IMAGE_FORMAT_PNG, IMAGE_FORMAT_BMP, IMAGE_FORMAT_TGA, IMAGE_FORMAT_HDR,
                           IMAGE_FORMAT_SGI, IMAGE_FORMAT_JPEG, IMAGE_FORMAT_EXR, IMAGE_FORMAT_PIC,
                           IMAGE_FORMAT_TIFF, -1, -1};
  for (const Case& c : cases) {
    std::string path = dir.file(c.name);
    ErrorChain result = writer->write(path.c_str(), -1, &image, 0, 0);
    // The expected result follows the table, so a format without a savePixelBuffer function is
    // tested for its error and for leaving no file behind.
    if (kImageWriterFormats[c.row].savePixelBuffer) {
      EXPECT_FALSE(result.isError()) << c.name << ": " << imagetest::text(result);
      EXPECT_EQ(sniff(path), formatIds[c.row]) << c.name;
    } else {
      // Formats written no other way answer per channel: code 7, then the saver's code 5.
      EXPECT_EQ(result.getErrorCode(0), 7) << c.name;
      EXPECT_EQ(result.getErrorCode(1), 5) << c.name;
      EXPECT_FALSE(std::filesystem::exists(path)) << c.name;
    }
  }
  // No row: per channel with the caller's index.
  std::string text = dir.file("n.txt");
  // The extension is unknown, so the caller's index 0 decides, and the file holds PNG data
  // although its name ends in .txt. The same kind of name with index -1 has no saver at all and
  // fails.
  EXPECT_FALSE(writer->write(text.c_str(), 0, &image, 0, 0).isError());
  EXPECT_EQ(sniff(text), IMAGE_FORMAT_PNG);
  EXPECT_EQ(writer->write(dir.file("o.txt").c_str(), -1, &image, 0, 0).getErrorCode(0), 7);
  // Prefixes of an extension select nothing.
  for (const char* name : {"p.ps", "q.jp", "r.", "s.xyz"}) {
    ErrorChain result = writer->write(dir.file(name).c_str(), -1, &image, 0, 0);
    EXPECT_EQ(result.getErrorCode(0), 7) << name;
    EXPECT_EQ(result.getErrorCode(1), 5) << name;
  }
}

TEST_F(ImageWriterTest, EmptyNameFailsEveryChannel) {
  Writer writer = newWriter();
  // Two channels are each attempted and each adds a pair to the error chain, 7 from the writer and
  // then 5 from the saver. A failure in the first channel does not stop the second. Position 4
  // lies past the end of the chain and reads as 0.
  FakeChannelImage image(2, 2, {{2, "color", 1}, {1, "alpha", 2}});
  ErrorChain result = writer->write("", -1, &image, 0, 0);
  EXPECT_EQ(result.getErrorCode(0), 7);
  EXPECT_EQ(result.getErrorCode(1), 5);
  EXPECT_EQ(result.getErrorCode(2), 7);
  EXPECT_EQ(result.getErrorCode(3), 5);
  EXPECT_EQ(result.getErrorCode(4), 0);
}

TEST_F(ImageWriterTest, RenderImageNamesGoToTheMultiChannelSavers) {
  writertest::FileLog log;
  // While this object lives, render image files are made as fakes that write to the log instead of
  // to disk.
  writertest::FakeMakers makers(log);
  TempDir dir;
  Writer writer = newWriter();
  FakeChannelImage image(2, 2, {{2, "color", 1}});

  // .qlimg whatever index and image.
  EXPECT_FALSE(writer->write("out/a.qlimg", 3, nullptr, 0, 0).isError());
  ASSERT_FALSE(log.calls.empty());
  EXPECT_EQ(log.calls.front(), "qlimg:Create out/a.qlimg");
  log.calls.clear();
  // The frame number is added before the name reaches the file class, and the extension keeps its
  // case although it is matched without regard to case.
  EXPECT_FALSE(writer->write("out/a.QLIMG", 0, &image, 0x4, 7).isError());
  EXPECT_EQ(log.calls.front(), "qlimg:Create out/a.0007.QLIMG");
  log.calls.clear();

  // .exr goes per channel unless flag 0x100 is set.
  std::string exr = dir.file("b.exr");
  writer->write(exr.c_str(), -1, &image, 0, 0);
  // An empty log shows that the per-channel path was taken, since no fake file was even created.
  EXPECT_TRUE(log.calls.empty());
  EXPECT_FALSE(writer->write(exr.c_str(), -1, &image, 0x100, 0).isError());
  EXPECT_EQ(log.calls.front(), "exr:Create " + exr);
  // Every file object that was made also has to be destroyed, or the writer would leak one for
  // each save.
  EXPECT_EQ(log.made, log.destroyed);
}

TEST_F(ImageWriterTest, RenderImageSaversWithoutFakes) {
  TempDir dir;
  Writer writer = newWriter();
  std::string name = dir.file("a.qlimg");
  // The index is -1 and the image is null, yet the save succeeds, because a .qlimg file is filled
  // from the shared raw image description.
  EXPECT_FALSE(writer->write(name.c_str(), -1, nullptr, 0, 0).isError());
  EXPECT_TRUE(RIFile::isQLIMGFile(name.c_str()));
  // With no fake in place the multi-channel OpenEXR path answers with code 5 and must not leave an
  // empty file behind.
  EXPECT_EQ(writer->write(dir.file("a.exr").c_str(), -1, nullptr, 0x100, 0).getErrorCode(), 5);
  EXPECT_FALSE(std::filesystem::exists(dir.file("a.exr")));
}

TEST_F(ImageWriterTest, ColourCorrectionSwitchAndEnvironment) {
  TempDir dir;
  struct Case {
    const char* env;  // null: unset
    int writeCorrections;
    int flags;
    int mode;  // conversion options the saver asks for: 0 with corrections, 3 without
  };
  // A variable that starts with 0 turns corrections off, so "0ff" counts as off, while an empty
  // value and "no" do not. Flag 0x200 turns them on when the setting is 0, but the variable wins
  // over the flag: "0" with 0x200 still gives mode 3.
  const Case cases[] = {
      {nullptr, 1, 0, 0}, {"1", 1, 0, 0},    {"", 1, 0, 0},       {"0", 1, 0, 3},     {"0ff", 1, 0, 3},
      {"no", 1, 0, 0},    {nullptr, 0, 0, 3}, {nullptr, 0, 0x200, 0}, {"0", 0, 0x200, 3},
  };
  for (const Case& c : cases) {
    if (c.env)
      ::setenv("QUILON_WRITE_COLOR_CORRECTIONS", c.env, 1);
    else
      ::unsetenv("QUILON_WRITE_COLOR_CORRECTIONS");
    Writer writer = newWriter();
    find<ColorCorrectionSettingsInterface>(writer.get())->setWriteColorCorrections(c.writeCorrections);
    FakeChannelImage image(3, 2, {{2, "color", 1}}, true);
    ASSERT_FALSE(writer->write(dir.file("cc.png").c_str(), -1, &image, c.flags, 0).isError());
    ASSERT_FALSE(image.modes.empty());
    for (int mode : image.modes)
      EXPECT_EQ(mode, c.mode) << (c.env ? c.env : "(unset)") << " " << c.writeCorrections << " " << c.flags;
  }
  // Read at every call.
  Writer writer = newWriter();
  FakeChannelImage image(3, 1, {{2, "color", 1}}, true);
  ::setenv("QUILON_WRITE_COLOR_CORRECTIONS", "1", 1);
  writer->write(dir.file("cc.png").c_str(), -1, &image, 0, 0);
  ::setenv("QUILON_WRITE_COLOR_CORRECTIONS", "0", 1);
  writer->write(dir.file("cc.png").c_str(), -1, &image, 0, 0);
  // Each write of this one-row image records one mode, so the first entry belongs to the call made
  // with "1" and the second to the call made with "0". The same writer serves both calls.
  ASSERT_EQ(image.modes.size(), 2u);
  EXPECT_EQ(image.modes[0], 0);
  EXPECT_EQ(image.modes[1], 3);
}

namespace {

// Runs a shell command and returns what it prints to standard output. The text is empty if the
// pipe cannot be opened or the command prints nothing, and the exit status is ignored, so callers
// must treat empty text as no answer.
std::string commandOutput(const std::string& command) {
  std::string text;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    // A line longer than 255 characters arrives in several pieces, which are joined again by
    // appending.
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) text += buffer;
    ::pclose(pipe);
  }
  return text;
}

// The pixel type (0 uint, 1 half, 2 float) of the first channel in an OpenEXR file's header.
int exrFirstChannelType(const std::vector<uint8_t>& file) {
  // The literal has a zero byte in the middle, so its size has to come from sizeof: 8 + 1 + 6 + 1
  // = 16 bytes, both terminators included. Matching the attribute name together with its type
  // avoids a chance hit on the word alone.
  static const char kChannels[] = "channels\0chlist";
  auto at = std::search(file.begin(), file.end(), kChannels, kChannels + sizeof kChannels);
  if (at == file.end()) return -1;
  size_t name = size_t(at - file.begin()) + sizeof kChannels + 4;  // after the attribute size
  while (name < file.size() && file[name]) ++name;
  // The loop stopped on the zero that ends the channel name, and the pixel type follows as a
  // little-endian integer whose low byte is enough here. For a channel named A at offset p, the
  // zero is at p + 1 and the type at p + 2. A file that ends too early gives -1.
  return name + 1 < file.size() ? file[name + 1] : -1;
}

}  // namespace

TEST_F(ImageWriterTest, BitDepthTwentyFourWritesTheDefaultDepth) {
  TempDir dir;
  Writer writer = newWriter();
  // The setters take 24 for all three formats, but the files have to come out at the default
  // depth: 8 bits for SGI and TIFF, half for OpenEXR.
  find<TiffSettingsInterface>(writer.get())->setBitsPerChannel(24);
  find<SgiSettingsInterface>(writer.get())->setBitsPerChannel(24);
  find<ExrSettingsInterface>(writer.get())->setBitsPerChannel(24);
  FPImage image = smallImage();

  // Rows 4, 8 and 6 are SGI, TIFF and OpenEXR. A format whose savePixelBuffer is null cannot be
  // written this way, so its check is skipped.
  if (kImageWriterFormats[4].savePixelBuffer) {
    std::string name = dir.file("b.rgb");
    ASSERT_FALSE(writer->write(name.c_str(), -1, &image, 0x2, 0).isError());
    EXPECT_EQ(imagetest::readFile(name).at(3), 1);  // bytes per channel
  }
  if (kImageWriterFormats[8].savePixelBuffer) {
    std::string name = dir.file("b.tif");
    ASSERT_FALSE(writer->write(name.c_str(), -1, &image, 0x2, 0).isError());
    // Error output is dropped, so a machine without tiffinfo gives empty text and the depth check
    // is skipped instead of failing.
    std::string info = commandOutput("tiffinfo '" + name + "' 2>/dev/null");
    if (!info.empty()) {
      EXPECT_NE(info.find("Bits/Sample: 8"), std::string::npos) << info;
    }
  }
  if (kImageWriterFormats[6].savePixelBuffer) {
    std::string name = dir.file("b.exr");
    ASSERT_FALSE(writer->write(name.c_str(), -1, &image, 0x2, 0).isError());
    EXPECT_EQ(exrFirstChannelType(imagetest::readFile(name)), 1);
  }
}
