// Photos and mark images for the manual analysis tests, drawn by the tests themselves.
#pragma once

#include <functional>
#include <memory>

#include "app/manual/panelmodel.h"
#include "qutils/image/color8bit.h"

// A photo of w x h whose pixel (x, y) is dark when dark(x, y) holds, light otherwise.
void drawPhoto(Color8Bit& photo, int w, int h, const std::function<bool(int, int)>& dark);

// A photo, its gradient image and a panel model over them, the panel the photo's own size (panel
// coordinates are photo pixels).
struct ManualScene {
  Color8Bit photo;
  Color8Bit gradient;
  std::unique_ptr<ManualPanelModel> model;

  ManualScene(int w, int h, const std::function<bool(int, int)>& dark);
};
