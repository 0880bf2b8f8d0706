// Which file object reads or writes a render image of a given name.
#include "io/renderimageio.h"
#include "renderimage/RIFile.h"

RIFileBase* newRenderImageFile(const char* name, bool forReading) {
  if (hasExrExtension(name)) return nullptr;
  if (forReading) return nullptr;
  return new RIFile;
}
