// Exif tag records: owned value buffers and the text form of a value.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>

#include "lensengine/exifreader.h"
#include "qutils/clocaleguard.h"

namespace {

// Elements written before the list is cut with ", ...".
constexpr int kMaxListedElements = 31;

// Owned ASCII buffers carry one zero byte past the value.
int64_t ownedBytes(const ExifTag& tag) { return tag.valueSize() + (tag.type == 2 ? 1 : 0); }

// "num/den" and, unless the denominator is 0, the single-precision quotient.
template <class T>
void formatRational(char* out, size_t size, const T (&v)[2], const char* plain, const char* withQuotient) {
  // Integer parts are printed exactly and the quotient is rounded to five places, so 1 and 3 give
  // 1/3 (0.33333).
  if (v[1] == 0)
    std::snprintf(out, size, plain, v[0], v[1]);
  else
    std::snprintf(out, size, withQuotient, v[0], v[1], double(float(v[0]) / float(v[1])));
}

}  // namespace

ExifTag::ExifTag(const ExifTag& other) { copyFrom(other); }

ExifTag::ExifTag(ExifTag&& other) noexcept
    : tag(other.tag), type(other.type), count(other.count), owned(other.owned), value(other.value) {
  // The buffer now belongs to this object. Clearing the source keeps its destructor from freeing
  // it a second time.
  other.owned = false;
  other.value = {};
}

ExifTag& ExifTag::operator=(const ExifTag& other) {
  // release would destroy the very buffer that copyFrom is about to read if both sides were the
  // same object.
  if (this != &other) {
    release();
    copyFrom(other);
  }
  return *this;
}

ExifTag& ExifTag::operator=(ExifTag&& other) noexcept {
  if (this != &other) {
    release();
    tag = other.tag;
    type = other.type;
    count = other.count;
    owned = other.owned;
    value = other.value;
    other.owned = false;
    other.value = {};
  }
  return *this;
}

ExifTag::~ExifTag() { release(); }

// Leaves the tag without a value but keeps tag, type and count, which allocate needs afterwards.
// Calling it twice does no harm.
void ExifTag::release() {
  if (owned) delete[] value.buffer;
  owned = false;
  value = {};
}

// Overwrites value without freeing it, so an existing buffer must be released first. The
// constructor has none, and the assignment calls release.
void ExifTag::copyFrom(const ExifTag& other) {
  tag = other.tag;
  type = other.type;
  count = other.count;
  owned = false;
  value = {};
  if (other.owned) {
    // Includes the ASCII terminator, so a copied string can still be read as a C string.
    int64_t n = ownedBytes(other);
    value.buffer = new uint8_t[size_t(n)];
    std::memcpy(value.buffer, other.value.buffer, size_t(n));
    owned = true;
  } else {
    value = other.value;
  }
}

// Returns a zeroed buffer for the caller to fill, sized from the current type and count. Changing
// either afterwards would make valueSize disagree with the buffer.
uint8_t* ExifTag::allocate() {
  release();
  int64_t n = ownedBytes(*this);
  value.buffer = new uint8_t[size_t(n)]();
  owned = true;
  return value.buffer;
}

int ExifTag::elementSize(uint32_t type) {
  switch (type) {
    case 3:
      return 2;
    case 4:
    case 9:
      return 4;
    case 5:
    case 10:
      return 8;
    default:  // BYTE, ASCII, SBYTE, UNDEFINED, SSHORT, FLOAT, DOUBLE and unknown types
      return 1;
  }
}

// The product is formed in 64 bits, since 8 times a large count does not fit an int.
int64_t ExifTag::valueSize() const { return int64_t(elementSize(type)) * count; }

const uint8_t* ExifTag::data() const { return owned ? value.buffer : value.bytes; }

// Tells how many bytes are really present. A value over four bytes without an owned buffer was
// never read from the file, and value.bytes must not be taken for it, so the answer is 0.
int64_t ExifTag::storedSize() const {
  int64_t size = valueSize();
  if (size <= 0) return 0;
  if (owned) return size;
  return size <= 4 ? size : 0;
}

