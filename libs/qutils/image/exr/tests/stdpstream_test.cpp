/*
 * Checks the adapters that let OpenEXR read and write through the library's own streams, opened by
 * file name or attached to an existing stream. Each test works in its own scratch folder, prepares
 * or reads back files with plain byte helpers, and compares exact exception texts where an
 * operation should fail. The last test sends a whole image through both adapters. Output adapters
 * sit in inner scopes so that they are destroyed before their result is read.
 */
#include <OpenEXR/Iex.h>
#include <OpenEXR/ImfRgbaFile.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "exrtestfiles.h"
#include "qutils/bufferedstream.h"
#include "qutils/filestream.h"
#include "qutils/image/stdifstream_pstream.h"
#include "qutils/image/stdofstream_pstream.h"

namespace {

// Runs f and turns the outcome into text, so one EXPECT_EQ checks both the exception's type and
// its message. An exception of another type gets a prefix, and a normal return gives a fixed text,
// so neither can match an expected message.
template <class Exc, class F>
std::string thrown(F &&f) {
  try {
    f();
  } catch (const Exc &e) {
    return e.what();
  } catch (const std::exception &e) {
    return std::string("other exception: ") + e.what();
  }
  return "(nothing thrown)";
}

class StdPStream : public ::testing::Test {
protected:
  exrtest::ScratchDir dir;
};

TEST_F(StdPStream, OpenErrorsName2ForAMissingFile) {
  const std::string missing = dir.file("missing.exr");
  EXPECT_EQ(thrown<Iex::IoExc>([&] { Imf::StdIFStream_PStream in(missing.c_str()); }),
            "StdIFStream/PStream - open error: 2");
  // Opening for output would create a missing file, so it is the missing parent folder that makes
  // this fail.
  const std::string noFolder = dir.file("none/out.exr");
  EXPECT_EQ(thrown<Iex::IoExc>([&] { Imf::StdOFStream_PStream out(noFolder.c_str()); }),
            "StdOFStream/PStream - open error: 2");
}

TEST_F(StdPStream, ReadsReportEarlyAndUnexpectedEnds) {
  const std::string path = dir.file("forty.bin");
  exrtest::writeBytes(path, std::vector<char>(40, 'a'));
  Imf::StdIFStream_PStream in(path.c_str());
  EXPECT_STREQ(in.fileName(), path.c_str());
  std::vector<char> buffer(100);
  // A read that gets some bytes but too few reports the count. It also uses up all 40, so the next
  // read gets none and gives the other message.
  EXPECT_EQ(thrown<Iex::InputExc>([&] { in.read(buffer.data(), 100); }),
            "StdIFStream/PStream - early end of file: read 40 out of 100 requested bytes.");
  EXPECT_EQ(thrown<Iex::InputExc>([&] { in.read(buffer.data(), 1); }),
            "StdIFStream/PStream - unexpected end of file.");
  // Seeking back makes the stream readable again after the failed reads. The 10 bytes from 30 end
  // exactly at 40, which still counts as success.
  in.seekg(30);
  EXPECT_EQ(in.tellg(), 30u);
  EXPECT_TRUE(in.read(buffer.data(), 10));
  // Clearing must not move the position.
  in.clear();
  EXPECT_EQ(in.tellg(), 40u);
}

TEST_F(StdPStream, WithoutAStreamEveryOperationThrows) {
  Imf::StdIFStream_PStream in("none", nullptr);
  Imf::StdOFStream_PStream out("none", nullptr);
  char c = 0;
  EXPECT_EQ(thrown<Iex::LogicExc>([&] { in.read(&c, 1); }), "StdIFStream/PStream - read: no input stream");
  EXPECT_EQ(thrown<Iex::LogicExc>([&] { in.tellg(); }), "StdIFStream/PStream - tellg: no input stream");
  EXPECT_EQ(thrown<Iex::LogicExc>([&] { in.seekg(0); }), "StdIFStream/PStream - seekg: no input stream");
  EXPECT_EQ(thrown<Iex::LogicExc>([&] { out.write(&c, 1); }), "StdOFStream/PStream - write: no output stream");
  EXPECT_EQ(thrown<Iex::LogicExc>([&] { out.tellp(); }), "StdOFStream/PStream - tellp: no output stream");
  EXPECT_EQ(thrown<Iex::LogicExc>([&] { out.seekp(0); }), "StdOFStream/PStream - seekp: no output stream");
}

TEST_F(StdPStream, AttachedStreamsStayWithTheirOwner) {
  const std::string path = dir.file("attached.bin");
  exrtest::writeBytes(path, {'a', 'b', 'c', 'd'});
  PFileStream file;
  ASSERT_EQ(file.openFile(path.c_str(), 0x80000000u, 1, 0), 0);
  // The adapter reads through this buffer, so the rest must be read from it too and not from file,
  // whose own position may be further on.
  PBufferedStream buffered(0, &file, 4096);
  {
    Imf::StdIFStream_PStream in(path.c_str(), &buffered);
    char two[2];
    EXPECT_TRUE(in.read(two, 2));
    EXPECT_EQ(std::string(two, 2), "ab");
  }
  char rest[2];
  int got = 0;
  // The adapter is gone by now. Getting "cd" shows that it neither closed the stream nor took more
  // than the two bytes asked for.
  EXPECT_EQ(buffered.read(rest, 2, got), 0);
  EXPECT_EQ(got, 2);
  EXPECT_EQ(std::string(rest, 2), "cd");

  const std::string outPath = dir.file("attached_out.bin");
  PFileStream outFile;
  ASSERT_EQ(outFile.openFile(outPath.c_str(), 0x40000000u, 1, 3), 0);
  {
    Imf::StdOFStream_PStream out(outPath.c_str(), &outFile);
    out.write("xy", 2);
  }
  int written = 0;
  // The same for output: z must follow xy through the stream that the adapter no longer uses.
  EXPECT_EQ(outFile.write("z", 1, written), 0);
  EXPECT_EQ(outFile.close(), 0);
  const std::vector<char> bytes = exrtest::readBytes(outPath);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "xyz");
}

