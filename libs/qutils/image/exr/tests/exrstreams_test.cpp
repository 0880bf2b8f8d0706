// ctest-labels: threads
#include <OpenEXR/Iex.h>
#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfInputFile.h>
#include <OpenEXR/ImfThreading.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "exrtestfiles.h"
#include "qutils/image/exrfilepool.h"
#include "qutils/image/exrfiles.h"
#include "qutils/image/exrinputstream.h"
#include "qutils/image/exroutputstream.h"
#include "qutils/image/exrthreadpool.h"

namespace {

// Turns an exception into its text so that one EXPECT can compare it. OpenEXR's exceptions derive
// from std::exception and are caught here; anything else passes through. If f() returns normally,
// the fixed text makes the comparison fail legibly.
template <class F>
std::string thrownText(F &&f) {
  try {
    f();
  } catch (const std::exception &e) {
    return e.what();
  }
  return "(nothing thrown)";
}

bool startsWith(const std::string &text, const std::string &prefix) { return text.rfind(prefix, 0) == 0; }

class ExrStreams : public ::testing::Test {
protected:
  exrtest::ScratchDir dir;
};

TEST_F(ExrStreams, InputStreamReadsAndReportsShortReads) {
  const std::string path = dir.file("ten.bin");
  exrtest::writeBytes(path, {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'});
  // The results must not depend on buffering, so the same ten bytes are read unbuffered, with a
  // buffer smaller than the file and with larger ones.
  for (int bufferSize : {0, 4, 4096, 0x80000}) {
    SCOPED_TRACE(bufferSize);
    EXRInputStream in(path.c_str(), bufferSize);
    EXPECT_STREQ(in.fileName(), path.c_str());
    char got[16] = {};
    // The return value follows OpenEXR's stream contract: true while bytes remain after the read,
    // false once the end is reached. A false is thus not an error, and the data is complete.
    EXPECT_TRUE(in.read(got, 4));
    EXPECT_EQ(std::string(got, 4), "0123");
    EXPECT_EQ(in.tellg(), 4u);
    EXPECT_FALSE(in.read(got, 6));  // the last byte was read
    EXPECT_EQ(std::string(got, 6), "456789");
    in.seekg(2);
    EXPECT_EQ(in.tellg(), 2u);
    try {
      // From position 2 there are 8 bytes left, so asking for 12 must throw. The message names
      // both numbers.
      in.read(got, 12);
      ADD_FAILURE() << "no exception";
    } catch (const Iex::LogicExc &e) {
      EXPECT_STREQ(e.what(), "EXR file read : unexpected EOF (read8 from 12)");
    }
    // Seeking exactly to the end is allowed; it is the next read that fails, with 0 bytes
    // obtained.
    in.seekg(10);
    EXPECT_EQ(thrownText([&] { in.read(got, 1); }), "EXR file read : unexpected EOF (read0 from 1)");
  }
}

TEST_F(ExrStreams, InputStreamOpenAndSeekFailures) {
  const std::string missing = dir.file("missing.exr");
  try {
    // Opening happens in the constructor, so the failure is an exception and no half-made stream
    // remains.
    EXRInputStream in(missing.c_str(), 0x80000);
    ADD_FAILURE() << "no exception";
  } catch (const Iex::IoExc &e) {
    EXPECT_STREQ(e.what(), "Failed to open EXR file (2: No such file or directory)");
  }
  const std::string path = dir.file("one.bin");
  exrtest::writeBytes(path, {'x'});
  for (int bufferSize : {0, 4096}) {
    EXRInputStream in(path.c_str(), bufferSize);
    // As a signed file offset this value turns into -1, which the system refuses with error 22.
    // Both the unbuffered and the buffered stream must report it.
    EXPECT_EQ(thrownText([&] { in.seekg(UINT64_MAX); }), "Seek input  EXR file failed (22: Invalid argument)");
  }
}

TEST_F(ExrStreams, OutputStreamWritesSeeksAndFinishes) {
  const std::string path = dir.file("out.bin");
  exrtest::writeBytes(path, std::vector<char>(1000, 'z'));  // replaced, not kept
  {
    EXROutputStream out(path.c_str());
    EXPECT_STREQ(out.fileName(), path.c_str());
    // After this write and the two seeks below, the content goes from "abcdef" to "aXYdef" and
    // then to "aXYdefgh". Writing in the middle replaces bytes and does not cut off the rest.
    out.write("abcdef", 6);
    EXPECT_EQ(out.tellp(), 6u);
    out.seekp(1);
    out.write("XY", 2);
    out.seekp(6);
    out.write("gh", 2);
    out.finish();
    out.finish();  // once only
    EXPECT_FALSE(out.failed());
  }
  const std::vector<char> bytes = exrtest::readBytes(path);
  // Eight bytes exactly, so the 1000 bytes that were there before have been truncated away.
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "aXYdefgh");
}

TEST_F(ExrStreams, OutputStreamIntoAMissingFolderCreatesNothing) {
  const std::string path = dir.file("no/such/folder/out.exr");
  EXPECT_EQ(thrownText([&] { EXROutputStream out(path.c_str()); }),
            "Failed to create EXR file (2: No such file or directory)");
  // Checking the topmost missing folder covers the deeper ones as well.
  EXPECT_FALSE(std::filesystem::exists(dir.path / "no"));
  // A folder in the file's place: the number with its text.
  std::filesystem::create_directory(dir.path / "folder.exr");
  EXPECT_EQ(thrownText([&] { EXROutputStream out(dir.file("folder.exr").c_str()); }),
            "Failed to create EXR file (21: Is a directory)");
  EXPECT_TRUE(std::filesystem::is_directory(dir.path / "folder.exr"));
}

TEST_F(ExrStreams, OutputStreamFailuresOnAFullDevice) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  {
    // Everything fits the buffer: the failure shows when the buffer goes out.
    EXROutputStream out("/dev/full");
    out.write("abc", 3);
    EXPECT_EQ(thrownText([&] { out.finish(); }), "Close output EXR file failed (28: No space left on device)");
  }
  {
    // A failure swallowed by the caller (as OpenEXR's destructors do) is still reported.
    EXROutputStream out("/dev/full");
    out.write("abc", 3);
    out.seekp(0);  // inside the buffered window: nothing goes out yet
    out.write("x", 1);
    // Position 100 lies outside the buffered bytes, so this seek has to send them out and meets
    // the full device.
    const std::string seek = thrownText([&] { out.seekp(100); });
    EXPECT_EQ(seek, "Seek output EXR file failed (28: No space left on device)");
    EXPECT_TRUE(out.failed());
    // finish() repeats the first failure with its original text, although the caller has already
    // seen or dropped that exception.
    EXPECT_EQ(thrownText([&] { out.finish(); }), seek);
  }
  {
    EXROutputStream out("/dev/full");
    // Ten bytes more than the buffer holds, so write() itself has to reach the device and fails
    // without waiting for finish().
    std::vector<char> big(EXROutputStream::BUFFER_SIZE + 10, 'q');
    EXPECT_EQ(thrownText([&] { out.write(big.data(), static_cast<int>(big.size())); }),
              "Write to EXR file failed (28: No space left on device)");
  }
  {
    // Destroyed without finish(): closes quietly.
    EXROutputStream out("/dev/full");
    out.write("abc", 3);
  }
}

// Expects the 8 x 8 header from smallHeader() and a plane of 64 floats, since the strides and the
// line count are fixed for that size.
void writeSmallImage(Imf::OutputFile &file, std::vector<float> &plane) {
  Imf::FrameBuffer fb;
  fb.insert("Y", Imf::Slice(Imf::FLOAT, reinterpret_cast<char *>(plane.data()), 4, 4 * 8));
  file.setFrameBuffer(fb);
  file.writePixels(8);
}

Imf::Header smallHeader() {
  Imf::Header header(8, 8);
  header.channels().insert("Y", Imf::Channel(Imf::FLOAT));
  return header;
}

TEST_F(ExrStreams, OutputFileIsCompleteAfterFinish) {
  const std::string path = dir.file("wrapped.exr");
  std::vector<float> plane(64);
  for (int i = 0; i < 64; ++i) plane[i] = static_cast<float>(i);
  {
    // Order matters: pixels go through file(), then finish() completes the file on disk. Reading
    // it back inside the same scope shows that this does not wait for the destructor.
    EXROutputFile file(path.c_str(), smallHeader(), Imf::globalThreadCount());
    writeSmallImage(file.file(), plane);
    file.finish();
    // The file is complete and closed before the wrapper ends.
    EXRInputFile in(path.c_str(), 0);
    // Filled with -1, which does not occur in the plane of 0 to 63, so a sample that was not read
    // stands out.
    std::vector<float> back(64, -1);
    Imf::FrameBuffer fb;
    fb.insert("Y", Imf::Slice(Imf::FLOAT, reinterpret_cast<char *>(back.data()), 4, 4 * 8));
    in.setFrameBuffer(fb);
    in.readPixels(0, 7);
    EXPECT_EQ(back, plane);
    EXPECT_TRUE(in.isComplete());
  }
}

TEST_F(ExrStreams, OutputFileOnAFullDeviceFailsInFinishNotInADestructor) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  std::vector<float> plane(64, 1.0f);
  {
    EXROutputFile file("/dev/full", smallHeader(), 0);
    writeSmallImage(file.file(), plane);
    const std::string text = thrownText([&] { file.finish(); });
    // OpenEXR seeks back to fill in the line offsets when its file object is destroyed, and
    // swallows errors there. The stream keeps the failure and finish() hands it out, which is why
    // the text speaks of a seek.
    EXPECT_EQ(text, "Seek output EXR file failed (28: No space left on device)");
  }
  {
    EXROutputFile file("/dev/full", smallHeader(), 0);
    writeSmallImage(file.file(), plane);
  }  // no finish(): must not throw
  {
    EXRRgbaOutputFile file("/dev/full", Imf::Header(4, 4), Imf::WRITE_RGBA, 0);
    std::vector<Imf::Rgba> pixels(16);
    file->setFrameBuffer(pixels.data(), 1, 4);
    file->writePixels(4);
    // Checks just that something is thrown, since the step that meets the full device first may
    // differ for this kind of file.
    EXPECT_NE(thrownText([&] { file.finish(); }), "(nothing thrown)");
  }
}

