/*
 * Maps the name of a render element to its numeric id by scanning a constant table from the top.
 * Several names can share one id, so an id does not lead back to a single name.
 */
#include "renderimage/renderelements.h"

#include <cstring>

namespace QUtils {
namespace {

struct RenderElementRow {
  const char* name;
  int id;
};

// No name occurs twice, so the row order does not affect the result. A second row with an existing
// name would never be reached.
constexpr RenderElementRow kRenderElements[] = {
    {"RGB", 126},
    {"RGB Color", 126},
    {"Alpha", 125},
    {"QuilonAlpha", 125},
    {"atmosphere", 100},
    {"QuilonAtmosphere", 100},
    {"background", 124},
    {"QuilonBackground", 124},
    {"diffuseFilter", 101},
    {"QuilonDiffuseFilter", 101},
    {"globalIllumination", 108},
    {"QuilonGlobalIllumination", 108},
    {"lighting", 107},
    {"QuilonLighting", 107},
    {"noiseLevel", 142},
    {"QuilonNoiseLevel", 142},
    {"defocusAmount", 146},
    {"reflection", 102},
    {"QuilonReflection", 102},
    {"reflectionFilter", 118},
    {"QuilonReflectionFilter", 118},
    {"refraction", 103},
    {"QuilonRefraction", 103},
    {"refractionFilter", 120},
    {"QuilonRefractionFilter", 120},
    {"specular", 106},
    {"QuilonSpecular", 106},
    {"worldNormals", 145},
    {"worldPositions", 143},
    {"WPP", 143},
    {"QuilonDenoiser", 144},
    {"Z", 117},
};

}  // namespace

int renderElementId(const char* name) {
  if (!name) return kUnknownRenderElement;
  // The comparison is exact: "Z" gives 117, while "z" gives kUnknownRenderElement.
  for (const RenderElementRow& row : kRenderElements)
    if (std::strcmp(row.name, name) == 0) return row.id;
  return kUnknownRenderElement;
}

}  // namespace QUtils
