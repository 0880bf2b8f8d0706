// The map's lookups. Placeholders until the lookup lands: black, and the map unchanged.
#include "store/defirradiancemap.h"

namespace QUtils {

float* IrradianceMap::interpolateAt(float result[3], int, const float*, const float*, const float*, float) {
  result[0] = result[1] = result[2] = 0.0f;
  return result;
}

float* DefIrradianceMap::interpolate(float result[3], QuilonContext&, IrradianceSampler*, float, const float*,
                                     float* second) {
  result[0] = result[1] = result[2] = 0.0f;
  if (second) second[0] = second[1] = second[2] = 0.0f;
  return result;
}

}  // namespace QUtils