TEST_F(ExrStreams, InputWrappersOpenEveryKindOfFile) {
  const std::string scan = dir.file("scan.exr");
  const std::string tiled = dir.file("tiled.exr");
  exrtest::writeScanlineFile(scan, {{"R", Imf::HALF, 0}, {"G", Imf::HALF, 0}, {"B", Imf::HALF, 0}}, 5, 3);
  exrtest::writeTiledMipFile(tiled, 40, 20);
  // Runs before the thread count is read, the order in which the wrappers are meant to be used.
  EnsureEXRThreadPool();
  const int threads = Imf::globalThreadCount();
  EXPECT_EQ(EXRInputFile(scan.c_str(), threads).header().dataWindow().max.x, 4);
  EXPECT_EQ(EXRRgbaInputFile(scan.c_str(), threads).channels(), Imf::WRITE_RGB);
  // Six levels, as each halving rounds down: 40, 20, 10, 5, 2, 1. Level 1 is therefore 20 wide, as
  // checked below.
  EXPECT_EQ(EXRTiledInputFile(tiled.c_str(), threads).numLevels(), 6);
  EXPECT_EQ(EXRTiledRgbaInputFile(tiled.c_str(), threads).tileXSize(), 16u);
  CachedTiledInputFile cached(nullptr, tiled.c_str());
  EXPECT_EQ(cached.inUse, 0);
  EXPECT_EQ(cached.levelWidth(1), 20);
  // The thrown type is checked through OpenEXR's base class, so the exact subclass is left open.
  EXPECT_THROW(EXRTiledInputFile(scan.c_str(), threads), Iex::BaseExc);  // not a tiled file
}

