// Which file object reads or writes a render image of a given name.
#include "io/renderimageio.h"
#include "renderimage/RIFile.h"
#include "renderimage/RIFileMT.h"

RIFileBase* newRenderImageFile(const char* name, bool forReading) {
  if (hasExrExtension(name)) return nullptr;
  // The reader makes its own thread manager and uses the processor count.
  if (forReading) return new RIFileMT(nullptr, 0);
  return new RIFile;
}
