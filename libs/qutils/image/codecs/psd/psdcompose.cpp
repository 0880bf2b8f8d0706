/*
 * Builds the group tree of a PSD document and draws its layers onto a target, bottom first.
 * buildLayerTree must run before computeGroupBounds, and both before composeGroup, which reads the
 * children and bounds they set. composeGroup walks the tree: ordinary children go through
 * composeLayer, and a group that is not pass-through is first drawn into its own channels and then
 * composed like a layer. Pixels are decoded shortly before use and freed afterwards. Composing
 * also changes the layers, clearing visibility, masks or blend keys.
 */
#include "image/codecs/psd/psdcompose.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "image/codecs/psd/psdblend.h"
#include "image/codecs/psd/psdcolor.h"
#include "image/codecs/psd/psddecode.h"

namespace {

// Bounds the recursion of computeGroupBounds and composeGroup, which go one call deeper for each
// nested group.
constexpr int kMaxGroupDepth = 256;

bool hasRgba(const PsdLayer &layer) {
  if (layer.channelCount() < 4) return false;
  for (int i = 0; i < 4; i++)
    if (!layer.channels[size_t(i)].data) return false;
  return true;
}

void decode(PsdDocument &doc, PsdLayer &layer) {
  const PsdRect clip = doc.documentRect();
  decodeLayerChannels(layer, doc.file, doc.depth, doc.colorMode, doc.paletteData(), &clip);
}

// Four zeroed channels over the rectangle in place of the layer's first four.
void makeDrawingTarget(PsdLayer &group, const PsdRect &rect) {
  while (group.channelCount() < 4) group.channels.emplace_back();
  // The channel id -1 is alpha. All four channels get the same rectangle, so one pixel index
  // serves them all.
  const int16_t ids[4] = {0, 1, 2, -1};
  for (int i = 0; i < 4; i++) {
    PsdChannel &c = group.channels[size_t(i)];
    c.id = ids[i];
    c.rect = rect;
    c.allocate(uint64_t(rect.area()));
  }
}

// The layers whose masks make a layer's mask product: its own and those of its pass-through
// ancestors, leaving out the ones without a usable mask (1 everywhere, which changes no product).
class MaskChain {
public:
  explicit MaskChain(const PsdLayer &layer) {
    if (layer.hasUsableMask()) masked.push_back(&layer);
    // The walk stops at the first ancestor that is not pass-through: that group is drawn into its
    // own pixels, and its mask applies when composeLayer draws the group itself.
    for (const PsdLayer *p = layer.parent; p && p->hasBlendKey("pass"); p = p->parent)
      if (p->hasUsableMask()) masked.push_back(p);
  }
  bool empty() const { return masked.empty(); }
  float value(int64_t row, int64_t col) const {
    float m = 1.0f;
    for (const PsdLayer *l : masked) m *= l->maskValue(row, col);
    return m;
  }

private:
  std::vector<const PsdLayer *> masked;
};

// Gives -1 for a layer that is not an element of doc.layers, since its neighbours cannot then be
// found by position.
int layerIndex(const PsdDocument &doc, const PsdLayer &layer) {
  if (doc.layers.empty() || &layer < doc.layers.data() || &layer >= doc.layers.data() + doc.layers.size()) return -1;
  return int(&layer - doc.layers.data());
}

}  // namespace

// Yields steps of 0.001: a remainder of 250 gives 0.25, and 1000 gives 1.
float psdRandom(PsdRandom &generator) { return float(generator.next() % 1001) / 1000.0f; }

// Builds the chain anew on every call; a loop over pixels should hold one MaskChain, as
// composeLayer does.
float maskProduct(const PsdLayer &layer, int64_t row, int64_t col) { return MaskChain(layer).value(row, col); }

