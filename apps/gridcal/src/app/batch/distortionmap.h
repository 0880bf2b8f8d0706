// The distortion map of a profile for one photo: written as a float EXR into the photo's
// "Processed" folder, or computed at a quarter of the photo's size for a preview.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/batch/outputnaming.h"
#include "lensengine/calibrationentry.h"
#include "lensengine/imagedistorter.h"
#include "qutils/errorchain.h"

class FPImage;

// The progress of one generation: the distorter's callback plus a report with a message.
class MapProgress : public ImageProgressCallback {
 public:
  virtual void setProgress(float fraction, const char* message) = 0;
};

// Makes the progress window of a generation from its message, title and maximum.
using MapProgressFactory = std::function<std::unique_ptr<MapProgress>(const char* message, const char* title,
                                                                      int maximum)>;

// Writes <photo folder>/Processed/<name>_DistortionMap[_NNN].exr (RGBA, 32-bit float, no
// compression). Focal length 0 picks the profile's row. checkDir is asked about the missing
// folder; the written name goes to mapName when given. Codes 24 to 26 (name), 20 (load),
// 19 (distortion, also after Cancel) and the writer's own; no file is left on failure.
QUtils::ErrorChain generateDistortionMap(const std::string& photoPath, const DistortionProfile& profile,
                                         const MapProgressFactory& makeProgress, const OutputDirCheck& checkDir,
                                         std::string* mapName = nullptr);

// Where the preview shows its outcome: an error box (text, caption) or the map (title, image).
struct MapPreviewOutlets {
  std::function<void(const std::string& text, const std::string& caption)> showError;
  std::function<void(const std::string& title, FPImage& map)> showMap;
};

// Computes the map at a quarter of the photo's size and shows it, or shows why it could not.
void previewDistortionMap(const std::string& photoPath, const DistortionProfile& profile,
                          const MapPreviewOutlets& outlets);

// The photo loaded only when the path names a regular file (a FIFO or device would block);
// null with the error otherwise.
std::unique_ptr<FPImage> loadPhotoFile(const std::string& path, QUtils::ErrorChain& error);
