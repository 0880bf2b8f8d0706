/*
 * Runs one table of names through renderElementId and compares the ids. Several names may share an
 * id, and a name outside the known set, an empty one or a null pointer gives 1000, so callers get
 * an ordinary number and no error.
 */
#include "renderimage/renderelements.h"

#include <gtest/gtest.h>

namespace {

TEST(RenderElements, EveryRowAndUnknownNames) {
  const struct {
    const char* name;
    int id;
  } rows[] = {
      {"RGB", 126}, {"RGB Color", 126}, {"Alpha", 125}, {"QuilonAlpha", 125}, {"atmosphere", 100},
      {"QuilonAtmosphere", 100}, {"background", 124}, {"QuilonBackground", 124}, {"diffuseFilter", 101},
      {"QuilonDiffuseFilter", 101}, {"globalIllumination", 108}, {"QuilonGlobalIllumination", 108},
      {"lighting", 107}, {"QuilonLighting", 107}, {"noiseLevel", 142}, {"QuilonNoiseLevel", 142},
      {"defocusAmount", 146}, {"reflection", 102}, {"QuilonReflection", 102}, {"reflectionFilter", 118},
      {"QuilonReflectionFilter", 118}, {"refraction", 103}, {"QuilonRefraction", 103}, {"refractionFilter", 120},
      {"QuilonRefractionFilter", 120}, {"specular", 106}, {"QuilonSpecular", 106}, {"worldNormals", 145},
      {"worldPositions", 143}, {"WPP", 143}, {"QuilonDenoiser", 144}, {"Z", 117},
      // Exact, case-sensitive, whole-text comparison.
      {"RGB color", 1000}, {"alpha", 1000}, {"", 1000}, {"RGB Colorx", 1000}, {"xZ", 1000}, {"Quilon", 1000},
      {nullptr, 1000},
  };
  // The failing name is printed with the mismatch; null needs its own text because streaming a
  // null char pointer is undefined.
  for (const auto& row : rows) EXPECT_EQ(QUtils::renderElementId(row.name), row.id) << (row.name ? row.name : "null");
}

}  // namespace
