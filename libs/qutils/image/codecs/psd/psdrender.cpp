/*
 * Draws a parsed document onto doc.canvas, whose four channels the code here addresses by index:
 * red, green, blue, alpha. The selector text picks the route: "Composite" converts and copies the
 * merged image, another name is looked up in doc.layers. On the layer route the bytes are checked
 * first, then the canvas is set up over the area to compose, and canvasToDocument spreads the
 * result over the document. An alpha selection comes last, because it multiplies into whatever
 * alpha the canvas holds by then.
 */
#include <cstdio>
#include <cstring>

#include "image/codecs/psd/psdcolor.h"
#include "image/codecs/psd/psdcompose.h"
#include "image/codecs/psd/psdrender.h"
#include "image/codecs/psd/psddecode.h"

namespace {

// Merged channel carrying the alpha name, or -1.
int findAlphaChannel(const PsdDocument &doc, const PsdString &name) {
  for (int k = 0; k < doc.alphaNameCount(); k++) {
    if (doc.alphaNames[size_t(k)] == name) {
      // Alpha channels follow the colour channels in doc.merged: with three colours, the second
      // name (k = 1) is channel 4. The first equal name decides, even if its channel does not
      // exist.
      int index = psdColorChannelsForMode(doc.colorMode) + k;
      return index < doc.merged.channelCount() ? index : -1;
    }
  }
  return -1;
}

void reduceMergedChannel(PsdDocument &doc, int index) {
  if (index >= 0 && index < doc.merged.channelCount())
    reducePsdChannelDepth(doc.merged.channels[size_t(index)], doc.depth);
}

// The merged image, converted to RGB, onto a canvas over the merged rectangle. Returns the
// index of the alpha channel after conversion, or -1.
int renderMerged(PsdDocument &doc, int alphaChannel) {
  setupCanvas(doc, doc.merged.rect);
  const int colours = psdColorChannelsForMode(doc.colorMode);
  for (int i = 0; i < colours; i++) reduceMergedChannel(doc, i);
  reduceMergedChannel(doc, alphaChannel);
  // Mode 0 is copied unconverted and reports no alpha channel, so callers skip applyAlphaChannel.
  if (doc.colorMode == 0) {
    copyMergedToCanvas(doc);
    return -1;
  }
  convertMergedToRgb(doc, alphaChannel);
  copyMergedToCanvas(doc);
  return alphaChannel >= 0 ? 3 : -1;
}

// Before layers are composed: 0, or 2 when one of them cannot cover its pixels with its bytes.
int checkLayerBytes(PsdDocument &doc) {
  // Measuring the file moves its position, so it is saved and restored. The size stays -1 if the
  // seek fails.
  const long here = ftell(doc.file);
  int64_t size = -1;
  if (fseek(doc.file, 0, SEEK_END) == 0) size = ftell(doc.file);
  fseek(doc.file, here, SEEK_SET);
  for (auto &layer : doc.layers)
    if (int status = checkLayerChannelBytes(layer, doc.file, size, doc.depth, doc.colorMode)) return status;
  return 0;
}

void setCanvasOpaque(PsdDocument &doc) {
  if (doc.canvas.channelCount() < 4) return;
  PsdChannel &a = doc.canvas.channels[3];
  if (a.data) memset(a.data, 255, a.size);
}

}  // namespace

bool rectIsNonNegative(const PsdRect &r) { return r.top >= 0 && r.left >= 0 && r.bottom >= 0 && r.right >= 0; }

bool rectExceeds(const PsdRect &l, const PsdRect &m) {
  return l.top > m.top || l.bottom > m.bottom || l.right > m.right || l.left > m.left;
}

void setupCanvas(PsdDocument &doc, const PsdRect &rect) {
  PsdLayer &canvas = doc.canvas;
  canvas.rect = rect;
  canvas.bounds = rect;
  canvas.channels.clear();
  canvas.channels.resize(4);
  const int16_t ids[4] = {0, 1, 2, -1};
  for (int i = 0; i < 4; i++) {
    canvas.channels[size_t(i)].id = ids[i];
    canvas.channels[size_t(i)].rect = rect;
    canvas.channels[size_t(i)].allocate(uint64_t(rect.area()));
  }
}

void canvasToDocument(PsdDocument &doc) {
  const PsdRect target = doc.documentRect();
  PsdLayer &canvas = doc.canvas;
  // A canvas without its four channels is replaced by an empty one, so the loop can index 0 to 3
  // and finds nothing to copy.
  if (canvas.channelCount() < 4) setupCanvas(doc, PsdRect{});
  std::vector<PsdChannel> moved(4);
  for (int i = 0; i < 4; i++) {
    PsdChannel &old = canvas.channels[size_t(i)];
    PsdChannel &c = moved[size_t(i)];
    c.id = old.id;
    c.rect = target;
    if (!c.allocate(uint64_t(target.area()))) continue;
    const PsdRect common = target.intersect(old.rect);
    for (int64_t row = common.top; row < common.bottom; row++)
      for (int64_t col = common.left; col < common.right; col++)
        c.data[target.index(row, col)] = old.sample(row, col);
  }
  // Swapped in only now, since the loop reads the old channels until its last pass.
  canvas.channels = std::move(moved);
  canvas.rect = target;
  canvas.bounds = target;
}

