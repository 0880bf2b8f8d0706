// Test helpers for the Exif reader: a small TIFF/IFD byte writer, JPEG wrapping, scratch folders and
// the public tools (ImageMagick, exiftool) that make camera-like fixtures at test time.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "enginetestsupport.h"

namespace exiftest {

using Bytes = std::vector<uint8_t>;

// TIFF structures laid out from a list of IFDs. IFDs are placed one after the other, each followed
// by its out-of-line values; by default IFD i links to IFD i + 1 unless it is a sub-IFD.
class TiffBuilder {
public:
  explicit TiffBuilder(bool bigEndian) : big_(bigEndian) { ifd(); }

  // Starts a new IFD (a sub-IFD is left out of the chain); the entries that follow go into it.
  // Returns its index.
  int ifd(bool subIfd = false) {
    ifds_.push_back(Ifd{});
    ifds_.back().sub = subIfd;
    current_ = int(ifds_.size()) - 1;
    return current_;
  }
  // Puts the next entries into IFD `index`.
  TiffBuilder& into(int index) {
    current_ = index;
    return *this;
  }

  TiffBuilder& bytes(uint16_t tag, const Bytes& values, uint16_t type = 1) {
    return add(tag, type, uint32_t(values.size()), values);
  }
  TiffBuilder& ascii(uint16_t tag, const std::string& text) {
    return add(tag, 2, uint32_t(text.size()), Bytes(text.begin(), text.end()));
  }
  TiffBuilder& shorts(uint16_t tag, const std::vector<uint32_t>& values, uint16_t type = 3) {
    Bytes b;
    for (uint32_t v : values) put(b, v, 2);
    return add(tag, type, uint32_t(values.size()), b);
  }
  TiffBuilder& longs(uint16_t tag, const std::vector<uint32_t>& values, uint16_t type = 4) {
    Bytes b;
    for (uint32_t v : values) put(b, v, 4);
    return add(tag, type, uint32_t(values.size()), b);
  }
  TiffBuilder& rational(uint16_t tag, uint32_t num, uint32_t den, uint16_t type = 5) {
    Bytes b;
    put(b, num, 4);
    put(b, den, 4);
    return add(tag, type, 1, b);
  }
  // An entry whose count and value field are written as given (no data is placed).
  TiffBuilder& raw(uint16_t tag, uint16_t type, uint32_t count, uint32_t field) {
    Entry e{tag, type, count, {}, -1, true, field};
    ifds_[current_].entries.push_back(e);
    return *this;
  }
  // An Exif IFD pointer (34665, LONG, count 1) to IFD `target`.
  TiffBuilder& pointer(int target, uint16_t tag = 34665) {
    Entry e{tag, 4, 1, {}, target, false, 0};
    ifds_[current_].entries.push_back(e);
    return *this;
  }
  // The next-IFD field of IFD `index`: another IFD's offset (target >= 0) or this raw value.
  TiffBuilder& next(int index, int target, uint32_t rawValue = 0) {
    ifds_[index].nextTarget = target;
    ifds_[index].nextRaw = rawValue;
    ifds_[index].nextSet = true;
    return *this;
  }

