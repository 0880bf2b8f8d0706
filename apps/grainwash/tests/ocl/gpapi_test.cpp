// ctest-labels: opencl
// ctest-timeout: 300
// ctest-env: twodevices POCL_DEVICES="pthread pthread"
// The GPU programming layer on the system's OpenCL runtime (PoCL in CI), with some binding-table
// entries replaced by wrappers that count calls or fail on purpose. XDG_CACHE_HOME points at a
// scratch folder, so the program-binary cache starts empty for every test.
#include <gtest/gtest.h>

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <set>
#include <string>
#include <vector>

#include "fakeopencl_support.h"
#include "ocl/gpapi/gpapi.h"
#include "ocl/openclbinding.h"
#include "ocl/openclerrors.h"
#include "qutils/hash.h"

using namespace QUtils;
using namespace QUtils::GPAPI;

namespace {

// Work item (0, 0) alone writes, so the items do not race. The buffer needs room for four ints, 16
// bytes, and extra comes back in out[3] to show that a plain argument arrived.
const char *const sizesSource =
    "__kernel void sizes(__global int *out, int extra) {\n"
    "  if (get_global_id(0) == 0 && get_global_id(1) == 0) {\n"
    "    out[0] = (int)get_global_size(0); out[1] = (int)get_local_size(0);\n"
    "    out[2] = (int)get_global_size(1); out[3] = extra;\n"
    "  }\n"
    "}\n";

// Keeps the log as formatted lines, so tests can look for whole lines or beginnings of lines.
struct RecordingSink : ProgressCallback {
  std::vector<std::string> lines;
  int flushes = 0;
  void log(int, int, const char *format, ...) override {
    char text[2048];
    va_list args;
    va_start(args, format);
    // Bounded by the buffer: a line of 2048 characters or more is stored cut to 2047.
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    lines.push_back(text);
  }
  void flush() override { flushes++; }
  bool has(const std::string &text) const {
    for (const std::string &l : lines)
      if (l == text) return true;
    return false;
  }
  // A line shorter than the text compares unequal, so it does not count as a match.
  bool hasPrefix(const std::string &text) const {
    for (const std::string &l : lines)
      if (l.compare(0, text.size(), text) == 0) return true;
    return false;
  }
};

// Wrappers put into the binding table.
OpenCLEntryPoints real;
// Tells the two ways of building apart: it grows when a program is created from source and stays
// put when the cached binary is used.
int programsFromSource = 0;
int contextCalls = 0;
int failContextCall = -1;  // this call (from 0) fails; -1 none
bool failReleaseContext = false;
const char *vendorOverride = nullptr;

cl_program CL_API_CALL countingFromSource(cl_context c, cl_uint n, const char **s, const size_t *l, cl_int *e) {
  programsFromSource++;
  return real.clCreateProgramWithSource(c, n, s, l, e);
}

cl_context CL_API_CALL failingContext(const cl_context_properties *p, cl_uint n, const cl_device_id *d,
                                      void(CL_CALLBACK *f)(const char *, const void *, size_t, void *), void *u,
                                      cl_int *e) {
  // The count is compared before it grows, so failContextCall = 0 hits the first call since SetUp,
  // and -1 matches none. A failed call is counted too.
  if (contextCalls++ == failContextCall) {
    if (e) *e = CL_OUT_OF_HOST_MEMORY;
    return nullptr;
  }
  return real.clCreateContext(p, n, d, f, u, e);
}

std::set<cl_context> keptContexts;  // refused releases, released for real by the test

// While the switch is on, the context stays alive in the runtime and its handle is noted, so the
// test can release it later through the real entry.
cl_int CL_API_CALL failingReleaseContext(cl_context c) {
  if (!failReleaseContext) return real.clReleaseContext(c);
  keptContexts.insert(c);
  return CL_INVALID_CONTEXT;
}

// Answers the vendor query alone, and only while an override is set; other queries reach the
// runtime, so the device otherwise looks as it is.
cl_int CL_API_CALL vendorInfo(cl_device_id d, cl_device_info what, size_t size, void *value, size_t *ret) {
  if (what == CL_DEVICE_VENDOR && vendorOverride) {
    std::snprintf(static_cast<char *>(value), size, "%s", vendorOverride);
    return CL_SUCCESS;
  }
  return real.clGetDeviceInfo(d, what, size, value, ret);
}

// Callback for nftw. A nonzero result, as from a failed remove, ends the walk.
int removeEntry(const char *path, const struct stat *, int, struct FTW *) { return ::remove(path); }

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string readAll(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeAll(const std::string &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Gives a test its own cache folder, a freshly wrapped binding table and an empty device table.
// Tests call start as often as they need and judge the result by the counters, the sink and the
// files in the cache folder.
class Gpapi : public ::testing::Test {
protected:
  void SetUp() override {
    // A writable array, since mkdtemp puts the final name in place of the X characters.
    char pattern[] = "/tmp/gpapi_test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    scratch = pattern;
    ::setenv("XDG_CACHE_HOME", (scratch + "/cache").c_str(), 1);
    ::unsetenv("QUILON_GPAPI_OPENCL_DEVICES");
    ::unsetenv("QUILON_GPAPI_OPENCL_ERR_TO_LOG");
    folder = scratch + "/cache/grainwash/opencl";
    setOpenCLLibraryNames({});
    ASSERT_EQ(loadOpenCLLibrary(), 0) << "no OpenCL runtime";
    // Copied after the load, when the entries are filled, and before the wrappers go in; the
    // wrappers forward through this copy, so a later copy would make them call themselves.
    real = openCL;
    openCL.clCreateProgramWithSource = countingFromSource;
    openCL.clCreateContext = failingContext;
    openCL.clReleaseContext = failingReleaseContext;
    openCL.clGetDeviceInfo = vendorInfo;
    // The counters and switches are globals and outlive a test, so what one test left behind is
    // cleared here.
    programsFromSource = 0;
    contextCalls = 0;
    failContextCall = -1;
    failReleaseContext = false;
    vendorOverride = nullptr;
  }
  void TearDown() override {
    // The devices go while the library's entries are still wrapped; the plain table comes back
    // afterwards.
    EXPECT_FALSE(freeMem(devices).isError());
    openCL = real;
    ::nftw(scratch.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
  }

  // init over the given source; the error's text, "" on success.
  std::string start(const char *source, const char *query = "", bool single = true) {
    // Frees the devices of the previous start, so a test can build again and again; on the first
    // call the table is empty and this must succeed as well.
    EXPECT_FALSE(freeMem(devices).isError());
    ErrorChain err = init("unit test", devices, CharString(source), CharString(query), &sink, single);
    return err.isError() ? err.getRecord()->message : "";
  }

  // Full paths of what lies in the cache folder, hidden files included. A missing folder gives an
  // empty list, because the complaint of ls is thrown away.
  std::vector<std::string> cacheFiles() {
    std::vector<std::string> names;
    std::string command = "ls -A '" + folder + "' 2>/dev/null";
    FILE *pipe = ::popen(command.c_str(), "r");
    char line[2048];
    while (pipe && std::fgets(line, sizeof line, pipe)) {
      std::string name(line);
      // Drops the newline that fgets leaves at the end of the name.
      name.pop_back();
      names.push_back(folder + "/" + name);
    }
    if (pipe) ::pclose(pipe);
    return names;
  }

  std::string scratch, folder;
  RecordingSink sink;
  DeviceTable devices;
};

TEST_F(Gpapi, FirstBuildCachesTheBinaryAndTheSecondReadsIt) {
  ASSERT_EQ(start(sizesSource), "");
  ASSERT_EQ(devices.count, 1);
  EXPECT_EQ(programsFromSource, 1);
  EXPECT_TRUE(sink.has("GPAPI: program compiled successfully"));
  std::vector<std::string> files = cacheFiles();
  ASSERT_EQ(files.size(), 1u);
  char hash[32];
  // The file name carries the hash of the source text in hex, after the program name with its
  // space turned into an underscore.
  std::snprintf(hash, sizeof hash, "_0x%x_", hashBytes(sizesSource, std::strlen(sizesSource)));
  EXPECT_NE(files[0].find(folder + "/unit_test" + hash), std::string::npos) << files[0];
  EXPECT_EQ(files[0].substr(files[0].size() - 6), ".clbin");
  struct stat st;
  ASSERT_EQ(::stat(files[0].c_str(), &st), 0);
  // File and folder must be open to their owner alone: 0600 and 0700.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Emptied so that the lines checked below can come only from the second start.
  sink.lines.clear();
  ASSERT_EQ(start(sizesSource), "");
  // Still 1: the second start created no program from source.
  EXPECT_EQ(programsFromSource, 1);
  EXPECT_TRUE(sink.has("GPAPI: found cached file " + files[0]));
  EXPECT_FALSE(sink.has("GPAPI: program compiled successfully"));
  // The cached program works.
  Buffer *out = nullptr;
  ASSERT_FALSE(devices[0]->createBuffer(&out, nullptr, 16).isError());
  ASSERT_FALSE(devices[0]->setKernel("sizes").isError());
  ASSERT_FALSE(devices[0]->addParam(out).isError());
  ASSERT_FALSE(devices[0]->addArg(7).isError());
  ASSERT_FALSE(devices[0]->run(100, 0).isError());
  ASSERT_FALSE(devices[0]->wait().isError());
  EXPECT_FALSE(devices[0]->freeBuffer(&out).isError());
  EXPECT_EQ(out, nullptr);

  // A changed source gets a file of its own.
  std::string changed = std::string(sizesSource) + "// changed\n";
  ASSERT_EQ(start(changed.c_str()), "");
  // The added line is just a comment for the compiler, yet it changes the hashed bytes, so the
  // program is built from source again and the first file stays beside the new one.
  EXPECT_EQ(programsFromSource, 2);
  EXPECT_EQ(cacheFiles().size(), 2u);
}

TEST_F(Gpapi, UnusableCacheFilesAreRebuiltFromSource) {
  ASSERT_EQ(start(sizesSource), "");
  std::vector<std::string> files = cacheFiles();
  ASSERT_EQ(files.size(), 1u);
  const std::string name = files[0];
  const std::string good = readAll(name);
  // Makes sure that half of the file, used below as the truncated case, is not empty.
  ASSERT_GT(good.size(), 16u);

  struct Case {
    const char *what;
    std::string bytes;
  } cases[] = {{"garbage", std::string(4096, '\x17')},
               {"empty", ""},
               {"truncated", good.substr(0, good.size() / 2)}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    writeAll(name, c.bytes);
    int before = programsFromSource;
    sink.lines.clear();
    ASSERT_EQ(start(sizesSource), "");
    // Exactly one more source build: the bad file is given up and the start still succeeds.
    EXPECT_EQ(programsFromSource, before + 1);
    EXPECT_TRUE(sink.hasPrefix("GPAPI: cached file " + name + " is not usable"));
    // Cached anew. The runtime's binary can differ in size from the first one (it carries what it
    // compiled since), so only its being a real binary again is checked.
    const std::string again = readAll(name);
    EXPECT_NE(again, c.bytes);
    EXPECT_GT(again.size(), 16u);
    // The rewritten file has to be usable too, so the next start must leave the count alone.
    before = programsFromSource;
    ASSERT_EQ(start(sizesSource), "");
    EXPECT_EQ(programsFromSource, before);
  }
}

TEST_F(Gpapi, PlantedLinksAndOpenFoldersAreNeverRead) {
  ASSERT_EQ(start(sizesSource), "");
  const std::string name = cacheFiles().at(0);
  // A link at the cache name, even to a good binary, is not followed and is replaced, not written through.
  const std::string elsewhere = scratch + "/planted.bin";
  // The link leads to a good binary, so a rebuild can only come from refusing the link, not from
  // bad contents.
  const std::string good = readAll(name);
  writeAll(elsewhere, good);
  ASSERT_EQ(::unlink(name.c_str()), 0);
  ASSERT_EQ(::symlink(elsewhere.c_str(), name.c_str()), 0);
  ASSERT_EQ(start(sizesSource), "");
  // One build for the first start and one for the refused link.
  EXPECT_EQ(programsFromSource, 2);
  EXPECT_FALSE(sink.has("GPAPI: found cached file " + name));
  struct stat st;
  // lstat looks at the name itself; stat would follow a link and report a regular file either way.
  ASSERT_EQ(::lstat(name.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(readAll(elsewhere), good);

  // A folder others may write is not used at all: every build is from source, nothing is written.
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  // With the old file gone, a file found below could only have been written by the two starts that
  // follow.
  ASSERT_EQ(::unlink(name.c_str()), 0);
  ASSERT_EQ(start(sizesSource), "");
  ASSERT_EQ(start(sizesSource), "");
  // Both starts build from source: 2 + 2 = 4.
  EXPECT_EQ(programsFromSource, 4);
  EXPECT_TRUE(cacheFiles().empty());

  // A cache folder that cannot be made: no cache, builds still work.
  writeAll(scratch + "/file", "x");
  ::setenv("XDG_CACHE_HOME", (scratch + "/file").c_str(), 1);
  // XDG_CACHE_HOME now names a plain file, so no folder can be made beneath it. SetUp sets the
  // variable again for the next test.
  ASSERT_EQ(start(sizesSource), "");
  EXPECT_EQ(programsFromSource, 5);
}

TEST(GpapiNames, NamePartsKeepOnlySafeCharacters) {
  EXPECT_STREQ(safeNamePart("a/b c").ptr(), "a_b_c");
  // Replacement goes byte by byte: the tab and the two bytes of the accented letter become three
  // underscores, while dots, dashes, digits and underscores stay.
  EXPECT_STREQ(safeNamePart("../x\t\xc3\xa9.v-1_2").ptr(), ".._x___.v-1_2");
  // The folder is taken as it is; the other parts are cleaned one by one, so "1.2 (x)" becomes
  // "1.2__x_".
  EXPECT_STREQ(cacheFileName("/c", "de noise", 0xABCDEFu, "CPU /dev", "1.2 (x)").ptr(),
               "/c/de_noise_0xabcdef_CPU__dev_1.2__x_.clbin");
  // A name that is too long gives a null string, not a shortened one that might match another
  // program's file.
  EXPECT_EQ(cacheFileName("/c", std::string(1100, 'n').c_str(), 1, "d", "v").ptr(), nullptr);
}

TEST(GpapiNames, CacheContentsAreCheckedBeforeUse) {
  std::string packed = "binary bytes";
  packCacheFile(packed);
  // 12 bytes of content and 8 bytes added by the packing.
  EXPECT_EQ(packed.size(), 12u + 8u);
  EXPECT_EQ(packed.find("binary"), std::string::npos);  // XORed
  std::string back = packed;
  ASSERT_TRUE(unpackCacheFile(back));
  EXPECT_EQ(back, "binary bytes");
  // One copy for a changed bit, one without its last byte and one without its first.
  std::string flipped = packed, cut = packed.substr(0, packed.size() - 1), shortened = packed.substr(1);
  flipped[3] ^= 1;
  // The last 8 bytes alone, as long as the added part but with no content, must be refused just
  // like a file of no bytes.
  std::string checkOnly = packed.substr(packed.size() - 8), empty;
  for (std::string *damaged : {&flipped, &cut, &shortened, &checkOnly, &empty})
    EXPECT_FALSE(unpackCacheFile(*damaged));
}

TEST_F(Gpapi, LaunchesBuffersAndArguments) {
  ASSERT_EQ(start(sizesSource), "");
  Device &d = *devices[0];
  Buffer *out = nullptr;
  int zeros[4] = {0, 0, 0, 0};
  ASSERT_FALSE(d.createBuffer(&out, zeros, sizeof zeros).isError());
  ASSERT_FALSE(d.setKernel("sizes").isError());
  EXPECT_FALSE(d.addParam(out).isError());
  EXPECT_FALSE(d.addArg(5).isError());
  // The buffer took index 0 and the number index 1, so the next argument would go to 2.
  EXPECT_EQ(d.impl->launch.argIndex, 2);
  ASSERT_FALSE(d.run(1000, 0).isError());
  ASSERT_FALSE(d.wait().isError());
  // Back at 0 after the launch, so the arguments of the next one start from the first again.
  EXPECT_EQ(d.impl->launch.argIndex, 0);
  int got[4] = {};
  ASSERT_FALSE(d.downloadBuffer(out, got, sizeof got).isError());
  // With local size 0 the launch used groups of 64 and rounded 1000 up to the next multiple: 16 *
  // 64 = 1024.
  EXPECT_EQ(got[0], 1024);
  EXPECT_EQ(got[1], 64);
  EXPECT_EQ(got[3], 5);

  d.addParam(out);
  d.addArg(9);
  ASSERT_FALSE(d.run2D(7, 3, 1).isError());
  ASSERT_FALSE(d.wait().isError());
  ASSERT_FALSE(d.downloadBuffer(out, got, sizeof got).isError());
  // With a local size of 1 nothing needs rounding, so the 7 by 3 range arrives unchanged.
  EXPECT_EQ(got[0], 7);
  EXPECT_EQ(got[1], 1);
  EXPECT_EQ(got[2], 3);

  // A failed argument still moves the index on.
  EXPECT_TRUE(d.addArg(1.5f).isError());
  // The float went to index 0, where the kernel expects a buffer, so it was refused.
  EXPECT_EQ(d.impl->launch.argIndex, 1);

  // Bytes round-trip; a size-0 buffer holds no memory object.
  unsigned char bytes[256], back[256] = {};
  // 7 is odd, so the products cut to a byte give 256 different values, and a shifted or partial
  // copy would show; i = 37 gives 259 - 256 = 3.
  for (int i = 0; i < 256; i++) bytes[i] = static_cast<unsigned char>(i * 7);
  Buffer *data = nullptr;
  ASSERT_FALSE(d.createBuffer(&data, nullptr, sizeof bytes).isError());
  ASSERT_FALSE(d.uploadBuffer(data, bytes, sizeof bytes).isError());
  ASSERT_FALSE(d.downloadBuffer(data, back, sizeof back).isError());
  EXPECT_EQ(std::memcmp(bytes, back, sizeof bytes), 0);
  Buffer *empty = nullptr;
  ASSERT_FALSE(d.createBuffer(&empty, nullptr, 0).isError());
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->mem, nullptr);
  for (Buffer **b : {&out, &data, &empty}) EXPECT_FALSE(d.freeBuffer(b).isError());
}

TEST_F(Gpapi, CallerMistakesGetTheirTexts) {
  ASSERT_EQ(start(sizesSource), "");
  Device &d = *devices[0];
  Buffer *b = nullptr;
  ASSERT_FALSE(d.createBuffer(&b, nullptr, 16).isError());
  // A size of 0 makes a null host pointer acceptable; the same pointer with 16 bytes is an error
  // below.
  EXPECT_FALSE(d.uploadBuffer(b, nullptr, 0).isError());
  EXPECT_FALSE(d.downloadBuffer(b, nullptr, 0).isError());
  int host[4];
  // The calls run in the order written while the table is filled. No kernel has been set on this
  // device yet, which the "argument without kernel" row depends on.
  struct Case {
    const char *what;
    ErrorChain err;
    const char *text;
  } cases[] = {
      {"upload null host", d.uploadBuffer(b, nullptr, 16), "Cannot copy from NULL pointer."},
      {"download null host", d.downloadBuffer(b, nullptr, 16), "Cannot copy from NULL pointer."},
      {"upload null buffer", d.uploadBuffer(nullptr, host, 16), "Cannot upload using null pointer Buffer"},
      {"download null buffer", d.downloadBuffer(nullptr, host, 16), "Cannot download using null pointer Buffer"},
      {"argument without kernel", d.addArg(1), "Cannot set argument to an invalid kernel"},
      {"null kernel name", d.setKernel(nullptr), "Kernel name is null"},
      {"null buffer parameter", d.addParam(nullptr), "Buffer param is null."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(c.err.isError());
    // Mistakes caught by the layer itself carry code 1; the unknown kernel name below carries the
    // OpenCL code and its text.
    EXPECT_EQ(c.err.getErrorCode(), 1);
    EXPECT_STREQ(c.err.getRecord()->message, c.text);
  }
  ErrorChain err = d.setKernel("no_such_kernel");
  ASSERT_TRUE(err.isError());
  EXPECT_EQ(err.getErrorCode(), CL_INVALID_KERNEL_NAME);
  EXPECT_STREQ(err.getRecord()->message, openCLErrorText(CL_INVALID_KERNEL_NAME).ptr());
  d.freeBuffer(&b);
}

TEST_F(Gpapi, DeviceChoiceQueryAndVendors) {
  ::setenv("QUILON_GPAPI_OPENCL_DEVICES", "cpu", 1);
  ASSERT_EQ(start(sizesSource, "caller query", false), "");
  ::unsetenv("QUILON_GPAPI_OPENCL_DEVICES");
  EXPECT_TRUE(sink.has("GPAPI: Using query \"cpu\" from QUILON_GPAPI_OPENCL_DEVICES env var"));
  EXPECT_TRUE(sink.has("GPAPI: Picking devices that match \"cpu\""));
  OpenCLDeviceManager manager(false);
  // Holds when each device the manager lists matches "cpu", as the pthread devices of PoCL do.
  EXPECT_EQ(devices.count, manager.getDeviceCount());
  for (int i = 0; i < devices.count; i++) {
    EXPECT_EQ(devices[i]->deviceIndex, i);
    EXPECT_NE(devices[i]->impl, nullptr);
  }

  // Asking for a single device leaves one in the table even if the runtime offers two.
  ASSERT_EQ(start(sizesSource, "", true), "");
  EXPECT_EQ(devices.count, 1);

  // The match ignores case and works inside a word, as in "GenuineIntel". The last two rows fix
  // the order: nvidia wins over intel, and intel over amd. "Advanced Micro Devices, Inc." does not
  // contain "amd" and gets 3, like the unknown pocl.
  struct Case {
    const char *vendor;
    int code;
  } cases[] = {{"NVIDIA Corporation", 0},      {"Advanced Micro Devices, Inc.", 3},
               {"Intel(R) Corporation", 2},    {"GenuineIntel", 2},
               {"AuthenticAMD", 1},            {"The pocl project", 3},
               {"nvidia on intel and amd", 0}, {"intel amd", 2}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.vendor);
    vendorOverride = c.vendor;
    ASSERT_EQ(start(sizesSource), "");
    EXPECT_EQ(devices[0]->vendor, c.code);
  }
}

TEST_F(Gpapi, FailuresOfSetUp) {
  // A failing context drops its device; with none left there is no device at all.
  OpenCLDeviceManager manager(false);
  const int listed = manager.getDeviceCount();
  // The first context of this test fails, so one listed device is lost.
  failContextCall = 0;
  std::string text = start(sizesSource, "", false);
  EXPECT_TRUE(sink.hasPrefix("Failed creating OpenCL context for device "));
  if (listed == 1) {
    EXPECT_EQ(text, "No valid devices found.");
    // Built with the same function name, code and text as the expected failure, so the whole
    // logged line can be compared, not just its message.
    ErrorChain expected = makeError("QUtils::GPAPI::init", 1, "No valid devices found.");
    EXPECT_TRUE(sink.has("GPAPI: " + std::string(errorToString(expected).ptr())));
  } else {
    EXPECT_EQ(text, "");
    // The failed device is left out and the start still succeeds: of two listed devices, one
    // remains.
    EXPECT_EQ(devices.count, listed - 1);
  }

  // A failing build with the log switch: the build log goes to the sink, which is flushed.
  ::setenv("QUILON_GPAPI_OPENCL_ERR_TO_LOG", "1", 1);
  failContextCall = -1;
  sink.lines.clear();
  const size_t cached = cacheFiles().size();
  // Called directly because start returns just the message, and the error code is needed here.
  ErrorChain err = init("unit test", devices, CharString("__kernel void broken( {"), CharString(""), &sink, true);
  ASSERT_TRUE(err.isError());
  EXPECT_EQ(err.getErrorCode(), CL_BUILD_PROGRAM_FAILURE);
  EXPECT_TRUE(sink.hasPrefix("GPAPI: build program error "));
  EXPECT_EQ(sink.flushes, 1);
  // A build that failed must not leave a file in the cache.
  EXPECT_EQ(cacheFiles().size(), cached);

  // freeMem collects every device's failure.
  ASSERT_EQ(start(sizesSource, "", false), "");
  // Read before freeMem, which empties the table even when releases fail.
  const int count = devices.count;
  failReleaseContext = true;
  err = freeMem(devices);
  // Switched off before the checks, so that a failed assertion cannot leave TearDown with refused
  // releases.
  failReleaseContext = false;
  // Goes past the wrapper to the runtime, since freeMem has already dropped the devices that held
  // these contexts.
  for (cl_context c : keptContexts) real.clReleaseContext(c);
  keptContexts.clear();
  ASSERT_TRUE(err.isError());
  EXPECT_EQ(devices.count, 0);
  int records = 0;
  // Follows the chain of errors: with two devices there must be two records, both from freeMem, so
  // the first failure does not stop the second release.
  for (const ErrorRecord *r = err.getRecord(); r; r = r->next, records++) {
    EXPECT_STREQ(r->functionName, "QUtils::GPAPI::freeMem");
    EXPECT_EQ(r->code, CL_INVALID_CONTEXT);
  }
  EXPECT_EQ(records, count);
}

}  // namespace
