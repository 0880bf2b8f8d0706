/*
 * Moves numbers between C files and memory, converting between big-endian file order and the
 * host's order. The array reader and writer swap bytes only for elements wider than one byte on a
 * little-endian host, and the 16- and 32-bit helpers go through them.
 */
#include "image/codecs/psd/psdio.h"

#include <algorithm>
#include <cstring>

namespace {

void reverseElements(void *buffer, size_t elementSize, size_t count) {
  auto *bytes = static_cast<unsigned char *>(buffer);
  for (size_t i = 0; i < count; i++)
    std::reverse(bytes + i * elementSize, bytes + (i + 1) * elementSize);
}

}  // namespace

size_t readBigEndian(void *buffer, size_t elementSize, size_t count, FILE *file) {
  size_t n = fread(buffer, elementSize, count, file);
  // After a short read nothing is swapped, so the elements that did arrive stay in file order.
  if (n == count && elementSize > 1 && !hostIsBigEndian()) reverseElements(buffer, elementSize, count);
  return n;
}

uint32_t readU32BE(FILE *file) {
  uint32_t v = 0;
  return readBigEndian(&v, 4, 1, file) == 1 ? v : 0;
}

uint16_t readU16BE(FILE *file) {
  uint16_t v = 0;
  return readBigEndian(&v, 2, 1, file) == 1 ? v : 0;
}

uint8_t readU8(FILE *file) {
  uint8_t v = 0;
  return fread(&v, 1, 1, file) == 1 ? v : 0;
}

size_t writeBigEndian(void *buffer, size_t elementSize, size_t count, FILE *file) {
  if (elementSize > 1 && !hostIsBigEndian()) reverseElements(buffer, elementSize, count);
  return fwrite(buffer, elementSize, count, file);
}

bool writeU8(FILE *file, uint8_t value) { return fwrite(&value, 1, 1, file) == 1; }
bool writeU16BE(FILE *file, uint16_t value) { return writeBigEndian(&value, 2, 1, file) == 1; }
bool writeU32BE(FILE *file, uint32_t value) { return writeBigEndian(&value, 4, 1, file) == 1; }

// Compares from the top byte down, with shifts 24, 16, 8 and 0. The cast keeps characters above
// 127 from turning negative and failing to match.
bool isFourCC(uint32_t value, const char *four) {
  for (int i = 0; i < 4; i++)
    if (static_cast<unsigned char>(four[i]) != ((value >> (24 - 8 * i)) & 0xFF)) return false;
  return true;
}

int skipPsdBlock(FILE *file) {
  uint32_t length = 0;
  if (readBigEndian(&length, 4, 1, file) != 1) return 2;
  return fseek(file, static_cast<long>(length), SEEK_CUR) == 0 ? 0 : 2;
}

// A little-endian host stores 1 as bytes 01 00, so the first byte is 1 and the result false.
bool hostIsBigEndian() {
  const uint16_t probe = 1;
  unsigned char first;
  memcpy(&first, &probe, 1);
  return first == 0;
}
