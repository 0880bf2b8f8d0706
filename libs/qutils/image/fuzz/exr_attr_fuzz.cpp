// Fuzzes the extra-attribute list parser: any text gives success or one record with a
// code of -1 to -4, or OpenEXR's exception for a clash with a standard attribute.
#include <OpenEXR/ImfHeader.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <vector>

#include "qutils/image/exrattributes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<char> text(data, data + size);
  text.push_back(0);
  Imf::Header header;
  try {
    const QUtils::ErrorChain e = WriteEXRExtraAttributesLocaleSafe(header, text.data());
    if (e.isError()) {
      const QUtils::ErrorRecord *r = e.getRecord();
      if (r->code < -4 || r->code > -1 || r->next) std::abort();
    }
  } catch (const std::exception &) {
  }
  return 0;
}
