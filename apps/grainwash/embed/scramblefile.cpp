// Build-time generator: turns one file into a C++ source holding it as the program's embedded
// file, its bytes XORed with the repeated key below, so that the program carries no plain copy.
//   scramblefile <input file> <output .cpp>
// The entry is named after the input's file name with its dots replaced by underscores.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

const char key[] = "kestrel";

bool readAll(const char *path, std::vector<unsigned char> &bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

std::string fileName(const std::string &path) { return path.substr(path.find_last_of('/') + 1); }

std::string entryName(const std::string &path) {
  std::string name = fileName(path);
  for (char &c : name)
    if (c == '.') c = '_';
  return name;
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: scramblefile <input file> <output .cpp>\n");
    return 2;
  }
  std::vector<unsigned char> bytes;
  if (!readAll(argv[1], bytes)) {
    std::fprintf(stderr, "scramblefile: cannot read %s\n", argv[1]);
    return 1;
  }
  if (bytes.size() > 0xffffffffu) {
    std::fprintf(stderr, "scramblefile: %s is too large\n", argv[1]);
    return 1;
  }
  const size_t keyLength = sizeof key - 1;

  std::ostringstream out;
  out << "// Generated at build time from " << fileName(argv[1]) << " by scramblefile; do not edit.\n"
      << "#include \"ocl/embeddedfile.h\"\n\nnamespace {\n\nconst unsigned char scrambled[] = {";
  for (size_t i = 0; i < bytes.size(); i++) {
    if (i % 16 == 0) out << "\n   ";
    char hex[8];
    std::snprintf(hex, sizeof hex, " 0x%02x,", unsigned(bytes[i] ^ static_cast<unsigned char>(key[i % keyLength])));
    out << hex;
  }
  if (bytes.empty()) out << "0";
  out << "\n};\n\n} // namespace\n\n"
      << "const char embeddedFileKey[] = \"" << key << "\";\n"
      << "const EmbeddedFile embeddedFile = {\"" << entryName(argv[1]) << "\", scrambled, " << bytes.size()
      << "u};\n";

  const std::string text = out.str();
  std::FILE *file = std::fopen(argv[2], "wb");
  if (!file) {
    std::fprintf(stderr, "scramblefile: cannot write %s\n", argv[2]);
    return 1;
  }
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  if (std::fclose(file) != 0 || !written) {
    std::fprintf(stderr, "scramblefile: cannot write %s\n", argv[2]);
    std::remove(argv[2]);
    return 1;
  }
  return 0;
}
