// Render elements and denoising passes: how a frame's channels become images, the remainder
// images, the order of the passes and where the result goes.
#include <algorithm>
#include <cstring>
#include <memory>

#include "denoise/denoiserimpl.h"
#include "denoise/nonfinite.h"
#include "qutils/chunkedbuffer.h"
#include "qutils/framebuffer/channelrecord.h"
#include "qutils/framebuffer/regiondata.h"
#include "qutils/interfaces/progress.h"
#include "qutils/timers.h"

using QUtils::ChannelType;
namespace E = DenoiseElement;

namespace {

// Elements the filter reads as one float per pixel; the other elements it reads as three.
bool isScalarElement(int id) { return id == E::NoiseLevel || id == E::DefocusAmount; }

// Whether the engine reads the channel at all.
bool isEngineElement(const QUtils::ChannelRecord& r) {
  switch (r.id) {
    case E::Atmosphere: case E::DiffuseFilter: case E::Reflection: case E::Refraction: case E::Specular:
    case E::Lighting: case E::GlobalIllumination: case E::ReflectionFilter: case E::RefractionFilter:
    case E::Background: case E::Colour: case E::NoiseLevel: case E::Denoiser: case E::DefocusAmount:
      return true;
    default:
      break;
  }
  // Positions and normals are recognised by name, not by id. The list has to match the names
  // findWorldPositions and findWorldNormals look for; a channel whose name is missing here is
  // wrapped in its own layout instead of converted.
  for (const char* n : {"worldPositions", "worldPoints", "wpp", "worldNormals"})
    if (equalsIgnoringAsciiCase(r.name, n)) return true;
  return false;
}

// A private image of the type the filter reads, filled from a channel of another layout.
DenoiseImage* convertChannel(QUtils::QLRegionData* region, int index, int wantedFloats) {
  const QUtils::ChannelRecord& r = region->channels[index];
  const int have = r.buffer->bytesPerPixel / 4;
  auto image = std::make_unique<DenoiseImage>();
  if (!image->allocate(region->getWidth(), region->getHeight(), wantedFloats == 1 ? 1 : 2)) return nullptr;
  image->channelIndex = index;
  image->id = r.id;
  image->name = r.name;
  for (int y = 0; y < image->height; ++y) {
    float* to = image->rowPtr(y);
    for (int x = 0; x < image->width; ++x) {
      const float* from = reinterpret_cast<const float*>(r.buffer->element(y * image->width + x));
      // A one-float channel is spread over all wanted components; a wider one gives its leading
      // components, so a four-float channel loses its fourth.
      for (int c = 0; c < wantedFloats; ++c) to[x * wantedFloats + c] = from[have == 1 ? 0 : c];
    }
  }
  return image.release();
}

// A colour converted into an image of its own: the result goes into the region's channel, as
// many components as it has.
void writeBackColour(QUtils::QLRegionData* region, int index, const DenoiseImage& result) {
  if (!region || index < 0 || index >= region->channels.count) return;
  const QUtils::ChunkedBuffer* to = region->channels[index].buffer;
  if (!to) return;
  // A one-float colour channel receives just the first component. The pixel index below uses the
  // result's width, so the result must have the region's size.
  const int floats = std::min(3, to->bytesPerPixel / 4);
  for (int y = 0; y < result.height; ++y) {
    const float* from = result.rowPtr(y);
    for (int x = 0; x < result.width; ++x) {
      float* px = reinterpret_cast<float*>(to->element(y * result.width + x));
      for (int c = 0; c < floats; ++c) px[c] = from[3 * x + c];
    }
  }
}

}  // namespace

// Turns a channel into an image wrapped in place or converted to a copy, or drops it when its type
// is unusable or the copy cannot be allocated. Dropped channels shift the table, so channelIndex,
// not the position, leads back to the channel. Wrapped images point into the region, which has to
// outlive their use.
void buildFrame(DenoiseFrame& frame, QUtils::QLRegionData* region, float offset, QUtils::ProgressCallback* progress) {
  frame.releaseImages();
  frame.width = region->getWidth();
  frame.height = region->getHeight();
  frame.offset = offset;
  frame.region = region;
  for (int i = 0; i < region->channels.count; ++i) {
    const QUtils::ChannelRecord& r = region->channels[i];
    DenoiseImage* image = nullptr;
    // A buffer whose blockPixelCapacity is below width * height counts as not stored; the product
    // is formed in 64 bits so that it cannot overflow an int.
    const bool stored = r.buffer && !r.buffer->isEmpty() &&
                        int64_t(r.buffer->blockPixelCapacity) >= int64_t(frame.width) * frame.height;
    const int wanted = isScalarElement(r.id) ? 1 : 3;
    const int floats = stored ? r.buffer->bytesPerPixel / 4 : 0;
    const bool usable = r.type == int(ChannelType::Float) || r.type == int(ChannelType::Color) ||
                        r.type == int(ChannelType::Vector) || r.type == int(ChannelType::Float4);
    if (!stored || floats == wanted || !isEngineElement(r)) {
      image = new DenoiseImage;
      image->wrapChannel(region, i);
      // The image stays in the table with its id and name but without pixels, so findImage can
      // still return it while hasStorage() is false.
      if (!stored) image->storage = nullptr;
    } else if (!usable) {
      if (progress) progress->warning("Render element \"%s\" of type %i ignored", r.name, r.type);
      continue;
    } else {
      image = convertChannel(region, i, wanted);
      if (!image) continue;
      if (progress) progress->info("Render element \"%s\" of type %i converted", r.name, r.type);
    }
    frame.images.setCount(frame.images.count + 1);
    frame.images[frame.images.count - 1] = image;
  }
}

