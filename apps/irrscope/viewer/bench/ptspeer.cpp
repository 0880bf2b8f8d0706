// The point-list conversion's peer for the timings: reads a newest-version map file with fread
// and writes the same lines with snprintf and fwrite. ptspeer IN OUT [-rgb]
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

// Reads a twelve-byte header, then blocks of 84-byte records, and formats and writes one line per
// record in file order; it returns 2 for missing arguments and 1 for a failed open, read or write.
int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const bool rgb = argc > 3 && std::strcmp(argv[3], "-rgb") == 0;
  FILE* in = std::fopen(argv[1], "rb");
  if (!in) return 1;
  std::uint32_t head[3];
  // The third header word is the length of the bytes between header and records, which are
  // skipped.
  if (std::fread(head, 4, 3, in) != 3 || head[0] != 0xd0000 || std::fseek(in, head[2], SEEK_CUR) != 0) return 1;
  FILE* out = std::fopen(argv[2], "wb");
  if (!out) return 1;
  std::vector<unsigned char> records(84 * 4096);
  char line[256];
  for (std::uint32_t left = head[1]; left > 0;) {
    // The last block may be short: 10000 records go as 4096, 4096 and 1808.
    const std::uint32_t n = left < 4096 ? left : 4096;
    if (std::fread(records.data(), 84, n, in) != n) return 1;
    for (std::uint32_t i = 0; i < n; ++i) {
      const unsigned char* r = &records[84 * i];
      float p[3];
      std::memcpy(p, r, 12);
      // Signed, so a byte of 0xff prints as -1, not 255.
      const signed char* m = reinterpret_cast<const signed char*>(r + 28);
      const int len = rgb ? std::snprintf(line, sizeof line, "v %0.4f %0.4f %0.4f %d %d %d\r\n", p[0], p[1], p[2], m[0],
                                          m[1], m[2])
                          : std::snprintf(line, sizeof line, "v %0.4f %0.4f %0.4f\r\n", p[0], p[1], p[2]);
      if (std::fwrite(line, 1, static_cast<std::size_t>(len), out) != static_cast<std::size_t>(len)) return 1;
    }
    left -= n;
  }
  std::fclose(in);
  // Closing flushes the buffered lines, so a write error may show only here.
  return std::fclose(out) == 0 ? 0 : 1;
}
