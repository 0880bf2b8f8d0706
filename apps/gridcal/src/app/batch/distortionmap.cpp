/*
 * Computes a lens profile's distortion map for one photo, either into an EXR file or for a preview
 * on screen. Both ways build a private settings record, load the photo, run the distorter and free
 * the photo before the result is passed on. The file way also reserves an output name first and
 * keeps it reserved until the image is written or the attempt has failed.
 */
#include "app/batch/distortionmap.h"

#include "app/batch/batchsettings.h"
#include "lensengine/lenserrors.h"
#include "qutils/fileops.h"
#include "qutils/filequery.h"
#include "qutils/image/fpimage.h"
#include "qutils/image/writerinterfaces.h"
#include "qutils/imagestatus.h"

namespace {

constexpr const char* kGenerateRoad = "generateDistortionMap";

std::string errorText(const QUtils::ErrorChain& error) { return QUtils::errorToString(error).ptr(); }

// progress may be null, for a run without reports; otherwise it must outlive the returned
// settings' use in distortImage().
DistortSettings mapSettings(const DistortionProfile& profile, const BatchSettings& batch,
                            ImageProgressCallback* progress) {
  DistortSettings distort(profile, batch.direction, 1, 0.0f, progress);
  distort.distortionMap = batch.distortionMapOnly;
  distort.mapScale = batch.mapScale;
  return distort;
}

// "/a/b.jpg" gives "/a/Processed"; a bare "b.jpg" gives the relative "Processed".
std::string processedFolder(const std::string& photoPath) {
  const size_t slash = photoPath.rfind('/');
  return (slash == std::string::npos ? std::string() : photoPath.substr(0, slash + 1)) + "Processed";
}

// Gives the map's name back when the generation ends, written or not.
class ReservedName {
 public:
  explicit ReservedName(const std::string& name) : name(name) {}
  ~ReservedName() { releaseProcessedFilename(name); }

 private:
  // A reference, so the string must outlive this object and stay unchanged: the release looks the
  // name up by its text.
  const std::string& name;
};

}  // namespace

// Exactly one outcome holds on return: a photo with no error, or null with an error. A loader that
// gives null without an error gets one made up here, and a photo that comes with an error is
// dropped.
std::unique_ptr<FPImage> loadPhotoFile(const std::string& path, QUtils::ErrorChain& error) {
  if (!QUtils::isRegularFile(path.c_str())) {
    error = QUtils::makeImageError("loadFPImage", QUtils::ImgCannotOpenFile, "%s: %s",
                                   QUtils::getImageErrorText(QUtils::ImgCannotOpenFile), path.c_str());
    return nullptr;
  }
  error = QUtils::ErrorChain();
  std::unique_ptr<FPImage> photo(loadFPImage(path.c_str(), error));
  if (!photo && !error.isError())
    error = QUtils::makeImageError("loadFPImage", QUtils::ImgCannotOpenFile, "%s: %s",
                                   QUtils::getImageErrorText(QUtils::ImgCannotOpenFile), path.c_str());
  if (error.isError()) photo.reset();
  return photo;
}

QUtils::ErrorChain generateDistortionMap(const std::string& photoPath, const DistortionProfile& profile,
                                         const MapProgressFactory& makeProgress, const OutputDirCheck& checkDir,
                                         std::string* mapName) {
  BatchSettings settings;
  settings.setForDistortionMap();
  settings.outputDir = processedFolder(photoPath);

  std::unique_ptr<MapProgress> progress;
  if (makeProgress) progress = makeProgress("Generating Distortion Map...\n", "Processing...", 100);
  DistortSettings distort = mapSettings(profile, settings, progress.get());

  std::string name;
  // The name comes before loading, so a refused folder or a lack of free names ends the work
  // before the costly steps. No name lock is passed, as the naming code has its own lock around
  // the held names.
  QUtils::ErrorChain error = generateProcessedFilename(photoPath.c_str(), settings.outputDir.c_str(), distort, name,
                                                       true, "exr", checkDir, nullptr);
  if (error.isError() && error.getErrorCode(0) != 0) return error;
  // Created only after naming succeeded, since a failed call holds no name. From here every return
  // gives the name back.
  ReservedName reserved(name);

  QUtils::ErrorChain loadError;
  std::unique_ptr<FPImage> photo = loadPhotoFile(photoPath, loadError);
  if (!photo) return makeErrorFromCode(error, kGenerateRoad, LENS_CANNOT_LOAD_IMAGE, errorText(loadError).c_str());

  FPImage map;
  QUtils::ErrorChain distortError = distortImage(*photo, distort, map);
  // The source pixels are no longer needed; freeing them now keeps the photo and the map from both
  // taking memory during the save.
  photo.reset();
  if (distortError.isError())
    return makeErrorFromCode(error, kGenerateRoad, LENS_CANNOT_PROCESS_IMAGE, errorText(distortError).c_str());

  QUtils::ImageWriterInterface* writer = nullptr;
  configureImageWriter(writer, settings);
  if (!writer) return QUtils::makeImageError(kGenerateRoad, QUtils::ImgNoMemory, "%s", "No image writer");
  error = ImageWriterWrapper::saveImage(writer, name.c_str(), "exr", &map);
  // Released before the error is looked at, so a failed save frees the writer too.
  releaseImageWriter(writer);
  if (error.isError() && error.getErrorCode(0) != 0) return error;

  if (mapName) *mapName = name;
  if (progress) progress->setProgress(0.99f, "Clean up...");
  return QUtils::ErrorChain();
}

// Writes no file and reserves no name; failures go to showError and end the preview.
void previewDistortionMap(const std::string& photoPath, const DistortionProfile& profile,
                          const MapPreviewOutlets& outlets) {
  BatchSettings settings;
  settings.setForMapPreview();
  const DistortSettings distort = mapSettings(profile, settings, nullptr);

  QUtils::ErrorChain error;
  std::unique_ptr<FPImage> photo = loadPhotoFile(photoPath, error);
  if (!photo) {
    outlets.showError("An error has occured while attempting to load the file:\n" + photoPath + "\n\n" +
                          "Error description: " + errorText(error),
                      "Loading image failed");
    return;
  }
  FPImage map;
  error = distortImage(*photo, distort, map);
  photo.reset();
  if (error.isError()) {
    outlets.showError(std::string("An error has occured while attempting to process the preview.\n\n") +
                          "Error description:\n" + errorText(error),
                      "Unable to process the image");
    return;
  }
  // The map is a local passed by reference, so showMap must finish with it or copy it before
  // returning.
  outlets.showMap("Distortion Map Preview - " + photoPath, map);
}