namespace {

// The elements that steer the filter, each by the name a warning gives it.
struct GuideKind {
  const char* name;
  DenoiseImage* (*find)(const DenoiseFrame&);
};
const GuideKind kGuideKinds[] = {
    {"worldPositions", [](const DenoiseFrame& f) { return f.findWorldPositions(); }},
    {"worldNormals", [](const DenoiseFrame& f) { return f.findWorldNormals(); }},
    {"noiseLevel", [](const DenoiseFrame& f) { return f.findImage(E::NoiseLevel); }},
    {"defocusAmount", [](const DenoiseFrame& f) { return f.findImage(E::DefocusAmount); }},
    {"diffuseFilter", [](const DenoiseFrame& f) { return f.findImage(E::DiffuseFilter); }},
    {"reflectionFilter", [](const DenoiseFrame& f) { return f.findImage(E::ReflectionFilter); }},
    {"refractionFilter", [](const DenoiseFrame& f) { return f.findImage(E::RefractionFilter); }},
};

}  // namespace

// Makes the neighbour carry the same guides as frame zero. A guide that the neighbour lacks ends
// the call with that guide's name before anything is changed; guides that only the neighbour has
// are deleted from it, and null is returned.
const char* matchGuidesOfFrameZero(const DenoiseFrame& first, DenoiseFrame& neighbour) {
  for (const GuideKind& kind : kGuideKinds)
    if (withPixels(kind.find(first)) && !withPixels(kind.find(neighbour))) return kind.name;
  for (const GuideKind& kind : kGuideKinds) {
    if (withPixels(kind.find(first))) continue;
    // Repeated because find gives just the first match: a frame can hold both worldPoints and wpp,
    // or several images with one id.
    while (DenoiseImage* extra = kind.find(neighbour)) {
      int at = 0;
      while (neighbour.images[at] != extra) ++at;
      // Closing the gap keeps the order of the other images, on which the find methods depend for
      // duplicates. The entry leaves the table before the delete, so the frame does not free it
      // twice.
      for (int i = at + 1; i < neighbour.images.count; ++i) neighbour.images[i - 1] = neighbour.images[i];
      neighbour.images.setCount(neighbour.images.count - 1);
      delete extra;
    }
  }
  return nullptr;
}

// Adds what is left of the colour once the separate elements are taken off, and the share of the
// colour this makes up. With colour 1.0, Background 0.2 and Reflection 0.3 both hold 0.5. In a
// single pass nothing is subtracted, so the remainder equals the colour and the share is 1 for a
// finite colour that is not black. It has to run before denoiseElements, which reports an error
// when frame 0 has no remainder.
void addRemainderImages(DenoiseFrame& frame, int singlePass, QUtils::ThreadManager* manager) {
  DenoiseImage* colour = withPixels(frame.findImage(E::Colour));
  if (!colour) return;
  auto remainder = std::make_unique<DenoiseImage>();
  auto share = std::make_unique<DenoiseImage>();
  if (!remainder->copyFrom(*colour, manager) || !share->copyFrom(*colour, manager)) return;
  remainder->type = share->type = 2;
  remainder->id = E::Remainder;
  share->id = E::RemainderShare;
  if (!singlePass) {
    for (int id : {E::Background, E::Specular, E::GlobalIllumination, E::Lighting, E::Reflection, E::Refraction,
                   E::Atmosphere})
      if (DenoiseImage* element = withPixels(frame.findImage(id))) remainder->subtractPositive(*element, manager);
  }
  // Needs the finished remainder; share still holds the colour at this point and is overwritten by
  // the ratio.
  share->shareOf(*remainder, manager);
  for (DenoiseImage* image : {remainder.release(), share.release()}) {
    frame.images.setCount(frame.images.count + 1);
    frame.images[frame.images.count - 1] = image;
  }
}