  // The structure with its first IFD at `firstIfd` (padding before it is zero).
  Bytes build(uint32_t firstIfd = 8) const {
    std::vector<uint32_t> offsets;
    uint32_t at = firstIfd;
    for (const Ifd& d : ifds_) {
      offsets.push_back(at);
      at += 2 + 12 * uint32_t(d.entries.size()) + 4;
      for (const Entry& e : d.entries)
        if (!e.rawField && e.data.size() > 4) at += uint32_t(e.data.size() + (e.data.size() & 1));
    }
    Bytes out;
    out.push_back(big_ ? 'M' : 'I');
    out.push_back(big_ ? 'M' : 'I');
    put(out, 42, 2);
    put(out, firstIfd, 4);
    out.resize(firstIfd, 0);
    for (size_t i = 0; i < ifds_.size(); i++) {
      const Ifd& d = ifds_[i];
      uint32_t dataAt = offsets[i] + 2 + 12 * uint32_t(d.entries.size()) + 4;
      Bytes data;
      put(out, uint32_t(d.entries.size()), 2);
      for (const Entry& e : d.entries) {
        put(out, e.tag, 2);
        put(out, e.type, 2);
        put(out, e.count, 4);
        if (e.rawField) {
          put(out, e.field, 4);
        } else if (e.target >= 0) {
          put(out, offsets[size_t(e.target)], 4);
        } else if (e.data.size() > 4) {
          put(out, dataAt + uint32_t(data.size()), 4);
          data.insert(data.end(), e.data.begin(), e.data.end());
          if (data.size() & 1) data.push_back(0);
        } else {
          Bytes field = e.data;
          field.resize(4, 0);
          out.insert(out.end(), field.begin(), field.end());
        }
      }
      uint32_t nextValue = 0;
      if (d.nextSet) {
        nextValue = d.nextTarget >= 0 ? offsets[size_t(d.nextTarget)] : d.nextRaw;
      } else {
        for (size_t j = i + 1; j < ifds_.size(); j++)
          if (!d.sub && !ifds_[j].sub) {
            nextValue = offsets[j];
            break;
          }
      }
      put(out, nextValue, 4);
      out.insert(out.end(), data.begin(), data.end());
    }
    return out;
  }

private:
  struct Entry {
    uint16_t tag, type;
    uint32_t count;
    Bytes data;      // file order
    int target;      // IFD pointed to, or -1
    bool rawField;
    uint32_t field;  // with rawField
  };
  struct Ifd {
    std::vector<Entry> entries;
    bool sub = false;
    bool nextSet = false;
    int nextTarget = -1;
    uint32_t nextRaw = 0;
  };

  TiffBuilder& add(uint16_t tag, uint16_t type, uint32_t count, const Bytes& data) {
    ifds_[current_].entries.push_back(Entry{tag, type, count, data, -1, false, 0});
    return *this;
  }
  void put(Bytes& b, uint32_t v, int n) const {
    for (int i = 0; i < n; i++) b.push_back(uint8_t(v >> (big_ ? 8 * (n - 1 - i) : 8 * i)));
  }

  bool big_;
  std::vector<Ifd> ifds_;
  int current_ = 0;
};

// An APP1 segment (marker, length, payload).
inline Bytes app1(const Bytes& payload) {
  Bytes b = {0xFF, 0xE1, uint8_t((payload.size() + 2) >> 8), uint8_t(payload.size() + 2)};
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

// The Exif identifier followed by the TIFF structure.
inline Bytes exifPayload(const Bytes& tiff) {
  Bytes b = {'E', 'x', 'i', 'f', 0, 0};
  b.insert(b.end(), tiff.begin(), tiff.end());
  return b;
}

// SOI, the segments, EOI.
inline Bytes jpegWith(const std::vector<Bytes>& segments) {
  Bytes b = {0xFF, 0xD8};
  for (const Bytes& s : segments) b.insert(b.end(), s.begin(), s.end());
  b.push_back(0xFF);
  b.push_back(0xD9);
  return b;
}

using ScratchDir = enginetest::TempDir;

inline Bytes readBytes(const std::string& path) {
  std::string text = enginetest::readText(path);
  return Bytes(text.begin(), text.end());
}

inline void writeBytes(const std::string& path, const Bytes& bytes) {
  enginetest::writeText(path, std::string(bytes.begin(), bytes.end()));
}

// ImageMagick's own converter and exiftool, or an empty text when missing.
inline std::string imageMagick() {
  for (const char* p : {"/usr/bin/convert-im6.q16", "/usr/bin/convert-im6"})
    if (std::filesystem::exists(p)) return p;
  return {};
}
inline std::string exiftool() { return std::filesystem::exists("/usr/bin/exiftool") ? "/usr/bin/exiftool" : ""; }

// Runs a shell command; its output (stdout and stderr) in `output`; true for exit status 0.
inline bool run(const std::string& command, std::string* output = nullptr) {
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return false;
  std::string text;
  char chunk[4096];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) text.append(chunk, n);
  int status = pclose(pipe);
  if (output) *output = text;
  return status == 0;
}

}  // namespace exiftest
