// Program-binary cache file contents: unpacking any bytes never reads outside them, and what
// unpacks packs back to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ocl/gpapi/gpapi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string bytes(reinterpret_cast<const char *>(data), size);
  if (!QUtils::GPAPI::unpackCacheFile(bytes)) return 0;
  QUtils::GPAPI::packCacheFile(bytes);
  if (bytes != std::string(reinterpret_cast<const char *>(data), size)) std::abort();
  return 0;
}
