/*
 * Looks up the one embedded file by name and undoes the XOR over its bytes; a caller finds the
 * data and length first, then passes both on with the key.
 */
#include "ocl/embeddedfile.h"

#include <climits>
#include <cstring>
#include <string>

const unsigned char *findEmbeddedFile(const char *name, uint32_t *length) {
  if (length) *length = 0;
  if (!name) return nullptr;
  std::string wanted(name);
  for (int i = 0; i < 100; i++) {
    const size_t dot = wanted.find('.');
    if (dot == std::string::npos) break;
    wanted[dot] = '_';
  }
  if (wanted != embeddedFile.name) return nullptr;
  if (length) *length = embeddedFile.length;
  return embeddedFile.data;
}

QUtils::CharString unscrambleEmbeddedFile(const unsigned char *data, uint32_t length, const char *key) {
  // The length is narrowed to int for CharString below, so larger values are turned down here.
  if (!data || !key || !key[0] || length == 0 || length > uint32_t(INT_MAX - 1)) return QUtils::CharString();
  const size_t keyLength = std::strlen(key);
  QUtils::CharString text(int(length), ' ');
  char *out = text.getWritable();
  if (!out) return QUtils::CharString();
  for (uint32_t i = 0; i < length; i++)
    out[i] = char(data[i] ^ static_cast<unsigned char>(key[i % keyLength]));
  return text;
}
