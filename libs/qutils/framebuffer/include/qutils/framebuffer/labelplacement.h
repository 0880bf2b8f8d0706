// Optional interface of a label channel's handler: where the producer name is drawn.
#pragma once

#include "qutils/plugin.h"

namespace QUtils {

class LabelPlacementInterface : public PluginInterface {
 public:
  static constexpr int ID = 2010110401;

  // 1: the text ends two columns before the right edge (any width); 3: it starts at column 2
  // within width - 4; other values: it starts at column 2 without a width limit.
  virtual int getLabelMode() = 0;
};

}  // namespace QUtils
