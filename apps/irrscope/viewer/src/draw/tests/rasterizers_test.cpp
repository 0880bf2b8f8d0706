// The same discs through the software and the OpenGL rasterizer, on a headless EGL context.
#include <gtest/gtest.h>

#include "discscene.h"
#include "viewer/rasterizergl.h"

namespace {

std::vector<uint32_t> presented(QUtils::RasterizerGL& gl) {
  gl.present(nullptr);
  return gl.holder.frame;
}

TEST(BothRasterizers, AgreeOnDiscsOffscreen) {
  disctest::useSoftwareGL();
  QUtils::RasterizerGL gl;
  gl.resize(512, 512, 1);
  ASSERT_NE(gl.holder.context, nullptr);
  gl.setViewportSize(512, 512);
  disctest::checkAgainstSoftware(gl, 512, presented, "discs_egl");
}

}  // namespace
