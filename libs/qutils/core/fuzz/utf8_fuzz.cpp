// Fuzzes both UTF converters: counting equals converting, cut output is a terminated
// prefix of the full output, and UTF-8 -> UTF-16 -> UTF-8 gives the input back.
#include "qutils/utf.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Encoded surrogates may pair up in UTF-16 and then come back as one 4-byte form.
bool holdsEncodedSurrogate(const std::vector<char> &text) {
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    const auto a = static_cast<unsigned char>(text[i]);
    const auto b = static_cast<unsigned char>(text[i + 1]);
    if (a == 0xED && b >= 0xA0 && b <= 0xBF) return true;
  }
  return false;
}

template <typename Char, typename Convert>
void checkCut(const Char *full, int fullCount, Convert convert, int size) {
  std::vector<Char> cut(static_cast<size_t>(size > 0 ? size : 1) + 1, Char(0x55));
  const int written = convert(cut.data(), size);
  if (size <= 0) {
    check(written == 0 && cut[0] == Char(0x55));
    return;
  }
  check(written >= 0 && written <= size - 1 && written <= fullCount);
  check(cut[static_cast<size_t>(written)] == 0);
  check(std::memcmp(cut.data(), full, static_cast<size_t>(written) * sizeof(Char)) == 0);
  check(cut[static_cast<size_t>(size)] == Char(0x55));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  // The first two bytes choose the destination sizes of the cut conversions.
  const int cut16 = static_cast<int>(data[0]) - 8;
  const int cut8 = static_cast<int>(data[1]) - 8;
  data += 2;
  size -= 2;

  std::vector<char> text(data, data + size);
  text.push_back(0);
  text.resize(std::strlen(text.data()) + 1);

  const int count16 = QUtils::utf8ToUtf16(text.data(), nullptr, 0);
  check(count16 >= 0);
  std::vector<char16_t> wide(static_cast<size_t>(count16) + 1, u'\xFFFF');
  check(QUtils::utf8ToUtf16(text.data(), wide.data(), count16 + 1) == count16);
  check(wide[static_cast<size_t>(count16)] == 0);
  checkCut(wide.data(), count16,
           [&](char16_t *dest, int n) { return QUtils::utf8ToUtf16(text.data(), dest, n); }, cut16);

  const int count8 = QUtils::utf16ToUtf8(wide.data(), nullptr, 0);
  check(count8 >= 0);
  std::vector<char> back(static_cast<size_t>(count8) + 1, '\x7F');
  check(QUtils::utf16ToUtf8(wide.data(), back.data(), count8 + 1) == count8);
  check(back[static_cast<size_t>(count8)] == 0);
  checkCut(back.data(), count8, [&](char *dest, int n) { return QUtils::utf16ToUtf8(wide.data(), dest, n); },
           cut8);

  if (!holdsEncodedSurrogate(text)) {
    check(std::strcmp(back.data(), text.data()) == 0);
  }

  // The same input read as UTF-16 units: counting, cutting and termination.
  std::vector<char16_t> units(size / 2 + 1, 0);
  std::memcpy(units.data(), data, (size / 2) * sizeof(char16_t));
  const int count = QUtils::utf16ToUtf8(units.data(), nullptr, 0);
  std::vector<char> narrow(static_cast<size_t>(count) + 1, '\x7F');
  check(QUtils::utf16ToUtf8(units.data(), narrow.data(), count + 1) == count);
  check(narrow[static_cast<size_t>(count)] == 0);
  checkCut(narrow.data(), count, [&](char *dest, int n) { return QUtils::utf16ToUtf8(units.data(), dest, n); },
           cut8);
  return 0;
}
