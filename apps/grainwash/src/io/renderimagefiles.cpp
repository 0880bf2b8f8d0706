// Which file object reads or writes a render image of a given name.
#include "io/renderimageio.h"
#include "renderimage/RIFile.h"
#include "renderimage/RIFileMT.h"
#include "renderimage/exr/ExrFile.h"

RIFileBase* newRenderImageFile(const char* name, bool forReading) {
  // OpenEXR: read through the tiled kind, write scan-line (the writer asks for half floats).
  if (hasExrExtension(name)) return new ExrFile(forReading ? 1 : 0);
  // The reader makes its own thread manager and uses the processor count.
  if (forReading) return new RIFileMT(nullptr, 0);
  return new RIFile;
}
