// Compressed data in memory (a chain of 2 MiB blocks) with two stream views of
// the same bytes: ZStream compresses writes and decompresses reads, MemoryStream
// moves the raw bytes. One codec belongs to one thread at a time.
#pragma once

#include <cstdint>

#include "qutils/memorystream.h"
#include "qutils/zstream.h"

namespace QUtils {

class ZCodec {
 public:
  static constexpr int blockBytes = 0x200000;
  static constexpr int stagingBytes = 4096;
  static constexpr int errorMemory = -100;
  static constexpr int errorZlib = -99;

  // A new codec (level -1, no blocks), also stored in *codec when given; null
  // when memory runs out.
  static ZCodec* create(ZCodec** codec);
  static void destroy(ZCodec* codec);

  // Frees every block and ends both zlib states; the level stays.
  void reset();
  // Levels above 9 store -1 (zlib's default). The next cycle uses the new level.
  void setLevel(unsigned int newLevel);
  int getLevel() const { return level; }
  ZStream* getZStream() { return &zview; }
  MemoryStream* getMemoryStream() { return &rview; }

  // Copies up to n raw bytes from the raw position to destination (null: only
  // advance). 1 at the first failed or short write, else 0; moved counts the
  // bytes passed on.
  int saveToStream(PStream* destination, int64_t n, int64_t& moved);
  // Stores n raw bytes read from source at the raw position (null: only
  // advance); the raw size ends there. 0, the source's code, or -100.
  int loadFromStream(PStream* source, int64_t n, int64_t& moved);

  ~ZCodec();
  ZCodec(const ZCodec&) = delete;
  ZCodec& operator=(const ZCodec&) = delete;

 private:
  friend class ::ZStream;
  friend class ::MemoryStream;
  // The bytes of a block are aligned to a huge page. Blocks after the first ask to be backed by
  // one, so that filling a fresh block of a large stream costs one page fault instead of 512; the
  // first stays in small pages, as most streams are short.
  struct Block {
    uint8_t* data;
    Block* next;
  };
  struct ZlibStates;

  ZCodec();
  static Block* newBlock(bool hugePage);
  static void deleteBlock(Block* block);
  bool nextBlock(bool allocate);
  int compressPiece(const uint8_t* data, int64_t n);
  int decompress(uint8_t* out, int64_t room, int64_t& produced);
  int rawStore(const uint8_t* data, PStream* source, int64_t n, int64_t& stored);
  int rawRead(uint8_t* out, int64_t n, int64_t& copied);
  int rawSeek(int64_t target);
  void rawRewind();

  int zOpen();
  int zClose();
  int zWrite(const uint8_t* data, int count, int& written);
  int zRead(uint8_t* out, int count, int& bytesRead);
  int zSeekTo(int64_t target);

  int level = -1;
  ZStream zview;
  int64_t position = 0;
  int64_t size = 0;
  uint8_t staging[stagingBytes];
  int stagedRead = 0;
  int stagedCount = 0;
  ZlibStates* zlib = nullptr;
  int deflaterReady = 0;
  int inflaterReady = 0;
  int written = 0;
  int streamEnded = 0;
  int endOfData = 0;
  MemoryStream rview;
  int64_t rawPosition = 0;
  int64_t rawSize = 0;
  Block* firstBlock = nullptr;
  Block* currentBlock = nullptr;
  int blockOffset = 0;
};

}  // namespace QUtils
