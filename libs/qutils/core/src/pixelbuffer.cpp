// Identities of the pixel-buffer interfaces.
#include "qutils/interfaces/pixelbuffer.h"

namespace QUtils {

// Gives each of the three pixel-buffer interfaces its id and name, taken from ID and NAME as they
// are looked up in that class's own scope.
int PixelBufferInterface::getInterfaceID() { return ID; }
const char *PixelBufferInterface::getInterfaceName() { return NAME; }

int PixelBufferInterface2::getInterfaceID() { return ID; }
const char *PixelBufferInterface2::getInterfaceName() { return NAME; }

int PixelBufferInterface3::getInterfaceID() { return ID; }
const char *PixelBufferInterface3::getInterfaceName() { return NAME; }

}  // namespace QUtils
