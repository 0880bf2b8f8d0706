/*
 * Holds a zlib stream in memory as a chain of fixed-size blocks and lets callers write or read the
 * plain bytes through it. zWrite gathers small writes in staging and compressPiece deflates them
 * into the blocks; zRead refills that same staging through decompress, which inflates from the
 * blocks. Both directions share one raw cursor, kept as currentBlock, blockOffset and rawPosition,
 * so these three must move together. zOpen rewinds before a pass, and zClose writes the end of the
 * zlib stream, so a writer must close before the data is read back. The raw methods move the
 * deflated bytes unchanged.
 */
#include "qutils/zcodec.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/platform/pages.h"

namespace QUtils {

namespace {
// zlib counts input and output in uInt, so longer int64_t lengths are handed over in pieces:
// 2500000000 bytes go in as 1000000000, 1000000000 and 500000000.
constexpr int64_t kMaxZlibPiece = 1000000000;
// Reads and writes of at least this many bytes skip staging and work on the caller's memory.
constexpr int kDirectBytes = 2048;
}  // namespace

struct ZCodec::ZlibStates {
  z_stream deflater{};
  z_stream inflater{};
};

ZCodec::ZCodec() : zview(this), rview(this) {}

// aligned_alloc in newBlock takes a size that is a multiple of the alignment, so a change to
// blockBytes has to keep this true.
static_assert(ZCodec::blockBytes % platform::kHugePageBytes == 0);

ZCodec::Block* ZCodec::newBlock(bool hugePage) {
  Block* block = new (std::nothrow) Block{nullptr, nullptr};
  if (!block) return nullptr;
  block->data = static_cast<uint8_t*>(std::aligned_alloc(platform::kHugePageBytes, blockBytes));
  if (!block->data) {
    delete block;
    return nullptr;
  }
  if (hugePage) platform::adviseHugePages(block->data, blockBytes);
  return block;
}

void ZCodec::deleteBlock(Block* block) {
  if (!block) return;
  std::free(block->data);
  delete block;
}

ZCodec::~ZCodec() {
  reset();
  delete zlib;
}

// Returns the codec and also stores it through codec when that is given; both are null if either
// allocation fails.
ZCodec* ZCodec::create(ZCodec** codec) {
  ZCodec* made = new (std::nothrow) ZCodec;
  if (made) {
    made->zlib = new (std::nothrow) ZlibStates;
    if (!made->zlib) {
      delete made;
      made = nullptr;
    }
  }
  if (codec) *codec = made;
  return made;
}

void ZCodec::destroy(ZCodec* codec) {
  if (!codec) return;
  codec->reset();
  delete codec;
}

// Frees the blocks and ends both zlib states, but keeps the level and the ZlibStates object, so
// the codec can be used again. A second call finds nothing left to free, which lets destroy() and
// the destructor both run it.
void ZCodec::reset() {
  while (firstBlock) {
    Block* next = firstBlock->next;
    deleteBlock(firstBlock);
    firstBlock = next;
  }
  currentBlock = nullptr;
  rawPosition = rawSize = 0;
  blockOffset = 0;
  stagedRead = stagedCount = 0;
  if (deflaterReady) deflateEnd(&zlib->deflater);
  if (inflaterReady) inflateEnd(&zlib->inflater);
  deflaterReady = inflaterReady = 0;
  written = streamEnded = endOfData = 0;
  position = size = 0;
}

void ZCodec::setLevel(unsigned int newLevel) {
  if (static_cast<int>(newLevel) == level) return;
  // The level reaches zlib only in deflateInit, so a live deflater is ended here and the next
  // compressPiece starts one with the new level.
  if (deflaterReady) {
    deflateEnd(&zlib->deflater);
    deflaterReady = 0;
  }
  // Levels 0 to 9 are kept; anything larger, such as 12, becomes -1, which is zlib's default
  // level.
  level = newLevel < 10 ? static_cast<int>(newLevel) : -1;
}

// Steps the cursor to the following block, reusing one left from an earlier pass before it
// allocates. On false the cursor is unchanged, so blockOffset may still equal blockBytes.
bool ZCodec::nextBlock(bool allocate) {
  if (!currentBlock) return false;
  if (!currentBlock->next) {
    if (!allocate) return false;
    Block* block = newBlock(true);
    if (!block) return false;
    currentBlock->next = block;
  }
  currentBlock = currentBlock->next;
  blockOffset = 0;
  return true;
}

// Deflates n bytes into the blocks at the raw position; a null data pointer
// finishes the zlib stream.
int ZCodec::compressPiece(const uint8_t* data, int64_t n) {
  z_stream& z = zlib->deflater;
  if (!deflaterReady) {
    z = z_stream{};
    int init = deflateInit(&z, level);
    if (init != Z_OK) return init == Z_MEM_ERROR ? errorMemory : errorZlib;
    deflaterReady = 1;
  }
  if (!firstBlock) {
    firstBlock = newBlock(false);
    if (!firstBlock) return errorMemory;
    currentBlock = firstBlock;
    blockOffset = 0;
  }
  const uint8_t* next = data;
  int64_t left = data ? n : 0;
  z.avail_in = 0;
  for (;;) {
    // All input is taken, but deflate may still hold output in its own state; a later call or the
    // finishing one emits it. Setting rawSize here cuts off older bytes beyond the cursor.
    if (data && left == 0 && z.avail_in == 0) {
      rawSize = rawPosition;
      return 0;
    }
    if (blockOffset == blockBytes && !nextBlock(true)) {
      // Running out of memory gives up the whole chain, including bytes stored by earlier calls;
      // zWrite and zClose then set position and size to 0 to match.
      reset();
      return errorMemory;
    }
    if (z.avail_in == 0 && left > 0) {
      int64_t give = std::min(left, kMaxZlibPiece);
      z.next_in = const_cast<Bytef*>(next);
      z.avail_in = static_cast<uInt>(give);
      next += give;
      left -= give;
    }
    uInt room = static_cast<uInt>(blockBytes - blockOffset);
    z.next_out = currentBlock->data + blockOffset;
    z.avail_out = room;
    // With Z_FINISH a result of Z_OK means the block filled before the stream was complete, so the
    // loop goes round for another block until Z_STREAM_END.
    int result = deflate(&z, data ? Z_NO_FLUSH : Z_FINISH);
    if (result < 0) {
      rawSize = rawPosition;
      return errorZlib;
    }
    int produced = static_cast<int>(room - z.avail_out);
    blockOffset += produced;
    rawPosition += produced;
    if (result == Z_STREAM_END) {
      rawSize = rawPosition;
      return 0;
    }
  }
}

// Inflates from the raw position into out, at most room bytes.
int ZCodec::decompress(uint8_t* out, int64_t room, int64_t& produced) {
  produced = 0;
  z_stream& z = zlib->inflater;
  if (!inflaterReady) {
    z = z_stream{};
    int init = inflateInit(&z);
    if (init != Z_OK) return init == Z_MEM_ERROR ? errorMemory : errorZlib;
    inflaterReady = 1;
  }
  static Bytef noInput = 0;
  while (room > 0) {
    // If there is no further block the offset stays at blockBytes and available below comes out as
    // 0.
    if (blockOffset == blockBytes) nextBlock(false);
    int64_t available = currentBlock ? std::min<int64_t>(rawSize - rawPosition, blockBytes - blockOffset) : 0;
    available = std::max<int64_t>(available, 0);
    uInt outRoom = static_cast<uInt>(std::min(room, kMaxZlibPiece));
    z.next_in = currentBlock ? currentBlock->data + blockOffset : &noInput;
    z.avail_in = static_cast<uInt>(available);
    z.next_out = out + produced;
    z.avail_out = outRoom;
    int result = inflate(&z, Z_SYNC_FLUSH);
    int64_t consumed = available - z.avail_in;
    int64_t made = outRoom - z.avail_out;
    rawPosition += consumed;
    blockOffset += static_cast<int>(consumed);
    produced += made;
    room -= made;
    if (blockOffset == blockBytes) nextBlock(false);
    if (result == Z_STREAM_END) {
      streamEnded = 1;
      // The zlib stream must end exactly at rawSize; bytes left over after it count as an error.
      return rawPosition != rawSize ? errorZlib : 0;
    }
    if (result == Z_MEM_ERROR) return errorMemory;
    // Input that stops before the end of the stream lands here too, because inflate reports
    // Z_BUF_ERROR when it can make no progress.
    if (result != Z_OK) return errorZlib;
  }
  return 0;
}

// Copies from data, or reads from source when data is null, starting at the raw cursor. The stored
// size ends where the copy ends, so storing in the middle drops what followed.
int ZCodec::rawStore(const uint8_t* data, PStream* source, int64_t n, int64_t& stored) {
  stored = 0;
  if (!firstBlock) {
    firstBlock = newBlock(false);
    if (!firstBlock) return errorMemory;
    currentBlock = firstBlock;
    blockOffset = 0;
  }
  int result = 0;
  while (stored < n) {
    if (blockOffset == blockBytes && !nextBlock(true)) {
      reset();
      stored = 0;
      return errorMemory;
    }
    int piece = static_cast<int>(std::min<int64_t>(n - stored, blockBytes - blockOffset));
    int got = piece;
    if (data) {
      std::memcpy(currentBlock->data + blockOffset, data + stored, static_cast<size_t>(piece));
    } else if (source) {
      got = 0;
      result = source->read(currentBlock->data + blockOffset, piece, got);
      // Keeps the cursor inside the block whatever count the source reports.
      got = std::clamp(got, 0, piece);
    }
    rawPosition += got;
    blockOffset += got;
    stored += got;
    // Bytes that arrived along with an error are already counted in stored; a read of 0 bytes ends
    // the loop without an error.
    if (result != 0 || got == 0) break;
  }
  rawSize = rawPosition;
  return result;
}

// Returns 0 even when fewer than n bytes remain, so callers must look at copied.
int ZCodec::rawRead(uint8_t* out, int64_t n, int64_t& copied) {
  copied = 0;
  int64_t left = std::min(n, rawSize - rawPosition);
  while (left > 0) {
    if (blockOffset == blockBytes && !nextBlock(false)) break;
    int64_t piece = std::min<int64_t>(left, blockBytes - blockOffset);
    std::memcpy(out + copied, currentBlock->data + blockOffset, static_cast<size_t>(piece));
    blockOffset += static_cast<int>(piece);
    rawPosition += piece;
    copied += piece;
    left -= piece;
  }
  return 0;
}

int ZCodec::rawSeek(int64_t target) {
  // A target at or past the end lands on the last stored byte: with rawSize 100, target 100
  // becomes 99. The walk below therefore stays within blocks that hold data. With nothing stored,
  // a positive target turns into -1 and is refused.
  if (target >= rawSize && target > 0) target = rawSize - 1;
  if (target < 0) return -1;
  Block* block = firstBlock;
  for (int64_t k = target / blockBytes; k > 0 && block; --k) block = block->next;
  currentBlock = block;
  blockOffset = static_cast<int>(target % blockBytes);
  rawPosition = target;
  return 0;
}

void ZCodec::rawRewind() {
  currentBlock = firstBlock;
  blockOffset = 0;
  rawPosition = 0;
}

int ZCodec::saveToStream(PStream* destination, int64_t n, int64_t& moved) {
  moved = 0;
  int64_t left = std::min(n, rawSize - rawPosition);
  while (left > 0) {
    if (blockOffset == blockBytes && !nextBlock(false)) break;
    int piece = static_cast<int>(std::min<int64_t>(left, blockBytes - blockOffset));
    if (destination) {
      int put = 0;
      int result = destination->write(currentBlock->data + blockOffset, piece, put);
      // A short write counts as failure. The cursor and moved stay at the start of this piece,
      // even if part of it was taken.
      if (result != 0 || put < piece) return 1;
    }
    blockOffset += piece;
    rawPosition += piece;
    moved += piece;
    left -= piece;
  }
  return 0;
}

int ZCodec::loadFromStream(PStream* source, int64_t n, int64_t& moved) {
  return rawStore(nullptr, source, n, moved);
}

int ZCodec::zOpen() {
  rawRewind();
  position = 0;
  stagedRead = stagedCount = 0;
  streamEnded = endOfData = 0;
  // A cycle that writes nothing leaves the raw bytes alone at close.
  written = 0;
  // Resetting keeps zlib's memory and the level while making the next pass begin a new stream.
  if (deflaterReady) deflateReset(&zlib->deflater);
  if (inflaterReady) inflateReset(&zlib->inflater);
  return 0;
}

int ZCodec::zClose() {
  if (!written) return 0;
  int result = 0;
  if (stagedCount > 0) {
    result = compressPiece(staging, stagedCount);
    stagedCount = 0;
  }
  // Runs even when staging was empty, since the stream is complete only after Z_FINISH has written
  // its end.
  if (result == 0) result = compressPiece(nullptr, 0);
  if (result != 0) {
    position = size = 0;
    return result;
  }
  size = position;
  return 0;
}

int ZCodec::zWrite(const uint8_t* data, int count, int& bytesWritten) {
  bytesWritten = 0;
  if (!data) return zClose();
  written = 1;
  int64_t rest = std::max(count, 0);
  const uint8_t* next = data;
  if (rest < kDirectBytes) {
    // Fills staging to the brim before compressing it. With 100 bytes free, a write of 500 puts
    // 100 here, deflates the full staging and leaves 400 to start the next one.
    int take = static_cast<int>(std::min<int64_t>(rest, stagingBytes - stagedCount));
    std::memcpy(staging + stagedCount, next, static_cast<size_t>(take));
    stagedCount += take;
    position += take;
    next += take;
    rest -= take;
    if (rest == 0) {
      size = position;
      bytesWritten = count;
      return 0;
    }
  }
  // Staged bytes come before the rest of this write, so they must be deflated first, also when a
  // large write bypasses staging.
  if (stagedCount > 0) {
    int result = compressPiece(staging, stagedCount);
    if (result != 0) {
      position = size = 0;
      return result;
    }
    stagedCount = 0;
  }
  if (rest < kDirectBytes) {
    // Staging is empty by now, and stagingBytes has to be at least kDirectBytes - 1 for this copy
    // to fit.
    std::memcpy(staging, next, static_cast<size_t>(rest));
    stagedCount = static_cast<int>(rest);
    position += rest;
    size = position;
    bytesWritten = count;
    return 0;
  }
  int result = compressPiece(next, rest);
  if (result != 0) {
    position = size = 0;
    return result;
  }
  position += rest;
  size = position;
  bytesWritten = count;
  return 0;
}

int ZCodec::zRead(uint8_t* out, int count, int& bytesRead) {
  bytesRead = 0;
  if (count <= 0) return 0;
  int delivered = 0;
  int result = 0;
  bool failed = false;
  for (;;) {
    int take = std::min(stagedCount - stagedRead, count - delivered);
    if (take > 0) {
      std::memcpy(out + delivered, staging + stagedRead, static_cast<size_t>(take));
      stagedRead += take;
      delivered += take;
      position += take;
    }
    if (stagedRead >= stagedCount) {
      stagedRead = stagedCount = 0;
      // The end is reported only once the staged bytes are handed out, although the inflater may
      // have reached it earlier.
      endOfData = streamEnded;
    }
    if (delivered == count) {
      size = position;
      bytesRead = count;
      return 0;
    }
    // What a failing refill produced has been delivered above.
    if (failed) break;
    int owed = count - delivered;
    int64_t made = 0;
    if (owed >= kDirectBytes) {
      // A large remainder is inflated straight into out: a read of 5000 with 1000 staged copies
      // those, then inflates 4000 behind them.
      result = decompress(out + delivered, owed, made);
      endOfData = streamEnded;
      position += made;
      size = position;
      bytesRead = delivered + static_cast<int>(made);
      return result;
    }
    result = decompress(staging, stagingBytes, made);
    stagedCount = static_cast<int>(made);
    stagedRead = 0;
    if (result != 0) {
      // Goes round once more to deliver what was inflated before the error. If that satisfies the
      // request, this call still returns 0.
      failed = true;
    } else if (made == 0) {
      endOfData = streamEnded;
      break;
    }
  }
  size = position;
  bytesRead = delivered;
  return result;
}

int ZCodec::zSeekTo(int64_t target) {
  // Inflating only runs forward, so going back starts over: from 5000 to 4000 means rewinding and
  // inflating 4000 bytes again.
  if (target <= position) zOpen();
  uint8_t discard[stagingBytes];
  while (position < target) {
    int ask = static_cast<int>(std::min<int64_t>(stagingBytes, target - position));
    int got = 0;
    int result = zRead(discard, ask, got);
    if (result != 0) return result;
    // A target past the end stops at the end and still returns 0.
    if (got == 0) break;
  }
  return 0;
}

}  // namespace QUtils