// Returns 0, or 4 when groups nest deeper than kMaxGroupDepth. The links are pointers into
// doc.layers, so that vector must not be resized afterwards. Children are appended, so a second
// run would add them twice.
int buildLayerTree(PsdDocument &doc) {
  PsdLayer *group = nullptr;
  int depth = 0;
  // Walking from the end meets a group's own entry (type 1) before its members and its closing
  // entry (type 2) after them. The closing entry becomes a child too, and later loops skip it by
  // type.
  for (auto it = doc.layers.rbegin(); it != doc.layers.rend(); ++it) {
    PsdLayer &layer = *it;
    layer.parent = group;
    if (group) group->children.push_back(&layer);
    if (layer.sectionType == 1) {
      group = &layer;
      if (++depth > kMaxGroupDepth) return 4;
    } else if (layer.sectionType == 2 && group) {
      group = group->parent;
      depth--;
    }
  }
  // The backward walk collected children top first; composeGroup needs the bottom one first.
  for (auto &layer : doc.layers) std::reverse(layer.children.begin(), layer.children.end());
  return 0;
}

void computeGroupBounds(PsdLayer &group) {
  if (group.sectionType != 1) return;
  for (PsdLayer *child : group.children) {
    PsdRect r;
    if (child->sectionType == 1) {
      computeGroupBounds(*child);
      r = child->bounds;
    } else if (child->sectionType == 0) {
      r = child->rect;
    } else {
      continue;
    }
    // An area of 0 means nothing has been gathered yet, so the child's rectangle replaces the
    // bounds instead of being united with them. Hidden children count as well.
    if (group.bounds.area() == 0)
      group.bounds = r;
    else if (!r.empty())
      group.bounds = group.bounds.unite(r);
  }
}

void composeClippedLayers(PsdDocument &doc, PsdLayer &base) {
  const int index = layerIndex(doc, base);
  if (index < 0 || !hasRgba(base)) return;
  PsdChannel *bc = base.channels.data();
  // Clipped layers directly follow their base. A hidden one is skipped without ending the run; the
  // first layer with clipping 0 ends it.
  for (size_t j = size_t(index) + 1; j < doc.layers.size() && doc.layers[j].clipping != 0; j++) {
    PsdLayer &clipped = doc.layers[j];
    if (!clipped.visible || clipped.sectionType != 0) continue;
    decode(doc, clipped);
    if (hasRgba(clipped)) {
      const PsdChannel *cc = clipped.channels.data();
      const PsdBlendFunction blend = psdBlendFunction(clipped.blendKey);
      const float opacity = clipped.opacity / 255.0f;
      const PsdRect area = clipped.rect.intersect(bc[0].rect);
      for (int64_t row = area.top; row < area.bottom; row++) {
        for (int64_t col = area.left; col < area.right; col++) {
          const uint64_t i = uint64_t(bc[0].rect.index(row, col));
          // The base's mask limits where clipped layers show. Its opacity is left out because
          // composeLayer applies it later to the combined pixels.
          float b[4] = {bc[0].data[i] / 255.0f, bc[1].data[i] / 255.0f, bc[2].data[i] / 255.0f,
                        bc[3].data[i] / 255.0f * base.maskValue(row, col)};
          float s[4] = {cc[0].sample(row, col) / 255.0f, cc[1].sample(row, col) / 255.0f,
                        cc[2].sample(row, col) / 255.0f,
                        opacity * (cc[3].sample(row, col) / 255.0f) * clipped.maskValue(row, col)};
          float r[4];
          blend(b, s, r);
          // Alpha is not written back, so clipped layers recolour the base but never extend its
          // shape.
          for (int k = 0; k < 3; k++) bc[k].data[i] = psdToByte(r[k]);
        }
      }
    }
    // Already merged into the base, the layer must not be drawn again when composeGroup reaches it
    // as a child.
    clipped.visible = false;
    clipped.freeChannelData();
  }
}

