// A list of member streams presented as one stream. Reads run across the
// members in list order; the size is the sum of theirs. Writes, flush and
// truncate do nothing and return 0. The members stay the caller's.
#pragma once

#include "qutils/stream.h"
#include "qutils/table.h"

class PListStream : public PStream {
 public:
  PListStream() = default;
  PListStream(const PListStream&) = delete;
  PListStream& operator=(const PListStream&) = delete;

  void addStream(PStream* member);
  int getStreamCount() const { return members.count; }
  PStream* getStream(int index) { return members[index]; }

  // Position 0; opens every member, the last first; the first failure.
  int open() override;
  // Closes every member, the last first.
  int close() override;
  int flush() override;
  int write(const void* buffer, int count, int& written) override;
  int read(void* buffer, int count, int& bytesRead) override;
  int seekSet(int64_t position) override;
  // Adds the distance, stopping at 0.
  int seekCur(int64_t distance) override;
  // Position size - distance - 1; -1 for a distance below 0 or above the size.
  int seekEnd(int64_t distance) override;
  int64_t getSize() override;
  int truncate() override;
  int64_t tell() override;
  int eof() override;
  int isOpen() override;

 private:
  QUtils::Table<PStream*, 8> members;
  int64_t position = 0;
  int openCount = 0;
};