TEST_F(ExrStreams, ThreadPoolSetUpFromManyThreads) {
  const std::string path = dir.file("pool.exr");
  exrtest::writeScanlineFile(path, {{"Y", Imf::FLOAT, 1}}, 4, 4);
  std::atomic<int> opened{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      EnsureEXRThreadPool();
      EXRInputFile file(path.c_str(), Imf::globalThreadCount());
      // The image is 4 pixels wide, so its last column is 3. Results are collected in an atomic
      // counter and judged after the join, with each thread having its own file object.
      if (file.header().dataWindow().max.x == 3) ++opened;
    });
  }
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(opened.load(), 8);
  // Holds as long as other tests in the same process put the global count back to 0 after changing
  // it.
  EXPECT_EQ(Imf::globalThreadCount(), 0);  // only read, never set
}

TEST_F(ExrStreams, PoolOpensAgainAfterAFailedOpen) {
  const std::string path = dir.file("late.exr");
  EXRFilePool pool(nullptr);
  int reads = 0;
  auto read = [&](Imf::TiledInputFile &f) {
    EXPECT_EQ(f.levelWidth(0), 32);
    ++reads;
  };
  // A failed open must leave the pool as new, with opened at 0 and no file. Otherwise the request
  // below, made once the file exists, would not try again.
  EXPECT_EQ(thrownText([&] { pool.request(16, 16, 0, path.c_str(), read); }),
            "Failed to open EXR file (2: No such file or directory)");
  EXPECT_EQ(pool.opened, 0);
  EXPECT_EQ(pool.file, nullptr);

  exrtest::writeTiledMipFile(path, 32, 32);
  pool.request(16, 16, 0, path.c_str(), read);
  CachedTiledInputFile *first = pool.file;
  pool.request(16, 16, 0, path.c_str(), read);
  // The callback ran for the two successful requests and not for the failed one.
  EXPECT_EQ(reads, 2);
  EXPECT_EQ(pool.file, first);  // opened once, reused
  EXPECT_EQ(pool.opened, 1);
  // A 16 x 16 tile needs 256 elements. The third argument 0 selects the colour buffer, so the grey
  // one stays empty.
  EXPECT_EQ(pool.colorTile.count, 256);
  EXPECT_EQ(pool.greyTile.count, 0);
  EXPECT_EQ(pool.getFile(), nullptr);  // only while a request runs
}