// Filters one element, using its images from the loaded frames. The filter gets private copies,
// because dividing, compressing and marking change pixels that other passes and the final
// write-back still need as they were read.
void DenoiserImpl::denoisePass(QUtils::ThreadManager* manager, DenoiseCallContext& context, int element,
                               DenoiseImage** guides, DenoiseImage* output) {
  QUtils::ProgressCallback* progress = context.params.progress;
  if (progress && progress->checkAbort() == 1) return;
  DenoiseFrame* frames = context.frames;
  DenoiseImage* first = withPixels(frames[0].findImage(element));
  if (!first || first->isBlack(manager)) return;

  std::unique_ptr<DenoiseImage> copies[kMaxDenoiseFrames];
  // Entries stay null for frames without the element or whose copy failed. The pass goes on
  // without such neighbours, but ends if frame 0 has no entry.
  DenoiseImage* passImages[kMaxDenoiseFrames] = {};
  for (int k = 0; k < context.frameCount; ++k) {
    DenoiseImage* source = withPixels(frames[k].findImage(element));
    if (!source) continue;
    copies[k] = std::make_unique<DenoiseImage>();
    if (!copies[k]->copyFrom(*source, manager)) {
      copies[k].reset();
      continue;
    }
    // The division comes before the compression because the curve is not linear: colour 0.4 over
    // guide 0.5 gives 0.8, and that value is compressed.
    if (guides && guides[k]) copies[k]->divideByGuide(*guides[k], manager);
    copies[k]->toFilterSpace(manager);
    const DenoiseFrame& frame = frames[k];
    const bool single = context.params.singlePass != 0;
    // Marking is given the untransformed source, since toFilterSpace has already turned NaN in the
    // copy into 0. The three filter elements are listed just for a single pass; otherwise the
    // pass's own guide stands in second place. Entries can be null.
    const DenoiseImage* inputs[] = {source,
                                    guides ? withPixels(guides[k]) : nullptr,
                                    withPixels(frame.findWorldPositions()),
                                    withPixels(frame.findWorldNormals()),
                                    withPixels(frame.findImage(E::NoiseLevel)),
                                    single ? withPixels(frame.findImage(E::DiffuseFilter)) : nullptr,
                                    single ? withPixels(frame.findImage(E::ReflectionFilter)) : nullptr,
                                    single ? withPixels(frame.findImage(E::RefractionFilter)) : nullptr};
    // Only frame 0 hands over leftOut, because the output shows that frame and keepLeftOutPixels
    // restores its pixels.
    markNonFinitePixels(*copies[k], inputs, int(sizeof inputs / sizeof inputs[0]), k == 0 ? &leftOut : nullptr,
                        manager);
    passImages[k] = copies[k].get();
  }
  if (!passImages[0]) return;

  denoiseImage(manager, context.frameCount, frames, passImages, output, context, 1, guides, 1);
  if (openclReady()) opencl->readBack(output);
  if (previewTarget && !openclReady()) {
    output->writePreview(*previewTarget);
    previewTarget->refresh();
  }
}

// Puts the colour's own values back into the output wherever leftOut is set. It has to run before
// the result is written over the colour, or it would read filtered values.
void DenoiserImpl::keepLeftOutPixels(const DenoiseImage& colour, DenoiseImage& output, QUtils::ThreadManager* manager) {
  flagNonFinitePixels(colour, leftOut, manager);
  const int W = output.width, floats = colour.floatsPerPixel(), outFloats = output.floatsPerPixel();
  if (colour.width != W || colour.height != output.height || leftOut.size() != size_t(W) * size_t(output.height) ||
      floats < 3 || outFloats < 3)
    return;
  if (std::find(leftOut.begin(), leftOut.end(), uint8_t(1)) == leftOut.end()) return;
  for (int y = 0; y < output.height; ++y) {
    const uint8_t* flags = &leftOut[size_t(y) * size_t(W)];
    const float* from = colour.rowPtr(y);
    float* to = output.rowPtr(y);
    for (int x = 0; x < W; ++x)
      if (flags[x])
        for (int c = 0; c < 3; ++c) to[int64_t(x) * outFloats + c] = from[int64_t(x) * floats + c];
  }
}

