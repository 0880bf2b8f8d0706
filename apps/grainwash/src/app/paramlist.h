// The command line as an ordered list of (name, value) pairs, and the typed readers the option
// table uses on each entry. Names compare without regard to ASCII case.
#pragma once

#include "qutils/table.h"

namespace QUtils {
class ProgressCallback;
}

// True when the texts are equal ignoring ASCII case (other bytes compare as they are).
bool sameParamName(const char* a, const char* b);

class Param {
 public:
  Param() = default;
  Param(const char* name, const char* value);
  ~Param();
  Param(const Param& other);
  Param& operator=(const Param& other);

  // Never null once built; value is "" when the parameter has none.
  const char* getName() const { return name ? name : ""; }
  const char* getValue() const { return value ? value : ""; }
  void setName(const char* text);
  void setValue(const char* text);
  // The first length bytes of text.
  void setValue(const char* text, int length);

  // 1 when the names are equal ignoring ASCII case.
  int nameIs(const char* other) const;
  // 0 when the names differ; else 1 after copying at most size - 1 bytes of the value.
  int getString(const char* other, char* destination, int size) const;
  // 1 and the value stored when it parses (0 or 1 only for getBool); else 0, destination
  // unchanged, and the error logged when a sink is given.
  int getBool(int& destination, QUtils::ProgressCallback* errors) const;
  int getInt(int& destination, QUtils::ProgressCallback* errors) const;
  int getFloat(float& destination, QUtils::ProgressCallback* errors) const;

 private:
  char* name = nullptr;
  char* value = nullptr;
};

class ParamList {
 public:
  ParamList() = default;
  ~ParamList();
  ParamList(const ParamList&) = delete;
  ParamList& operator=(const ParamList&) = delete;

  // The process arguments without the program name. 0, or -1 when a value comes with no name
  // before it (the entries read so far stay).
  int parse(const QUtils::Table<const char*>& arguments);
  // A whole command line, program name first.
  int parseCommandLine(const char* line, char escape);
  // One line of parameters: 0, -1 when a parameter does not begin with '-', -2 when a quoted
  // value is not closed; 0 for null.
  int parseString(const char* line, char escape);

  int size() const { return params.count; }
  Param* get(int index) const { return index >= 0 && index < params.count ? params[index] : nullptr; }

  // The first entry after index with that name, or -1.
  int findNext(const char* name, int index) const;
  // Found values read with the plain decimal conversion.
  int getIntValue(const char* name, int& destination) const;
  int getIntValueFlag(const char* name, int* found) const;
  int getValuePointer(const char* name, const char** destination) const;
  const char* getValue(const char* name) const;

 private:
  Param* append(const char* name, int nameLength);
  int find(const char* name) const;

  QUtils::Table<Param*> params{100};
};
