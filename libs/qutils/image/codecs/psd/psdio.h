// Big-endian reading and writing primitives of the PSD reader, on C-library files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Reads count elements; when all were read and elementSize > 1, reverses each element's bytes.
// Returns the number of elements read.
size_t readBigEndian(void *buffer, size_t elementSize, size_t count, FILE *file);
// One value; 0 on a short read.
uint32_t readU32BE(FILE *file);
uint16_t readU16BE(FILE *file);
uint8_t readU8(FILE *file);

// Reverses each element of the caller's buffer in place (it stays reversed) and writes it.
// Returns the number of elements written.
size_t writeBigEndian(void *buffer, size_t elementSize, size_t count, FILE *file);
bool writeU8(FILE *file, uint8_t value);
bool writeU16BE(FILE *file, uint16_t value);
bool writeU32BE(FILE *file, uint32_t value);

// True when the value, most significant byte first, spells the four characters.
bool isFourCC(uint32_t value, const char *four);
// Reads a u32 length and seeks past that many bytes: 0, or 2 on a short read or failed seek.
int skipPsdBlock(FILE *file);
bool hostIsBigEndian();