void composeLayer(PsdDocument &doc, PsdLayer &layer, PsdLayer &target) {
  if (!layer.visible) return;
  const bool ordinary = layer.sectionType == 0;
  if (ordinary) {
    if (!psdConverterForMode(doc.colorMode)) return;  // Bitmap-mode layers are not drawn
    decode(doc, layer);
    composeClippedLayers(doc, layer);
  }
  // A group's channels are left alone here because composeGroup frees them itself.
  if (!hasRgba(layer) || !hasRgba(target)) {
    if (ordinary) layer.freeChannelData();
    return;
  }
  PsdChannel *lc = layer.channels.data();
  PsdChannel *tc = target.channels.data();
  const PsdRect area = layer.rect.intersect(lc[0].rect).intersect(tc[0].rect);
  float f = layer.opacity / 255.0f;

  if (layer.hasBlendKey("diss")) {
    PsdRandom generator;
    for (int64_t row = area.top; row < area.bottom; row++) {
      for (int64_t col = area.left; col < area.right; col++) {
        uint8_t &alpha = lc[3].data[lc[3].rect.index(row, col)];
        // The chance that a pixel survives the dissolve. With mask 1, opacity 128 and alpha 255 it
        // is about 0.502, so roughly half the pixels of an ordinary layer become opaque and the
        // rest transparent. A group's surviving pixels keep the alpha they had.
        float t = layer.maskValue(row, col) * f;
        if (ordinary) {
          t *= alpha / 255.0f;
          if (t == 0.0f)
            alpha = 0;
          else if (t == 1.0f)
            alpha = 255;
          else
            alpha = psdRandom(generator) < t ? 255 : 0;
        } else if (t == 0.0f || (t != 1.0f && t <= psdRandom(generator))) {
          alpha = 0;
        }
      }
    }
    // Mask and opacity are now part of the alpha, so both are reset to keep them from being
    // applied twice. The pixels then blend normally.
    layer.removeMask();
    f = 1.0f;
    layer.setBlendKey("norm");
  }

  // A pass-through group is never composed as a layer, so its opacity has to reach each child
  // here: a group at 128 halves f.
  for (const PsdLayer *p = layer.parent; p && p->hasBlendKey("pass"); p = p->parent) f *= p->opacity / 255.0f;

  const PsdBlendRun blend = psdBlendRun(layer.blendKey);
  const float *unit = psdByteUnits();
  // Must follow the dissolve step, which may have removed the layer's own mask.
  const MaskChain masks(layer);
  const int64_t n = area.width();
  // One row of source alphas, reused for every row. The max keeps a negative width from turning
  // into a huge size.
  std::vector<float> alpha(size_t(std::max<int64_t>(n, 0)));
  for (int64_t row = area.top; row < area.bottom; row++) {
    uint8_t *to[4];
    const uint8_t *from[4];
    // Offsets come from channel 0 and are used for all four, which relies on the channels sharing
    // one rectangle.
    const uint64_t t = uint64_t(tc[0].rect.index(row, area.left));
    const uint64_t l = uint64_t(lc[0].rect.index(row, area.left));
    for (int k = 0; k < 4; k++) {
      to[k] = tc[k].data + t;
      from[k] = lc[k].data + l;
    }
    // Source alpha: f x alpha / 255 x the mask product.
    if (masks.empty()) {
      for (int64_t i = 0; i < n; i++) alpha[size_t(i)] = f * unit[from[3][i]];
    } else {
      for (int64_t i = 0; i < n; i++) alpha[size_t(i)] = f * unit[from[3][i]] * masks.value(row, area.left + i);
    }
    blend(to, from, alpha.data(), n);
  }
  if (ordinary) layer.freeChannelData();
}

void composeGroup(PsdDocument &doc, PsdLayer &group, PsdLayer &target) {
  if (group.children.empty() || !group.visible || group.opacity == 0) return;
  // The group stays decoded until its children are drawn, because MaskChain reads the masks of
  // pass-through ancestors meanwhile.
  decode(doc, group);
  auto drawChildren = [&](PsdLayer &onto) {
    for (PsdLayer *child : group.children) {
      if (child->sectionType == 0)
        composeLayer(doc, *child, onto);
      else if (child->sectionType == 1)
        composeGroup(doc, *child, onto);
    }
  };
  if (group.hasBlendKey("pass")) {
    drawChildren(target);
  } else {
    const PsdRect bounds = group.bounds.intersect(doc.documentRect());
    // The cleared channels must be in place before the children are drawn into them, and
    // group.rect must be set before composeLayer, which limits its area to that rectangle.
    makeDrawingTarget(group, bounds);
    drawChildren(group);
    group.rect = bounds;
    composeLayer(doc, group, target);
  }
  group.freeChannelData();
}