TEST_F(StdPStream, OutputByNameEmptiesAnExistingFile) {
  const std::string path = dir.file("short.bin");
  // The old content is longer than the new, so any of it left behind would show up after the
  // fourth byte.
  exrtest::writeBytes(path, std::vector<char>(500, 'o'));
  {
    Imf::StdOFStream_PStream out(path.c_str());
    out.write("abcd", 4);
    EXPECT_EQ(out.tellp(), 4u);
    // Going back to offset 1 replaces b alone and keeps the bytes after it.
    out.seekp(1);
    out.write("B", 1);
  }
  const std::vector<char> bytes = exrtest::readBytes(path);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "aBcd");
}

TEST_F(StdPStream, WriteErrorCarriesTheErrorNumber) {
  // On Linux this device opens normally but fails each write for lack of space, which gives a
  // write error without filling a disk.
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  Imf::StdOFStream_PStream out("/dev/full");
  const std::string text = thrown<Iex::IoExc>([&] { out.write("abc", 3); });
  // With position 0, rfind matches only at the start of the text; what follows the prefix is not
  // compared.
  EXPECT_EQ(text.rfind("StdOFStream/PStream - write error", 0), 0u) << text;
}

TEST_F(StdPStream, OpenEXRFileRoundTrip) {
  const std::string path = dir.file("round.exr");
  std::vector<Imf::Rgba> pixels(6 * 4);
  // These values are exact in half, red running from 0 to 11.5 in steps of 0.5, so the comparison
  // below needs no tolerance.
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = Imf::Rgba(i * 0.5f, 1.0f, -2.0f, 0.25f);
  {
    Imf::StdOFStream_PStream out(path.c_str());
    // Declared after out and so destroyed before it: the OpenEXR file fills in its line offset
    // table on destruction and still needs the stream.
    Imf::RgbaOutputFile file(out, Imf::Header(6, 4), Imf::WRITE_RGBA);
    file.setFrameBuffer(pixels.data(), 1, 6);
    file.writePixels(4);
  }
  Imf::StdIFStream_PStream in(path.c_str());
  Imf::RgbaInputFile file(in);
  std::vector<Imf::Rgba> back(pixels.size());
  file.setFrameBuffer(back.data(), 1, 6);
  // Both scan-line numbers are inclusive, so this reads all four rows.
  file.readPixels(0, 3);
  for (size_t i = 0; i < pixels.size(); ++i) {
    EXPECT_EQ(static_cast<float>(back[i].r), static_cast<float>(pixels[i].r));
    EXPECT_EQ(static_cast<float>(back[i].b), -2.0f);
  }
}

}  // namespace