// Chooses the output, gathers the guides of the frames, runs the passes and stores the result. An
// abort at the start or a missing colour or remainder returns before any pixel is touched; missing
// guides just cause warnings.
void DenoiserImpl::denoiseElements(QUtils::ErrorChain& error, DenoiseCallContext& context) {
  const DenoiseParams& params = context.params;
  QUtils::ProgressCallback* progress = params.progress;
  const char* const where = "DenoiserImpl::denoise";
  if (progress && progress->checkAbort() == 1) {
    error = QUtils::makeError(where, 1, "Image not denoised: %s", "aborted");
    return;
  }
  DenoiseFrame* frames = context.frames;
  DenoiseImage* remainder = withPixels(frames[0].findImage(E::Remainder));
  DenoiseImage* colour = withPixels(frames[0].findImage(E::Colour));
  if (!remainder || !colour) {
    error = QUtils::makeError(where, 1, "Image not denoised: %s", "no colour element");
    return;
  }

  if (progress) {
    if (!frames[0].findWorldPositions()) progress->warning("worldPositions render element not found.");
    if (!frames[0].findWorldNormals()) progress->warning("worldNormals render element not found.");
    if (!frames[0].findImage(E::NoiseLevel)) progress->warning("Noise levels render element not found.");
    if (!params.singlePass && !frames[0].findImage(E::Background))
      progress->warning("Background render element not found.");
  }
  QUtils::Timer timer;

  DenoiseImage* output = nullptr;
  std::unique_ptr<DenoiseImage> ownOutput;
  // The Denoiser element, if it has at least three floats per pixel and resultIntoColour is off,
  // takes the result and the colour stays as read. Otherwise a temporary image collects the
  // result, which goes into the colour at the end.
  DenoiseImage* denoiserElement = withPixels(frames[0].findImage(E::Denoiser));
  if (!params.resultIntoColour && denoiserElement && denoiserElement->floatsPerPixel() >= 3) {
    output = denoiserElement;
    if (params.subRegion)
      output->clearRect(params.x0, params.y0, params.width, params.height);
    else
      output->clear(params.threadManager);
  } else {
    ownOutput = std::make_unique<DenoiseImage>();
    // Cleared on the engine's threads rather than by the allocation.
    if (!ownOutput->allocate(remainder->width, remainder->height, 2, false)) {
      error = QUtils::makeError(where, 1, "Image not denoised: %s", "out of memory");
      return;
    }
    output = ownOutput.get();
    output->clear(params.threadManager);
  }

  // Pixels of frame 0 some pass left out: they keep the colour as read.
  leftOut.assign(size_t(remainder->width) * size_t(remainder->height), 0);

  DenoiseImage* diffuse[kMaxDenoiseFrames] = {};
  DenoiseImage* reflection[kMaxDenoiseFrames] = {};
  DenoiseImage* refraction[kMaxDenoiseFrames] = {};
  DenoiseImage* shares[kMaxDenoiseFrames] = {};
  for (int k = 0; k < context.frameCount; ++k) {
    diffuse[k] = withPixels(frames[k].findImage(E::DiffuseFilter));
    reflection[k] = withPixels(frames[k].findImage(E::ReflectionFilter));
    refraction[k] = withPixels(frames[k].findImage(E::RefractionFilter));
    shares[k] = withPixels(frames[k].findImage(E::RemainderShare));
  }
  if (openclReady()) opencl->prepare(remainder);

  QUtils::ThreadManager* manager = params.threadManager;
  if (!params.singlePass) {
    denoisePass(manager, context, E::Specular, reflection, output);
    denoisePass(manager, context, E::GlobalIllumination, diffuse, output);
    denoisePass(manager, context, E::Lighting, diffuse, output);
    denoisePass(manager, context, E::Reflection, reflection, output);
    denoisePass(manager, context, E::Refraction, refraction, output);
    denoisePass(manager, context, E::Atmosphere, nullptr, output);
    // The background is added unfiltered: addRemainderImages took it off the remainder, so without
    // this step it would be missing from the result.
    if (DenoiseImage* background = withPixels(frames[0].findImage(E::Background))) {
      output->add(*background, manager);
      flagNonFinitePixels(*background, leftOut, manager);
      if (openclReady()) opencl->addBackground(background);
    }
  }
  // Dividing by the share lifts the remainder to the level of the full colour: 0.5 over a share of
  // 0.5 is filtered as 1.0. In a single pass the remainder already is the colour, so no guide is
  // passed.
  if (!remainder->isBlack(manager)) denoisePass(manager, context, E::Remainder, params.singlePass ? nullptr : shares, output);

  const bool aborted = progress && progress->checkAbort() == 1;
  keepLeftOutPixels(*colour, *output, manager);
  // The colour is overwritten only when the passes were neither aborted nor skipped; otherwise it
  // stays as read and the error is set.
  if (ownOutput) {
    if (aborted) {
      error = QUtils::makeError(where, 1, "Image not denoised: %s", "aborted");
    } else if (passSkipped) {
      error = QUtils::makeError(where, 1, "Image not denoised: %s", "OpenCL failed");
    } else if (colour->isBorrowed()) {
      // A wrapped colour shares its storage with the region, so the copy reaches the channel
      // directly; a converted one has to be written back through its channelIndex.
      colour->copyFrom(*output, manager);
    } else {
      writeBackColour(frames[0].region, colour->channelIndex, *output);
    }
  }
  if (progress && !aborted) progress->info("Denoising complete in %.2f s", double(timer.elapsed(1)) / 1000.0);
  if (openclReady()) opencl->finish();
}
