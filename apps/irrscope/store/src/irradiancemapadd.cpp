// Adding the samples of another map. Placeholders until adding lands: nothing is added.
#include "store/defirradiancemap.h"

namespace QUtils {

int DefIrradianceMap::addSamples(IrradianceMap*, ProgressCallback*, int) { return 0; }

int DefIrradianceMap::addSamplesFromFile(const char*, float) { return 0; }

}  // namespace QUtils
