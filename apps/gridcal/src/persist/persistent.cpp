/*
 * Keeps preferences in a fixed array of key/value slots, searched from the front, and moves them
 * to and from a text file with one "key = value" line each. Lookups that may add a key go through
 * indexOf, while get uses find alone and leaves the table unchanged. Each used slot owns a heap
 * copy of its key. Loading appends to whatever the table already holds, and saving fills a
 * replacement file that is committed only after every write succeeded.
 */
#include "persist/persistent.h"

#include <wx/filename.h>
#include <wx/log.h>
#include <wx/strconv.h>
#include <wx/utils.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "qutils/fileops.h"
#include "qutils/filequery.h"
#include "qutils/filereplace.h"

namespace {

char* copyKey(const char* key) {
  size_t n = std::strlen(key);
  char* copy = new char[n + 1];
  std::memcpy(copy, key, n + 1);
  return copy;
}

bool holdsLineBreak(const wxString& value) {
  return value.find_first_of(wxT("\r\n")) != wxString::npos;
}

}  // namespace

Persistent::~Persistent() {
  for (int i = 0; i < count_; ++i) delete[] entries_[i].key;
}

Persistent& persistent() {
  static Persistent table;
  return table;
}

wxString Persistent::filePath() {
  return wxFileName(wxGetHomeDir(), wxT(".gridcal")).GetFullPath();
}

int Persistent::find(const char* key) const {
  for (int i = 0; i < count_; ++i)
    if (std::strcmp(entries_[i].key, key) == 0) return i;
  return -1;
}

int Persistent::add(const char* key) {
  if (count_ < kMaxEntries) {
    entries_[count_].key = copyKey(key);
    return count_++;
  }
  // A full table takes entry 0 over; its value stays.
  delete[] entries_[0].key;
  entries_[0].key = copyKey(key);
  return 0;
}

int Persistent::indexOf(const char* key) {
  int i = find(key);
  return i >= 0 ? i : add(key);
}

// The reference stays bound to its slot, since the array never moves. Assigning through it
// bypasses the line break check in set, which is why save checks each value again.
wxString& Persistent::operator[](const char* key) { return entries_[indexOf(key)].value; }

const wxString& Persistent::get(const char* key) const {
  static const wxString empty;
  int i = find(key);
  return i >= 0 ? entries_[i].value : empty;
}

int Persistent::getInt(const char* key, int def) {
  int i = indexOf(key);
  int value = 0;
  // Leading blanks and trailing text are accepted, so "12px" gives 12; an empty value gives def.
  if (std::sscanf(entries_[i].value.utf8_str().data(), "%d", &value) == 1) return value;
  return def;
}

void Persistent::setInt(const char* key, int value) {
  int i = indexOf(key);
  entries_[i].value = wxString::Format(wxT("%d"), value);
}

bool Persistent::set(const char* key, const wxString& value) {
  // Checked before the lookup, so a refused value does not add its key either.
  if (holdsLineBreak(value)) return false;
  (*this)[key] = value;
  return true;
}

std::string Persistent::read(const char* key) {
  return std::string((*this)[key].utf8_str().data());
}

void Persistent::write(const char* key, const std::string& text) {
  set(key, wxString::FromUTF8(text.c_str()));
}

// Has no bounds check: the caller must ensure count_ < kMaxEntries, as the loop in load does. A
// repeated key gets a slot of its own, but find returns the earliest one.
void Persistent::append(const wxString& key, const wxString& value) {
  entries_[count_].key = copyKey(key.utf8_str().data());
  entries_[count_].value = value;
  ++count_;
}

void Persistent::load() {
  const wxString path = filePath();
  const wxScopedCharBuffer name = path.fn_str();
  if (!QUtils::uniFileExists(name.data()) || QUtils::isDirectory(name.data())) return;
  FILE* f = QUtils::uniFopen(name.data(), "rb");
  if (!f) return;
  std::vector<char> bytes;
  char block[4096];
  size_t n;
  while ((n = std::fread(block, 1, sizeof block, f)) > 0) bytes.insert(bytes.end(), block, block + n);
  bool failed = std::ferror(f) != 0;
  std::fclose(f);
  // A read error discards the bytes already read, so a partly read file adds no entries.
  if (failed || bytes.empty()) return;

  wxConvAuto conv;
  wxString text(bytes.data(), conv, bytes.size());
  size_t start = 0;
  while (start < text.length() && count_ < kMaxEntries) {
    size_t end = text.find(wxT('\n'), start);
    wxString line = text.substr(start, end == wxString::npos ? wxString::npos : end - start);
    start = end == wxString::npos ? text.length() : end + 1;
    if (!line.empty() && line.Last() == wxT('\r')) line.RemoveLast();  // a CRLF file
    size_t eq = line.find(wxT('='));
    if (eq == wxString::npos) continue;
    // The cut is by position and relies on the single spaces save writes around "=". In "zoom = 3"
    // eq is 5, so the key is the first 4 characters and the value starts at 7. The first "="
    // splits the line, so a value may hold more of them.
    wxString key = eq > 0 ? line.substr(0, eq - 1) : wxString();
    wxString value = eq + 1 < line.length() ? line.substr(eq + 2) : wxString();
    append(key, value);
  }
}

bool Persistent::save() {
  const wxString path = filePath();
  const wxScopedCharBuffer name = path.fn_str();
  QUtils::FileReplacement out;
  bool ok = out.begin(name.data()) == 0;
  FILE* f = ok ? out.stream() : nullptr;
  ok = f != nullptr;
  for (int i = 0; ok && i < count_; ++i) {
    if (holdsLineBreak(entries_[i].value)) continue;
    const wxScopedCharBuffer value = entries_[i].value.utf8_str();
    ok = std::fputs(entries_[i].key, f) >= 0 && std::fputs(" = ", f) >= 0 &&
         std::fputs(value.data(), f) >= 0 && std::fputc('\n', f) != EOF;
  }
  if (ok) ok = out.commit() == 0;
  if (!ok) {
    out.discard();
    wxLogger(wxLOG_Message, __FILE__, __LINE__, "Persistent::save", "src/persist")
        .Log(wxT("Unable to open Gridcal preference file"));
  }
  return ok;
}
