/*
 * Answers questions about image files for the writers: which format a name selects, how a frame
 * name is built, which checksum a file carries and which libraries are in use. Writer questions
 * are settled by the name alone through the writer format table. Questions about existing files
 * use the loader table, whose row is found by extension or by content.
 */
#include "qutils/image/writerqueries.h"

#include <png.h>
#include <tiffio.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "filenames.h"
#include "qutils/filequery.h"
#include "qutils/image/loaders.h"
#include "qutils/image/savers.h"

namespace {

// The first name in a row's list identifies the format: "sgi;rgb;rgba" gives "sgi". Without a
// semicolon strcspn returns the full length, so a single name comes back whole.
std::string firstName(int row) {
  const char* list = kImageWriterFormats[row].extensions;
  return std::string(list, std::strcspn(list, ";"));
}

LibraryVersion version(const char* name, const char* text) {
  LibraryVersion pair;
  pair.first = name;
  pair.second = text;
  return pair;
}

void append(QUtils::Table<LibraryVersion>& list, const LibraryVersion& pair) {
  list.setCount(list.count + 1);
  list[list.count - 1] = pair;
}

}  // namespace

int FindWriterFormat(const char* fileName, char* extension) {
  int row = FindImageWriterFormat(fileName);
  // The caller's buffer must hold 6 bytes, enough for "qlimg" and the terminator. It stays
  // untouched if no row matches.
  if (row >= 0 && extension) std::snprintf(extension, 6, "%s", firstName(row).c_str());
  return row;
}

bool IsWritableImageExtension(const char* fileName) { return FindImageWriterFormat(fileName) >= 0; }

bool IsMultiChannelImageFile(const char* fileName, int flags) {
  int row = FindImageWriterFormat(fileName);
  if (row < 0) return false;
  std::string name = firstName(row);
  // A .qlimg name counts whatever the flags are; .exr counts only with bit 0x100 set.
  return name == "qlimg" || ((flags & 0x100) && name == "exr");
}

void GetWriterExtensionLists(QUtils::Table<const char*>& lists) {
  lists.reserve(kImageWriterFormatCount, lists.capacity < kImageWriterFormatCount);
  // The entries point at the strings of the format table; they are not copies and must not be
  // freed.
  for (int row = 0; row < kImageWriterFormatCount; ++row) lists[row] = kImageWriterFormats[row].extensions;
}

QUtils::ErrorChain BuildImageFileName(const char* source, bool insertFrame, int frame, int digits, char* destination,
                                      int size) {
  std::string name = source ? source : "";
  if (insertFrame && !QUtils::writer::frameFileName(name.c_str(), digits, frame, name))
    return QUtils::writer::nameTooLong("BuildImageFileName");
  // A name that does not fit is refused rather than cut, because a shortened name could denote
  // another file.
  if (!QUtils::writer::copyWhole(name, destination, size)) return QUtils::writer::nameTooLong("BuildImageFileName");
  return QUtils::ErrorChain();
}

int GetImageChecksum(const char* fileName, char* destination, int size) {
  if (!fileName || !destination || !QUtils::uniFileExists(fileName)) return 0;
  int byName = -1;
  // The first loader whose pattern matches wins, so the order of the table matters.
  for (int row = 0; row < kImageLoaderCount; ++row) {
    if (MatchImageExtension(fileName, kImageLoaders[row].pattern)) {
      byName = row;
      break;
    }
  }
  if (byName >= 0 && kImageLoaders[byName].checksum) {
    int found = kImageLoaders[byName].checksum(fileName, destination, size);
    if (found) return found;
  }
  // Reached if the loader chosen by name has no checksum function or found nothing, as with a TIFF
  // named shot.exr. The same row is not asked twice.
  int byContent = detectImageTypeInternal(nullptr, fileName);
  if (byContent < 0 || byContent == byName || !kImageLoaders[byContent].checksum) return 0;
  return kImageLoaders[byContent].checksum(fileName, destination, size);
}

int GetImageFormatId(const char* fileName) {
  int row = detectImageTypeInternal(nullptr, fileName);
  return row < 0 ? -1 : kImageLoaders[row].formatId;
}

void GetImageLibraryVersions(QUtils::Table<LibraryVersion>& list) {
  list.setCount(0);
  char text[128];
  std::snprintf(text, sizeof text, "%d%c", 6, 'b');
  append(list, version("libjpeg", text));

  unsigned v = png_access_version_number();
  // The number packs three parts in decimal: 10203 gives 1, 203 / 100 = 2 and 3, so "1.2.3".
  std::snprintf(text, sizeof text, "%u.%u.%u", v / 10000, (v % 10000) / 100, v % 100);
  append(list, version("libpng", text));

  const char* tiff = TIFFGetVersion();
  if (const char* word = tiff ? std::strstr(tiff, "Version") : nullptr) {
    // "Version" and the space after it make 8 characters. If the text ends sooner, start moves to
    // its terminator and the version becomes empty.
    const char* start = word + 8;
    if (std::strlen(word) < 8) start = word + std::strlen(word);
    size_t n = 0;
    while (start[n] && !std::isspace(static_cast<unsigned char>(start[n])) && n < sizeof text - 1) ++n;
    std::memcpy(text, start, n);
    text[n] = 0;
    append(list, version("libtiff", text));
  }

  std::snprintf(text, sizeof text, "EXR_VERSION %d", 2);
  append(list, version("OpenEXR", text));
}
