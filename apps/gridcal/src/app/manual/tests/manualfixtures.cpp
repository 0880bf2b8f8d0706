/*
 * Draws two-tone photos and sets up the gradient and the panel model over them.
 */
#include "manualfixtures.h"

#include <gtest/gtest.h>

#include "app/manual/gradient.h"

void drawPhoto(Color8Bit& photo, int w, int h, const std::function<bool(int, int)>& dark) {
  photo.release();
  photo.setSize(w, h);
  ASSERT_TRUE(photo.allocate());
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) photo.setPixelRGB(x, y, dark(x, y) ? 0x202020 : 0xE0E0E0);
}

ManualScene::ManualScene(int w, int h, const std::function<bool(int, int)>& dark) {
  drawPhoto(photo, w, h, dark);
  auto kernel = makeSmoothingKernel();
  EXPECT_TRUE(prepareGradient(photo, gradient, kernel.get()));
  model = std::make_unique<ManualPanelModel>(ManualAnalysisRecord());
  // The model keeps these addresses, so both images must stay in place while it is used; fitInto
  // needs the size set here.
  model->setImages(&photo, &gradient);
  model->fitInto(w, h);
}