void ExifTag::copyValue(void* destination, int64_t length) const {
  if (length <= 0) return;
  std::memset(destination, 0, size_t(length));
  // Copies the shorter of the two lengths. A longer destination keeps its zeros and a shorter one
  // gets the leading bytes.
  int64_t n = std::min(storedSize(), length);
  if (n > 0) std::memcpy(destination, data(), size_t(n));
}

QUtils::CharString ExifTag::toText() const {
  if (count <= 0) return QUtils::CharString("<cannot get value, count = 0>");
  QUtils::SimpleString text;
  // Ample for one element: the longest, a signed rational with its quotient, stays below 50
  // characters.
  char item[96];
  const uint8_t* bytes = data();
  const int64_t stored = storedSize();
  // Element i as `size` bytes of host order; bytes that were never read count as zero.
  auto element = [&](int64_t i, int size, void* out) {
    std::memset(out, 0, size_t(size));
    int64_t start = i * size;
    if (start < stored) std::memcpy(out, bytes + start, size_t(std::min<int64_t>(size, stored - start)));
  };

  // Printable bytes are gathered into quoted runs and the others written in hex. The three bytes
  // H, i, 0 become "Hi", 0x00. All count bytes are listed, without the cut applied to other types.
  if (type == 2) {
    bool inRun = false;
    for (int64_t i = 0; i < count; i++) {
      uint8_t c = 0;
      element(i, 1, &c);
      if (c >= 32 && c <= 127) {
        if (!inRun) {
          // A run that opens after other bytes needs a separator, whereas hex items bring their
          // own.
          if (i > 0) text.append(", ");
          text.append("\"");
          inRun = true;
        }
        text.append(reinterpret_cast<const char*>(&c), 1);
      } else {
        if (inRun) text.append("\"");
        inRun = false;
        std::snprintf(item, sizeof item, ", 0x%02x", c);
        text.append(item);
      }
    }
    if (inRun) text.append("\"");
    return QUtils::CharString(text.ptr());
  }

  // The decimal point of %.5f depends on the locale, so the guard is set up just for the two
  // rational types. It lasts until the function returns, which covers the whole loop.
  std::optional<QUtils::CLocaleGuard> cLocale;
  if (type == 5 || type == 10) cLocale.emplace();
  if (type == 7 && count > 1) {
    std::snprintf(item, sizeof item, "%d bytes: { ", count);
    text.append(item);
  } else if (count > 1) {
    text.append("{ ");
  }
  for (int64_t i = 0; i < count; i++) {
    // Bounds the text for large values: 40 numbers give 31 of them, then the dots, and the closing
    // brace still follows.
    if (i == kMaxListedElements) {
      text.append(", ...");
      break;
    }
    if (i > 0) text.append(", ");
    switch (type) {
      case 1: {
        uint8_t v;
        element(i, 1, &v);
        std::snprintf(item, sizeof item, "%u", unsigned(v));
        break;
      }
      case 3: {
        uint16_t v;
        element(i, 2, &v);
        std::snprintf(item, sizeof item, "%u", unsigned(v));
        break;
      }
      case 4: {
        uint32_t v;
        element(i, 4, &v);
        std::snprintf(item, sizeof item, "%u", v);
        break;
      }
      case 5: {
        uint32_t v[2];
        element(i, 8, v);
        formatRational(item, sizeof item, v, "%u/%u", "%u/%u (%.5f)");
        break;
      }
      case 7: {
        uint8_t v;
        element(i, 1, &v);
        std::snprintf(item, sizeof item, "0x%02x", unsigned(v));
        break;
      }
      case 9: {
        int32_t v;
        element(i, 4, &v);
        std::snprintf(item, sizeof item, "%d", v);
        break;
      }
      case 10: {
        int32_t v[2];
        element(i, 8, v);
        formatRational(item, sizeof item, v, "%d/%d", "%d/%d (%.5f)");
        break;
      }
      default:
        std::snprintf(item, sizeof item, "?");
        break;
    }
    text.append(item);
  }
  // Matches the opening brace, which both branches above write when count is greater than 1.
  if (count > 1) text.append(" }");
  return QUtils::CharString(text.ptr());
}
