// The one file the program carries inside itself (the OpenCL kernel source), stored XORed with a
// repeating key and found by its name. The table is generated at build time from the file.
#pragma once

#include <cstdint>

#include "qutils/charstring.h"

struct EmbeddedFile {
  const char *name;  // the file name with its dots replaced by underscores
  const unsigned char *data;
  uint32_t length;
};

// Generated: the entry and the key its data is scrambled with.
extern const EmbeddedFile embeddedFile;
extern const char embeddedFileKey[];

// The entry's data when the name, its dots replaced by underscores, equals the entry's name
// (case-sensitive); else null. length gets the entry's length, or 0.
const unsigned char *findEmbeddedFile(const char *name, uint32_t *length);

// A text of exactly length characters, data byte i XORed with key character i mod the key's
// length; empty for null data, a null or empty key, or length 0.
QUtils::CharString unscrambleEmbeddedFile(const unsigned char *data, uint32_t length, const char *key);
