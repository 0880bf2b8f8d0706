// Saving one multi-channel render image (.qlimg or multi-channel OpenEXR) from the image writer's raw
// image description and render information, through the render image file classes.
#pragma once

#include "qutils/errorchain.h"
#include "renderimage/RIFileBase.h"

namespace QUtils {
class RawImageSettingsInterface;
class QuilonInfoInterface;
}  // namespace QUtils

// How the savers obtain their file objects. .qlimg files are RIFileMT by default; a saver whose
// maker is null answers code 5 without touching a file.
struct RenderImageFileMakers {
  RIFileBase* (*newExrFile)() = nullptr;    // scan-line, single-part OpenEXR (type 0)
  RIFileBase* (*newQLIMGFile)() = nullptr;  // .qlimg written on its own worker threads
  // The .qlimg region writer of a file from newQLIMGFile (region data, -1, 0, 0).
  QUtils::ErrorChain (*writeRegionMT)(RIFileBase* file, QUtils::QLRegionData* region, int unused, int aux1,
                                      int aux2) = nullptr;
};
void setRenderImageFileMakers(const RenderImageFileMakers& makers);
RenderImageFileMakers getRenderImageFileMakers();

// Both write, in order: header, resolution, render region, tile info, channel list, camera, scene
// info, the region (when there is region data), the render information (when given) and close; the
// first failing step ends the save with its own code (-3 to -6) and text.
QUtils::ErrorChain SaveEXRFile(const char* fileName, QUtils::RawImageSettingsInterface* description,
                               QUtils::QuilonInfoInterface* renderInfo);
QUtils::ErrorChain SaveQLIMGFile(const char* fileName, QUtils::RawImageSettingsInterface* description,
                                 QUtils::QuilonInfoInterface* renderInfo);

// The render image path by extension: .qlimg or .exr, with the frame number when insertFrame is set;
// any other name is code 5.
QUtils::ErrorChain SaveImageFileByExtension(const char* fileName, QUtils::RawImageSettingsInterface* description,
                                            void* unused, bool insertFrame, int frame, int frameDigits,
                                            QUtils::QuilonInfoInterface* renderInfo);
