// The program's preference table: up to 100 key/value texts, loaded from ".gridcal" in the home
// folder at start-up and written back when the main window closes. GUI thread only.
#pragma once

#include <wx/string.h>

#include "lensengine/errorthresholds.h"

class Persistent : public PreferenceStore {
 public:
  static constexpr int kMaxEntries = 100;

  Persistent() = default;
  ~Persistent() override;
  Persistent(const Persistent&) = delete;
  Persistent& operator=(const Persistent&) = delete;

  // Appends one entry per line holding "=" (no merging of keys); lines past the 100th entry are
  // dropped. A missing or unreadable file leaves the table as it is.
  void load();
  // Writes the table to a new file in the home folder and renames it over ".gridcal"; on any
  // failure the old file stays and "Unable to open Gridcal preference file" is logged. Entries
  // whose value holds a line break are left out. True when the file was replaced.
  bool save();

  // The first entry's value; an absent key is added first.
  wxString& operator[](const char* key);
  int indexOf(const char* key);
  // "%d" of the value when it scans, else def (the key is added when absent).
  int getInt(const char* key, int def);
  void setInt(const char* key, int value);
  // Refuses (false, old value kept) a value holding CR or LF: one line holds one entry.
  bool set(const char* key, const wxString& value);
  // Never adds a key; a shared empty text when absent.
  const wxString& get(const char* key) const;

  int count() const { return count_; }
  const char* keyAt(int i) const { return entries_[i].key; }
  const wxString& valueAt(int i) const { return entries_[i].value; }

  // The preference file's path: ".gridcal" in the home folder.
  static wxString filePath();

  // PreferenceStore, for the error thresholds.
  std::string read(const char* key) override;
  void write(const char* key, const std::string& text) override;

 private:
  struct Entry {
    char* key = nullptr;
    wxString value;
  };
  int add(const char* key);
  int find(const char* key) const;
  void append(const wxString& key, const wxString& value);

  Entry entries_[kMaxEntries];
  int count_ = 0;
};

// The process-wide table (built before the application starts).
Persistent& persistent();
