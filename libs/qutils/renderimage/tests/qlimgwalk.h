// Walks a .qlimg file by its byte layout alone (header, 40-byte record headers, sizes), for the
// tests and qlimgtool. Independent of the library's reader.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace QlimgWalk {

struct Record {
  uint64_t offset = 0;
  uint32_t id = 0;
  uint32_t size = 0;
  uint32_t p[8] = {};
  std::vector<uint8_t> payload;
};

struct ChannelEntry {
  uint32_t index, type, id, flags;
  std::string name;
};

struct IndexEntry {
  uint32_t header[10];
  uint64_t offset;
};

struct File {
  bool magicOk = false;
  uint32_t word4 = 0, word8 = 0, flags = 0;
  uint64_t indexOffset = 0;
  std::vector<Record> records;
  // Why the walk stopped early (a size below 40 or past the end); empty when it reached the end.
  std::string stop;
};

std::vector<uint8_t> readFile(const std::string& path);
File walk(const std::vector<uint8_t>& bytes);

std::vector<ChannelEntry> channelEntries(const Record& record);  // record 262
std::vector<IndexEntry> indexEntries(const Record& record);      // record 263
// Name/value pairs of record 275.
std::vector<std::pair<std::string, std::string>> infoPairs(const Record& record);
// Differences between the index and the records it should list; empty when they agree.
std::vector<std::string> indexMismatches(const File& file);
bool inIndex(uint32_t id);

void dump(const File& file, std::ostream& out);

}  // namespace QlimgWalk
