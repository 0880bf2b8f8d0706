/*
 * Passes built documents through LoadPSDImage by way of a temporary file, which is removed
 * whatever the status, and reads canvas values back as bytes.
 */
#include "psdtestutil.h"

#include <cstdio>

int loadBuilt(const PsdBuilder &b, PsdDocument &doc, const char *layer, const char *alpha) {
  std::string path = tempPsdPath("doc");
  // -1 here means the file could not be written.
  if (!b.write(path)) return -1;
  PsdString l, a;
  l.fromUtf8(layer);
  a.fromUtf8(alpha);
  int status = LoadPSDImage(path.c_str(), l, a, doc);
  std::remove(path.c_str());
  return status;
}

Rgba canvasAt(const PsdDocument &doc, int row, int col) {
  Rgba out{};
  // Adding 0.5 rounds to nearest: 0.5 gives 128.
  for (int c = 0; c < 4; c++) out[size_t(c)] = int(doc.getCanvasValue(row, col, c) * 255.0f + 0.5f);
  return out;
}
