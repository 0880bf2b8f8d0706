// Test scenes of discs and helpers shared by the drawing tests: an offscreen OpenGL context with
// Mesa's software renderer, a map of non-overlapping discs, the view of a square canvas, and the
// pixel comparison of a software frame against an OpenGL frame.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "store/irradiancemap.h"
#include "store/irradsample.h"

namespace QUtils {
class PinholeCamera;
}

namespace disctest {

// Mesa's software renderer on one thread, before any context is made.
void useSoftwareGL();

QUtils::IrradSample makeSample(float x, float y, float z, float nx, float ny, float nz, float radius);

// About n discs on a grid facing the eye at different heights and tilts, none overlapping on screen.
// The projected perimeters in pixels, summed, go to perimeter.
QUtils::IrradianceMap* makeDiscMap(int n);
// The viewer's camera set up as the canvas does, looking from eye at target, size x size.
void setupView(QUtils::PinholeCamera& camera, int size, const float eye[3], const float target[3]);
// The summed screen perimeters of the map's discs on the camera, in pixels.
double projectedPerimeter(QUtils::IrradianceMap* map, const QUtils::PinholeCamera& camera);

struct Comparison {
  int interior = 0;         // pixels whose 3 x 3 neighbourhood is one value in the software frame
  int interiorMismatch = 0;  // of those, differing by more than the allowance
  int differing = 0;        // pixels differing by more than 1 in some channel
  int farFromEdge = 0;      // differing pixels with no edge of the software frame within 1 px
};
// Compares 0x00RRGGBB frames (top-down); channelTolerance per channel; mask the bits compared.
Comparison compareFrames(const std::vector<uint32_t>& sw, const std::vector<uint32_t>& gl, int w, int h,
                         int channelTolerance, uint32_t mask);

// Writes a 0x00RRGGBB frame as a PNG in the working folder; false when it could not.
bool writePng(const std::string& name, const std::vector<uint32_t>& frame, int w, int h);

}  // namespace disctest

namespace QUtils {
class RasterizerGL;
}

namespace disctest {

// Draws a few hundred discs through the software rasterizer and through gl (whose context is
// current and size x size), display and pick pass, and checks the frames agree: interior pixels
// within 1 per channel, differing pixels near disc edges and no more than twice the summed
// perimeters, and the pick ids equal at interior pixels. readGL gives gl's frame top-down.
// PNGs of both display frames are written as <tag>_sw.png and <tag>_gl.png.
void checkAgainstSoftware(QUtils::RasterizerGL& gl, int size, std::vector<uint32_t> (*readGL)(QUtils::RasterizerGL&),
                          const std::string& tag);

}  // namespace disctest
