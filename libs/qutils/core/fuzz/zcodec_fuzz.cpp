// Fuzz bytes loaded as raw compressed data and read back through the compressing view.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "qutils/bufstream.h"
#include "qutils/zcodec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  QUtils::ZCodec* codec = QUtils::ZCodec::create(nullptr);
  if (!codec) return 0;
  PBufStream source;
  source.setBuffer(const_cast<uint8_t*>(data), static_cast<int64_t>(size));
  int64_t moved = 0;
  codec->getMemoryStream()->open();
  codec->loadFromStream(&source, static_cast<int64_t>(size), moved);

  ZStream* z = codec->getZStream();
  z->open();
  std::vector<uint8_t> out(70000);
  // The first byte picks the read sizes, so staged and direct reads both get exercised.
  const int pieces[] = {1, 100, 2047, 2048, 4096, 65536};
  int pick = size > 0 ? data[0] : 0;
  for (int i = 0; i < 64; ++i) {
    int n = 0;
    int result = z->read(out.data(), pieces[(pick + i) % 6], n);
    if (result != 0 || n == 0) break;
  }
  z->seekSet(pick * 13);
  z->close();

  MemoryStream* raw = codec->getMemoryStream();
  raw->seekSet(static_cast<int64_t>(pick) * 1000 - 500);
  int n = 0;
  raw->read(out.data(), 100, n);
  QUtils::ZCodec::destroy(codec);
  return 0;
}
