/*
 * Splits a render image file held in memory into its header and records, decodes some payloads,
 * and compares the index record with the records really present. walk comes first, as the other
 * functions work on the File or the records it returns. It stops at the first malformed record,
 * keeping the earlier ones and putting the reason in stop. dump prints all of this as text.
 */
#include "qlimgwalk.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <ostream>

namespace QlimgWalk {
namespace {

// Builds the value from little-endian bytes, so neither the host's byte order nor the alignment of
// p matters. Four bytes must be readable.
uint32_t u32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint64_t u64(const uint8_t* p) { return uint64_t(u32(p)) | uint64_t(u32(p + 4)) << 32; }

}  // namespace

// A file that cannot be opened gives an empty vector, which walk reports as shorter than its
// header.
std::vector<uint8_t> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

File walk(const std::vector<uint8_t>& bytes) {
  File f;
  if (bytes.size() < 32) {
    f.stop = "file shorter than its header";
    return f;
  }
  f.magicOk = std::memcmp(bytes.data(), "PMQL", 4) == 0;
  f.word4 = u32(&bytes[4]);
  f.word8 = u32(&bytes[8]);
  f.indexOffset = u64(&bytes[12]);
  f.flags = u32(&bytes[20]);
  uint64_t pos = 32;
  while (pos < bytes.size()) {
    // Subtracting from the size cannot wrap, as the loop condition keeps pos below it.
    if (bytes.size() - pos < 40) {
      f.stop = "record header past the end at " + std::to_string(pos);
      break;
    }
    Record r;
    r.offset = pos;
    r.id = u32(&bytes[pos]);
    r.size = u32(&bytes[pos + 4]);
    for (int i = 0; i < 8; ++i) r.p[i] = u32(&bytes[pos + 8 + 4 * i]);
    // The size includes the 40-byte record header. Without this check a size of 0 would leave pos
    // in place and the loop would never end.
    if (r.size < 40) {
      f.stop = "record size " + std::to_string(r.size) + " below 40 at " + std::to_string(pos);
      break;
    }
    if (r.size > bytes.size() - pos) {
      f.stop = "record of size " + std::to_string(r.size) + " past the end at " + std::to_string(pos);
      break;
    }
    r.payload.assign(bytes.begin() + long(pos + 40), bytes.begin() + long(pos + r.size));
    pos += r.size;
    f.records.push_back(std::move(r));
  }
  return f;
}

std::vector<ChannelEntry> channelEntries(const Record& r) {
  std::vector<ChannelEntry> out;
  // An entry is four 32-bit words and a 64-byte name, 80 bytes in all; an incomplete one at the
  // end is ignored.
  for (size_t at = 0; at + 80 <= r.payload.size(); at += 80) {
    const uint8_t* p = &r.payload[at];
    ChannelEntry e{u32(p), u32(p + 4), u32(p + 8), u32(p + 12), {}};
    // A name that fills all 64 bytes has no terminator, hence the bounded length.
    e.name.assign(reinterpret_cast<const char*>(p + 16), strnlen(reinterpret_cast<const char*>(p + 16), 64));
    out.push_back(e);
  }
  return out;
}

std::vector<IndexEntry> indexEntries(const Record& r) {
  std::vector<IndexEntry> out;
  // Each entry is a copy of the 40-byte record header followed by a 64-bit file offset.
  for (size_t at = 0; at + 48 <= r.payload.size(); at += 48) {
    IndexEntry e;
    for (int i = 0; i < 10; ++i) e.header[i] = u32(&r.payload[at + 4 * i]);
    e.offset = u64(&r.payload[at + 40]);
    out.push_back(e);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> infoPairs(const Record& r) {
  std::vector<std::pair<std::string, std::string>> out;
  const char* p = reinterpret_cast<const char*>(r.payload.data());
  size_t n = r.payload.size(), at = 0;
  auto next = [&](std::string& s) {
    size_t len = strnlen(p + at, n - at);
    s.assign(p + at, len);
    // Steps over the terminator. A string that runs to the end without one leaves at at n + 1.
    at += len + 1;
  };
  while (at < n) {
    std::pair<std::string, std::string> kv;
    next(kv.first);
    // A key without a terminator has no value and is dropped. A key whose terminator is the last
    // byte leaves at equal to n and is kept with an empty value.
    if (at > n) break;
    next(kv.second);
    out.push_back(kv);
  }
  return out;
}

// Ids the index is not expected to list, among them 263, the index itself.
bool inIndex(uint32_t id) { return id != 263 && id != 264 && id != 265 && id != 267 && id != 275; }

std::vector<std::string> indexMismatches(const File& f) {
  std::vector<std::string> out;
  const Record* index = nullptr;
  // The loop does not stop at a match, so the last index record counts.
  for (const Record& r : f.records)
    if (r.id == 263) index = &r;
  if (!index) return {"no index record"};
  if (index->offset != f.indexOffset)
    out.push_back("header index offset " + std::to_string(f.indexOffset) + ", index record at " +
                  std::to_string(index->offset));
  std::vector<IndexEntry> entries = indexEntries(*index);
  if (index->p[0] != entries.size() || index->payload.size() != entries.size() * 48)
    out.push_back("index count " + std::to_string(index->p[0]) + " for " + std::to_string(index->payload.size()) +
                  " payload bytes");
  // Entries and records are paired strictly in file order. One missing entry therefore makes the
  // records after it report differences too.
  size_t k = 0;
  for (const Record& r : f.records) {
    if (!inIndex(r.id) || r.offset >= index->offset) continue;
    if (k >= entries.size()) {
      out.push_back("record " + std::to_string(r.id) + " at " + std::to_string(r.offset) + " not in the index");
      continue;
    }
    const IndexEntry& e = entries[k++];
    // Rebuilds the ten header words as they stood in the file, so one memcmp covers id, size and
    // all parameters.
    uint32_t h[10] = {r.id, r.size};
    std::memcpy(h + 2, r.p, sizeof(r.p));
    if (e.offset != r.offset || std::memcmp(e.header, h, sizeof(h)) != 0)
      out.push_back("index entry " + std::to_string(k - 1) + " (id " + std::to_string(e.header[0]) + " at " +
                    std::to_string(e.offset) + ") differs from record " + std::to_string(r.id) + " at " +
                    std::to_string(r.offset));
  }
  // Entries left over here point to no record before the index.
  for (; k < entries.size(); ++k)
    out.push_back("index entry " + std::to_string(k) + " (id " + std::to_string(entries[k].header[0]) +
                  ") has no record");
  return out;
}

// Also works on a partly read file: if the walk stopped before the index, the output ends with the
// stop reason and "no index record".
void dump(const File& f, std::ostream& out) {
  out << "header: magic " << (f.magicOk ? "PMQL" : "bad") << ", " << f.word4 << ", " << f.word8 << ", index offset "
      << f.indexOffset << ", flags " << f.flags << "\n";
  for (const Record& r : f.records) {
    out << "record at " << r.offset << ": id " << r.id << ", size " << r.size << ", p";
    for (uint32_t v : r.p) out << " " << v;
    out << "\n";
    if (r.id == 262)
      for (const ChannelEntry& e : channelEntries(r))
        out << "  channel " << e.index << ": type " << e.type << ", id " << e.id << ", flags " << e.flags
            << ", name \"" << e.name << "\"\n";
    if (r.id == 269 && !r.payload.empty())
      out << "  note \"" << std::string(reinterpret_cast<const char*>(r.payload.data()),
                                        strnlen(reinterpret_cast<const char*>(r.payload.data()), r.payload.size()))
          << "\"\n";
    if (r.id == 275)
      for (const auto& kv : infoPairs(r)) out << "  info \"" << kv.first << "\" = \"" << kv.second << "\"\n";
    if (r.id == 263)
      for (const IndexEntry& e : indexEntries(r))
        out << "  entry: id " << e.header[0] << ", size " << e.header[1] << ", offset " << e.offset << "\n";
  }
  if (!f.stop.empty()) out << "stopped: " << f.stop << "\n";
  for (const std::string& m : indexMismatches(f)) out << "index mismatch: " << m << "\n";
}

}  // namespace QlimgWalk