TEST_F(ExrStreams, PoolSizesTheTileBufferOfItsKind) {
  const std::string path = dir.file("tile.exr");
  exrtest::writeTiledMipFile(path, 32, 32);
  EXRFilePool pool(nullptr);
  pool.open(8, 4, 0, path.c_str());
  EXPECT_EQ(pool.colorTile.count, 32);
  EXPECT_EQ(pool.colorTile.capacity, 32);
  // Opening again with kind 1 sizes the grey buffer, 16 * 2 = 32, and releases the colour buffer:
  // one of the two is in use at a time.
  pool.open(16, 2, 1, path.c_str());
  EXPECT_EQ(pool.greyTile.count, 32);
  EXPECT_EQ(pool.greyTile.capacity, 32);
  EXPECT_EQ(pool.colorTile.count, 0);
  EXPECT_EQ(pool.colorTile.data, nullptr);
  ASSERT_NE(pool.file, nullptr);
}

TEST_F(ExrStreams, PoolWithoutAFileFailsEveryRequest) {
  EXRFilePool pool(nullptr);
  // Sets up the state by hand: opened is set while file is still null. The request must throw and
  // must not call the callback with a missing file; repeating it shows that a failure does not
  // change the state.
  pool.opened = 1;  // an open whose file could not be allocated
  for (int i = 0; i < 3; ++i) {
    try {
      pool.request(16, 16, 0, "unused.exr", [](Imf::TiledInputFile &) { ADD_FAILURE(); });
      ADD_FAILURE() << "no exception";
    } catch (const Iex::InputExc &e) {
      EXPECT_STREQ(e.what(), "Could not reuse EXR file from the file pool");
    }
  }
}

