// The kernel source the program carries: found by name, unscrambled with the key, identical to
// denoiser_kernel.cl, never stored in plain text; and the kernel file's two argument lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "ocl/embeddedfile.h"
#include "ocl/ocldenoiseimpl.h"

namespace {

// Binary mode keeps line ends as they are, which the byte comparisons need. A file that cannot be
// opened gives an empty string, so callers check for that or compare against known contents.
std::string kernelFile() {
  std::ifstream in(QUTILS_SOURCE_DIR "/apps/grainwash/src/ocl/denoiser_kernel.cl", std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A dot in the requested name matches an underscore of the entry name, so "denoiser.kernel.cl" is
// found too. Case, a missing ending and a trailing space all count as differences.
TEST(EmbeddedFile, FoundByFileNameOrEntryNameOnly) {
  struct Case {
    const char *name;
    bool found;
  } cases[] = {
      {"denoiser_kernel.cl", true},  {"denoiser_kernel_cl", true}, {"denoiser.kernel.cl", true},
      {"Denoiser_kernel.cl", false}, {"denoiser_kernel", false},   {"denoiser_kernel.cl ", false},
      {"", false},                   {nullptr, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name ? c.name : "(null)");
    // Starting from a value that is neither 0 nor the real length shows that a failed search
    // writes 0 instead of leaving the variable alone.
    uint32_t length = 12345;
    const unsigned char *data = findEmbeddedFile(c.name, &length);
    EXPECT_EQ(data != nullptr, c.found);
    EXPECT_EQ(length, c.found ? embeddedFile.length : 0u);
  }
  EXPECT_STREQ(embeddedFile.name, "denoiser_kernel_cl");
}

TEST(EmbeddedFile, UnscramblingRepeatsTheKeyFromItsStart) {
  // Zero bytes give the key characters themselves: 0, 1, 2, 0, 1, 2, 0.
  const unsigned char zeros[7] = {};
  EXPECT_STREQ(unscrambleEmbeddedFile(zeros, 7, "abc").ptr(), "abcabca");

  const unsigned char data[5] = {0x01, 0x02, 0x03, 0x04, 0x05};
  // The fourth byte meets the first key character again: 0x04 ^ 'K' (0x4B) is 0x4F. The whole text
  // is "JGZO@".
  const QUtils::CharString text = unscrambleEmbeddedFile(data, 5, "KEY");
  ASSERT_EQ(text.length(), 5);
  for (int i = 0; i < 5; i++)
    EXPECT_EQ(text[i], char(data[i] ^ "KEY"[i % 3])) << i;
}

TEST(EmbeddedFile, DataEqualToTheKeyGivesZeroCharactersOfTheFullLength) {
  // Each byte XORed with an equal key character is 0, so the length of the text cannot be found by
  // looking for a terminator; it must come from the length passed in.
  const unsigned char data[7] = {'a', 'b', 'c', 'a', 'b', 'c', 'a'};
  const QUtils::CharString text = unscrambleEmbeddedFile(data, 7, "abc");
  ASSERT_NE(text.ptr(), nullptr);
  // All 7 characters and the terminator lie inside the text's block (ASan would flag a shorter one).
  for (int i = 0; i <= 7; i++)
    EXPECT_EQ(text.ptr()[i], 0) << i;
}

// A null pointer, not an allocated empty string, marks the failure. An empty key belongs here as
// well, since repeating it would give no character to combine with the data.
TEST(EmbeddedFile, NothingToUnscrambleGivesAnEmptyText) {
  const unsigned char data[3] = {1, 2, 3};
  EXPECT_EQ(unscrambleEmbeddedFile(nullptr, 3, "abc").ptr(), nullptr);
  EXPECT_EQ(unscrambleEmbeddedFile(data, 3, nullptr).ptr(), nullptr);
  EXPECT_EQ(unscrambleEmbeddedFile(data, 3, "").ptr(), nullptr);
  EXPECT_EQ(unscrambleEmbeddedFile(data, 0, "abc").ptr(), nullptr);
}

TEST(EmbeddedFile, KernelSourceIsTheKernelFileByteForByte) {
  const std::string file = kernelFile();
  ASSERT_FALSE(file.empty());
  const QUtils::CharString source = OCLDenoiseImpl::getKernelSource("denoiser_kernel", ".cl");
  ASSERT_NE(source.ptr(), nullptr);
  // Building the string from the bare pointer stops at the first zero, so equality also shows that
  // the text is terminated and holds no zero inside.
  EXPECT_EQ(std::string(source.ptr()), file);
  EXPECT_EQ(embeddedFile.length, file.size());
  // The ending is joined to the name and searched with its case, so a capital one finds nothing.
  EXPECT_EQ(OCLDenoiseImpl::getKernelSource("denoiser_kernel", ".CL").ptr(), nullptr);
}

TEST(EmbeddedFile, TableNeverHoldsThePlainText) {
  const std::string file = kernelFile();
  // Equal lengths are required first because the loop below uses the file's size to index the
  // stored bytes.
  ASSERT_EQ(embeddedFile.length, file.size());
  const std::string stored(reinterpret_cast<const char *>(embeddedFile.data), embeddedFile.length);
  for (const char *word : {"__kernel", "denoiseRegion", "getRealPointer", "#pragma", "OPENCL"})
    EXPECT_EQ(stored.find(word), std::string::npos) << word;
  // The key has no zero character, so no byte stays as it was.
  for (size_t i = 0; i < file.size(); i++)
    ASSERT_NE(stored[i], file[i]) << "byte " << i;
  EXPECT_GT(std::strlen(embeddedFileKey), 0u);
}

// The parameters of one kernel as "type name" texts with single spaces.
std::vector<std::string> kernelParameters(const std::string &source, const std::string &kernel) {
  // The bracket is part of the search text, so a kernel whose name merely begins with the wanted
  // one does not match. An unknown kernel gives an empty list, which fails the comparisons of the
  // callers.
  const size_t start = source.find("__kernel void " + kernel + "(");
  if (start == std::string::npos) return {};
  const size_t open = source.find('(', start);
  // The list ends at the first closing bracket, so this works only while no parameter contains
  // brackets of its own.
  const size_t close = source.find(')', open);
  std::vector<std::string> result;
  std::stringstream list(source.substr(open + 1, close - open - 1));
  std::string parameter;
  while (std::getline(list, parameter, ',')) {
    // Line breaks and indents become single spaces, then the ends are trimmed and the space after
    // a star is removed: "__global float * output" becomes "__global float *output".
    parameter = std::regex_replace(parameter, std::regex("\\s+"), " ");
    parameter = std::regex_replace(parameter, std::regex("^ | $"), "");
    parameter = std::regex_replace(parameter, std::regex("\\* "), "*");
    result.push_back(parameter);
  }
  return result;
}

TEST(KernelFile, StartsWithTheContractionPragma) {
  const std::string file = kernelFile();
  EXPECT_EQ(file.substr(0, file.find('\n')), "#pragma OPENCL FP_CONTRACT OFF");
}

TEST(KernelFile, RegionKernelTakesThe37ArgumentsInTheHostsOrder) {
  const std::vector<std::string> expected = {
      "int regionX", "int regionY", "int regionWidth", "int regionHeight", "int innerX0", "int innerY0",
      "int innerX1", "int innerY1", "int frameCount", "int imageWidth", "int imageHeight",
      "__global float *output", "int useLocalMemory", "__local float *colourTile", "__local float *normalTile",
      "int tileWidth", "int tileHeight", "float threshold", "float radius", "int useNoise", "float strength",
      "int autoRadius", "int singlePass", "int remap", "float transformConstant", "int inputFlags",
      "__global const float *frameOffsets", "__global const float *frameOffsetsAgain", "__global ulong *cl_insPtr",
      "__global ulong *cl_filtersPtr", "__global ulong *cl_positionsPtr", "__global ulong *cl_normalsPtr",
      "__global ulong *cl_noiselevelsPtr", "__global ulong *cl_defocusAmountsPtr",
      "__global ulong *cl_diffuseFiltersPtr", "__global ulong *cl_reflectionFiltersPtr",
      "__global ulong *cl_refractionFiltersPtr"};
  // OpenCL arguments are set by index, so the order matters as much as the names; two swapped int
  // parameters would still compile and take each other's values.
  EXPECT_EQ(kernelParameters(kernelFile(), "denoiseRegion"), expected);
}

TEST(KernelFile, PointerKernelTakesNineBuffersNineTablesAndTheSlot) {
  const std::vector<std::string> parameters = kernelParameters(kernelFile(), "getRealPointer");
  // The size is asserted before the loop, which indexes up to 17, and the slot at 18.
  ASSERT_EQ(parameters.size(), 19u);
  const char *tables[] = {"cl_insPtr",           "cl_filtersPtr",        "cl_positionsPtr",
                          "cl_normalsPtr",       "cl_noiselevelsPtr",    "cl_defocusAmountsPtr",
                          "cl_diffuseFiltersPtr", "cl_reflectionFiltersPtr", "cl_refractionFiltersPtr"};
  // Buffer i and the table that belongs to it are nine places apart: parameter 2 is a buffer and
  // parameter 11 is cl_positionsPtr. The tables stand in the same order as the last nine arguments
  // of denoiseRegion.
  for (int i = 0; i < 9; i++) {
    EXPECT_EQ(parameters[i].rfind("__global float *", 0), 0u) << parameters[i];
    EXPECT_EQ(parameters[9 + i], std::string("__global ulong *") + tables[i]);
  }
  EXPECT_EQ(parameters[18], "int k");
}

} // namespace
