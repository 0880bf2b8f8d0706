// Owned string list and wildcard folder listings.
#include "qutils/stringlist.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "core/platform/fs.h"
#include "qutils/table.h"

namespace QUtils {

namespace {

// "*" and "?" are the only wildcards; everything else is literal and case-sensitive.
bool nameMatches(const char* pattern, const char* name) {
  // star remembers the last "*" and resume the place in name where its run ends. On a mismatch
  // that star takes one more character and matching restarts behind it. For "*ab" and "aab" the
  // star first takes nothing, fails at the second "a", then takes one "a" and matches. Earlier
  // stars never need another try.
  const char* star = nullptr;
  const char* resume = nullptr;
  while (*name != 0) {
    if (*pattern == '*') {
      star = pattern++;
      resume = name;
    } else if (*pattern != 0 && (*pattern == '?' || *pattern == *name)) {
      ++pattern;
      ++name;
    } else if (star != nullptr) {
      pattern = star + 1;
      name = ++resume;
    } else {
      return false;
    }
  }
  while (*pattern == '*') ++pattern;
  return *pattern == 0;
}

// Context for visitEntry during one listing. prefix and pattern are borrowed from listFiles; the
// strings in found are owned by listFiles until it hands them over or deletes them.
struct Listing {
  const std::string* prefix;
  const char* pattern;
  Table<char*, 100> found;
};

void visitEntry(void* context, const char* name) {
  Listing* listing = static_cast<Listing*>(context);
  // Skips "." and every name starting with "..", while other names with a leading dot, such as
  // ".profile", remain.
  if (name[0] == '.' && (name[1] == 0 || name[1] == '.')) return;
  if (!nameMatches(listing->pattern, name)) return;
  size_t length = listing->prefix->size() + std::strlen(name);
  char* entry = new char[length + 1];
  std::memcpy(entry, listing->prefix->data(), listing->prefix->size());
  std::memcpy(entry + listing->prefix->size(), name, length - listing->prefix->size() + 1);
  // reserve also raises found.count, so the new entry belongs in the last slot.
  listing->found.reserve(listing->found.count + 1, false);
  listing->found[listing->found.count - 1] = entry;
}

}  // namespace

StringList::StringList() : items(nullptr), count(0), cursor(0) {}

StringList::StringList(const char* pattern) : StringList() { listFiles(pattern); }

StringList::~StringList() { freeMem(); }

// Splits at the last slash of either kind and keeps that slash in the prefix: "logs\*.txt" becomes
// "logs/" and "*.txt", and an entry reads "logs/a.txt". Wildcards therefore work only in the last
// part of the path.
bool StringList::listFiles(const char* pattern) {
  if (pattern == nullptr) return false;
  std::string text(pattern);
  size_t slash = text.find_last_of("/\\");
  std::string prefix = slash == std::string::npos ? std::string() : text.substr(0, slash + 1);
  std::replace(prefix.begin(), prefix.end(), '\\', '/');
  std::string namePattern = slash == std::string::npos ? text : text.substr(slash + 1);

  Listing listing{&prefix, namePattern.c_str(), Table<char*, 100>()};
  bool readable = true;
  if (namePattern.find_first_of("*?") == std::string::npos) {
    // A name without wildcards is looked up itself: its folder may be one that can be entered but
    // not listed.
    if (!namePattern.empty() && platform::fsNameExists((prefix + namePattern).c_str()) == 0)
      visitEntry(&listing, namePattern.c_str());
  } else {
    readable = platform::fsListFolder(prefix.empty() ? "." : prefix.c_str(), visitEntry, &listing) == 0;
  }
  // Failure and an empty result both leave the earlier list and its cursor as they were.
  if (!readable || listing.found.count == 0) {
    for (int i = 0; i < listing.found.count; ++i) delete[] listing.found[i];
    return false;
  }
  // Entries held before are released, not leaked.
  freeMem();
  // Only the pointers are copied; from here on the list owns the strings and freeMem deletes them.
  items = new char*[listing.found.count];
  std::copy(listing.found.data, listing.found.data + listing.found.count, items);
  count = listing.found.count;
  cursor = 0;
  return true;
}

void StringList::freeMem() {
  for (int i = 0; i < count; ++i) delete[] items[i];
  delete[] items;
  items = nullptr;
  count = 0;
  cursor = 0;
}

const char* StringList::get(int index) const {
  if (items == nullptr || index < 0 || index >= count) return nullptr;
  return items[index];
}

// Walks the list once and then returns null; sort does not rewind the cursor. The returned string
// belongs to the list and ends with freeMem or the next successful listFiles.
const char* StringList::next() {
  if (items == nullptr || cursor < 0 || cursor >= count) return nullptr;
  return items[cursor++];
}

// Sorts by byte value, so "B" comes before "a"; null entries would come first.
void StringList::sort() {
  if (items == nullptr) return;
  std::sort(items, items + count, [](const char* a, const char* b) {
    if (a == nullptr || b == nullptr) return a == nullptr && b != nullptr;
    return std::strcmp(a, b) < 0;
  });
}

}  // namespace QUtils