TEST_F(ExrStreams, PoolRequestsRunOneAfterTheOther) {
  const std::string path = dir.file("shared.exr");
  exrtest::writeTiledMipFile(path, 32, 32);
  EXRFilePool pool(nullptr);
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> notInUse{0};
  auto read = [&](Imf::TiledInputFile &) {
    // Each request raises the counter on entry and lowers it on exit, so a value other than 1
    // means that two requests overlap. The short sleep keeps a request inside long enough for an
    // overlap to happen if the pool allowed one.
    if (++inside != 1) ++overlaps;
    // The callback asks the pool for its file while its own request is running, so getFile() must
    // not wait for that request to end.
    if (!pool.getFile() || pool.file->inUse != 1) ++notInUse;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    --inside;
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) pool.request(16, 16, 0, path.c_str(), read);
    });
  }
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(notInUse.load(), 0);
  EXPECT_EQ(pool.file->inUse, 0);

  // A read that throws also clears the flag.
  EXPECT_THROW(pool.request(16, 16, 0, path.c_str(), [](Imf::TiledInputFile &) { throw Iex::ArgExc("stop"); }),
               Iex::ArgExc);
  EXPECT_EQ(pool.file->inUse, 0);
}

}  // namespace

// An attribute size past the end of the file is refused before OpenEXR allocates what it claims;
// the untouched file still opens.
TEST_F(ExrStreams, AttributeSizesPastTheEndAreRefused) {
  const std::string path = dir.file("sizes.exr");
  exrtest::writeScanlineFile(path, {{"Y", Imf::FLOAT, 1}}, 4, 4);
  EXPECT_NO_THROW(EXRInputFile(path.c_str(), 0));
  std::vector<char> bytes = exrtest::readBytes(path);
  // The length is given because the key contains null bytes, at which a plain string would stop: 8
  // + 1 + 6 + 1 = 16. In the file, the four-byte attribute size follows directly.
  const std::string key("channels\0chlist\0", 16);
  auto at = std::search(bytes.begin(), bytes.end(), key.begin(), key.end());
  ASSERT_NE(at, bytes.end());
  // The first size is huge but still positive as a signed int, the second would be negative (-16),
  // and the third is the whole file length, too much for an attribute that starts after the
  // beginning.
  for (uint32_t size : {0x7ffffff0u, 0xfffffff0u, uint32_t(bytes.size())}) {
    SCOPED_TRACE(size);
    std::vector<char> bad = bytes;
    // Writes the size with its lowest byte first, the byte order of EXR files.
    for (int i = 0; i < 4; ++i) bad[(at - bytes.begin()) + key.size() + i] = char(size >> (8 * i));
    const std::string badPath = dir.file("bad.exr");
    exrtest::writeBytes(badPath, bad);
    EXPECT_TRUE(startsWith(thrownText([&] { EXRInputFile file(badPath.c_str(), 0); }),
                           "Invalid EXR header: attribute size beyond the end of the file"));
  }
}

// OpenEXR reads a fixed-size type at its own size and a channel list up to its end marker, so a
// stored size that differs would put the rest of the header out of step: such files are refused.
TEST_F(ExrStreams, AttributeSizesThatDoNotMatchTheirTypeAreRefused) {
  const std::string path = dir.file("types.exr");
  exrtest::writeScanlineFile(path, {{"Y", Imf::FLOAT, 1}}, 4, 4);
  const std::vector<char> bytes = exrtest::readBytes(path);
  // The true sizes are 16 bytes for a box2i, 1 for a compression and 19 for this list: 18 for
  // channel Y and an end marker. The false ones are small enough to stay inside the file, so the
  // check against the file's end does not catch them first and the other message is expected.
  const struct {
    std::string key;
    uint32_t size;
  } cases[] = {{std::string("dataWindow\0box2i\0", 17), 13},
               {std::string("compression\0compression\0", 24), 2},
               {std::string("channels\0chlist\0", 16), 17}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.key.c_str());
    auto at = std::search(bytes.begin(), bytes.end(), c.key.begin(), c.key.end());
    ASSERT_NE(at, bytes.end());
    std::vector<char> bad = bytes;
    for (int i = 0; i < 4; ++i) bad[(at - bytes.begin()) + c.key.size() + i] = char(c.size >> (8 * i));
    const std::string badPath = dir.file("bad.exr");
    exrtest::writeBytes(badPath, bad);
    EXPECT_TRUE(startsWith(thrownText([&] { EXRInputFile file(badPath.c_str(), 0); }),
                           "Invalid EXR header: attribute size does not match its type"));
  }
}
