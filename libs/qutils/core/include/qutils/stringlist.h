// An owned list of C strings, filled from the files that match a wildcard pattern,
// sortable and walked by index or by cursor.
#pragma once

namespace QUtils {

class StringList {
 public:
  StringList();
  // Empty list, then listFiles(pattern).
  explicit StringList(const char* pattern);
  ~StringList();
  StringList(const StringList&) = delete;
  StringList& operator=(const StringList&) = delete;

  // Lists folder part + name for every entry of the pattern's folder whose name matches the
  // pattern's last component ("*" and "?" are the wildcards, case-sensitive), in directory
  // order; "." and names beginning with ".." are skipped. False, and the list unchanged,
  // when nothing matches or the folder cannot be read.
  bool listFiles(const char* pattern);
  // listFiles as 1 or 0.
  int findFiles(const char* pattern) { return listFiles(pattern) ? 1 : 0; }

  void freeMem();
  // The entry at the index; null outside 0 to count - 1.
  const char* get(int index) const;
  // The entry at the cursor, advancing it; null at the end.
  const char* next();
  void rewind() { cursor = 0; }
  int size() const { return count; }
  bool isEmpty() const { return count == 0; }
  // Ascending unsigned byte order; null entries first.
  void sort();

  char** items;
  int count;
  int cursor;
};

}  // namespace QUtils
