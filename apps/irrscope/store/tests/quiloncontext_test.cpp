/*
 * Checks how a shading context is initialised, given a hit and flipped, and how thread data hands
 * out its numbers. A context goes through init first, which turns both normals against the view
 * direction, and then through setHit, which replaces them with those of the hit. With thread data
 * attached, both calls advance its ray counter. The last test covers lookup of shade data by
 * interface id and the ray made from a stored sample.
 */
#include "store/quiloncontext.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace QUtils;

TEST(QuilonContext, InitDefaults) {
  QuilonContext2 ctx;
  ctx.init(5, 1, nullptr, 3, nullptr);
  const int expected[10] = {1, 0, 0, 0, 0, 1, 0, 0, 2, 0};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(ctx.samplerState[i], expected[i]) << i;
  for (int a = 0; a < 3; ++a) {
    EXPECT_EQ(ctx.colorMultiplier[a], 1.0f);
    EXPECT_EQ(ctx.normal[a], -ctx.viewDir[a]);
    EXPECT_EQ(ctx.geomNormal[a], -ctx.viewDir[a]);
  }
  EXPECT_EQ(ctx.flags, 5);
  EXPECT_EQ(ctx.traceFlags, 1);
  EXPECT_EQ(ctx.pass, 3);
  EXPECT_EQ(ctx.rayIndex, 0);
  EXPECT_EQ(ctx.rayId, 0);
  EXPECT_EQ(ctx.self, &ctx);

  const int given[10] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
  NullThreadData thread(2);
  // Attached before init because init already advances the ray counter; setHit later finds the
  // same object and brings it to 2.
  ctx.threadData = &thread;
  ctx.init(0, 0, nullptr, 0, given);
  EXPECT_EQ(ctx.samplerState[0], 9);
  EXPECT_EQ(thread.rayCounter, 1);
  // init clears the ray id after the hit set-up numbered it.
  ctx.setHit(0, nullptr, 4);
  EXPECT_EQ(thread.rayCounter, 2);
  EXPECT_EQ(ctx.rayId, 5);
  EXPECT_EQ(ctx.rayIndex, 4);
}

TEST(QuilonContext, HitKeepsNormalOnVisibleSide) {
  QuilonContext2 ctx;
  ctx.init(0, 0, nullptr, 0, nullptr);
  ctx.viewDir[2] = -1.0f;  // looking down
  QuilonHit hit{};
  hit.dist = 2.0;
  hit.geomNormal[2] = 3.0f;  // front side, not unit
  hit.normal[0] = 1.0f;      // tangent to the view: bent towards the viewer
  hit.normal[2] = -0.5f;
  ctx.rayDir[2] = -1.0f;
  // With viewDir z at -1, the given normal's z of -0.5 adds +0.5 to their dot product, so it
  // points away from the viewer until setHit bends it.
  ctx.setHit(1, &hit, 0);
  EXPECT_FLOAT_EQ(ctx.geomNormal[2], 1.0f);
  EXPECT_EQ(ctx.backSide, 0);
  const float len = std::sqrt(ctx.normal[0] * ctx.normal[0] + ctx.normal[1] * ctx.normal[1] +
                              ctx.normal[2] * ctx.normal[2]);
  EXPECT_NEAR(len, 1.0f, 1e-6f);
  EXPECT_GT(ctx.normal[2], 0.0f);  // dot with viewDir now negative
  EXPECT_EQ(ctx.origNormal[0], ctx.normal[0]);
  EXPECT_DOUBLE_EQ(ctx.hitPoint[2], -2.0);
  ctx.flipNormals();
  EXPECT_EQ(ctx.backSide, 1);
  EXPECT_FLOAT_EQ(ctx.geomNormal[2], -1.0f);
}

TEST(QuilonContext, ShadeAndThreadData) {
  InsertShadeData shade(42);
  PluginBase& base = shade;
  // The id exceeds the largest int, so the cast turns it into -65534; the loop below tries its
  // direct neighbours to show that the match is exact.
  auto* part = static_cast<DefaultQuilonShadeData*>(base.getInterface(static_cast<int>(0xffff0002u)));
  ASSERT_NE(part, nullptr);
  EXPECT_EQ(part->getRenderId(), 42);
  EXPECT_EQ(part->getObjectId(), 42);
  for (int id : {0, 1, static_cast<int>(0xffff0001u), static_cast<int>(0xffff0003u)})
    EXPECT_EQ(base.getInterface(id), nullptr) << id;

  NullThreadData a(0);
  EXPECT_EQ(a.firstNumber(), 3);
  a.nextFirst();
  EXPECT_EQ(a.firstNumber(), 5);
  NullThreadData b(0);
  EXPECT_EQ(b.reserveFirst(4), 2);
  EXPECT_EQ(b.firstNumber(), 11);  // counter 5
  EXPECT_EQ(b.secondNumber(), 3);

  IrradSample s{};
  s.position[1] = 2.5f;
  const float dir[3] = {0, 1, 0};
  QuilonRay ray = sampleToRay(s, dir);
  EXPECT_EQ(ray.origin[1], 2.5);
  EXPECT_EQ(ray.dir[1], 1.0f);
}

}  // namespace