void applyAlphaChannel(PsdDocument &doc, int index) {
  if (index < 0 || index >= doc.merged.channelCount() || doc.canvas.channelCount() < 4) return;
  const PsdChannel &source = doc.merged.channels[size_t(index)];
  PsdChannel &alpha = doc.canvas.channels[3];
  if (!alpha.data) return;
  const PsdRect rect = doc.documentRect();
  for (int64_t row = rect.top; row < rect.bottom; row++) {
    for (int64_t col = rect.left; col < rect.right; col++) {
      if (!alpha.rect.contains(row, col)) continue;
      uint8_t &a = alpha.data[alpha.rect.index(row, col)];
      // With sample 128 and canvas alpha 200 this is 128 / 255 x 200 = 100.4, stored as 100.
      a = uint8_t(int(source.sample(row, col) / 255.0f * a));
    }
  }
}

void flattenCanvasAlpha(PsdDocument &doc) {
  if (doc.canvas.channelCount() < 4) return;
  PsdChannel *c = doc.canvas.channels.data();
  if (!c[0].data || !c[1].data || !c[2].data || !c[3].data) return;
  for (uint32_t i = 0; i < c[3].size; i++) {
    // Alpha is tested before it is overwritten. Only pixels at exactly 0 turn white; one at 10
    // keeps its colour and becomes opaque.
    if (c[3].data[i] == 0) c[0].data[i] = c[1].data[i] = c[2].data[i] = 255;
    c[3].data[i] = 255;
  }
}

int renderPsdSelection(PsdDocument &doc, const PsdString &layerSelector, const PsdString &alphaSelector) {
  PsdString layer = layerSelector, alpha = alphaSelector;
  // One empty selector resets both, so a layer name given without an alpha name shows the merged
  // image.
  if (layer.empty() || alpha.empty()) {
    layer = "Composite";
    alpha = "Transparency";
  }
  const int alphaChannel = findAlphaChannel(doc, alpha);
  if (layer == "Composite") {
    int converted = renderMerged(doc, alphaChannel);
    // Tests the caller's selector, as alpha was replaced above: an empty one gives an opaque image
    // even when a "Transparency" channel exists.
    if (alpha == "Default" || alphaSelector.empty())
      setCanvasOpaque(doc);
    else if (converted >= 0)
      applyAlphaChannel(doc, converted);
    return 0;
  }
  if (int status = checkLayerBytes(doc)) return status;
  if (int status = buildLayerTree(doc)) return status;
  PsdLayer *group = nullptr;
  for (auto &l : doc.layers) {
    if (l.name == layer && !l.parent && l.sectionType == 1) {
      group = &l;
      break;
    }
  }
  if (!group) return 2;
  // A hidden group is still drawn when selected, and every key but "diss" gives way to "norm",
  // pass-through included.
  group->visible = true;
  computeGroupBounds(*group);
  if (!group->hasBlendKey("diss")) group->setBlendKey("norm");
  setupCanvas(doc, group->bounds.intersect(doc.documentRect()));
  composeGroup(doc, *group, doc.canvas);
  canvasToDocument(doc);
  reduceMergedChannel(doc, alphaChannel);
  // The group's own alpha stays for "Default". Otherwise it is set to 255 first, so that applying
  // the channel leaves just the channel's samples; with index -1 the canvas stays opaque.
  // Flattening after canvasToDocument also whitens the area around the group.
  if (!(alpha == "Default")) {
    flattenCanvasAlpha(doc);
    applyAlphaChannel(doc, alphaChannel);
  }
  return 0;
}

int renderPsdSingleLayer(PsdDocument &doc, const PsdString &layerSelector) {
  PsdString layer = layerSelector, alpha = "Default";
  // Here an explicit "Composite" is opaque, while an empty selector brings in the "Transparency"
  // channel.
  if (layer.empty()) {
    layer = "Composite";
    alpha = "Transparency";
  }
  const int alphaChannel = findAlphaChannel(doc, alpha);
  if (layer == "Composite") {
    int converted = renderMerged(doc, alphaChannel);
    if (alpha == "Default")
      setCanvasOpaque(doc);
    else if (converted >= 0)
      applyAlphaChannel(doc, converted);
    return 0;
  }
  if (int status = checkLayerBytes(doc)) return status;
  PsdLayer *found = nullptr;
  for (auto &l : doc.layers) {
    if (l.name == layer) {
      found = &l;
      break;
    }
  }
  if (!found) return 2;
  found->visible = true;
  if (!found->hasBlendKey("diss")) found->setBlendKey("norm");
  setupCanvas(doc, doc.merged.rect);
  reduceMergedChannel(doc, alphaChannel);
  if (found->sectionType == 0 && rectIsNonNegative(found->rect) && !rectExceeds(found->rect, doc.merged.rect)) {
    composeLayer(doc, *found, doc.canvas);
    canvasToDocument(doc);
  } else {
    // A layer that does not fit the document, a group or a group end: the merged image.
    renderMerged(doc, -1);
  }
  return 0;
}
