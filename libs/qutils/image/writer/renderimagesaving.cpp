/*
 * Writes a render image, given as a description instead of a pixel buffer, to an EXR or QLIMG
 * file. The two public savers differ only in the kind they pass to saveRenderImage, which copies
 * the description, gets a file object from the current makers and writes the sections in a fixed
 * order before closing. SaveImageFileByExtension picks one of them from the name. The makers are
 * shared by the whole process behind a lock; only the QLIMG ones are filled in here, and others
 * come in through setRenderImageFileMakers.
 */
#include "qutils/image/renderimagesaving.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "filenames.h"
#include "qutils/image/defaultimagewriter.h"
#include "qutils/image/savers.h"
#include "qutils/image/writerinterfaces.h"
#include "qutils/image/writersettings.h"
#include "qutils/imagestatus.h"
#include "qutils/stringhashtable.h"
#include "renderimage/RIFileMT.h"

using QUtils::ErrorChain;
using QUtils::makeImageError;

namespace {

RIFileBase* newQLIMGFileMT() { return new RIFileMT(nullptr, 0); }

ErrorChain writeQLIMGRegionMT(RIFileBase* file, QUtils::QLRegionData* region, int unused, int aux1, int aux2) {
  // The cast is valid only for a file made by newQLIMGFileMT. Whoever replaces newQLIMGFile with a
  // maker of another type must replace writeRegionMT along with it.
  return static_cast<RIFileMT*>(file)->WTRegionMT(region, unused, aux1, aux2);
}

RenderImageFileMakers defaultMakers() {
  RenderImageFileMakers m;
  m.newQLIMGFile = newQLIMGFileMT;
  m.writeRegionMT = writeQLIMGRegionMT;
  return m;
}

// Guards the makers, read at every save.
std::mutex makersLock;
RenderImageFileMakers makers = defaultMakers();

enum class FileKind { Exr, QLImg };

// The description as one snapshot: the writer's own settings are copied under the store's lock;
// another description is read through its getters.
void readDescription(QUtils::RawImageSettingsInterface* d, QUtils::RawImageDescription& out) {
  // A class derived from DefaultImageWriter matches as well, so getters it overrides are not
  // asked.
  if (dynamic_cast<QUtils::DefaultImageWriter*>(d)) {
    out = QUtils::ImageWriterSettings::rawImage();
    return;
  }
  out.headerFlags = d->getHeaderFlags();
  out.width = d->getWidth();
  out.height = d->getHeight();
  out.pixelAspect = d->getPixelAspect();
  // A null pointer from a getter leaves that part of out at its initial value instead of failing
  // the save.
  if (const RenderRegion* region = d->getRenderRegion()) out.renderRegion = *region;
  out.tileWidth = d->getTileWidth();
  out.tileHeight = d->getTileHeight();
  out.tileExtra = d->getTileExtra();
  if (const RegionChannelList* channels = d->getChannels()) out.channels = *channels;
  if (const CameraInfo* camera = d->getCameraInfo()) out.camera = *camera;
  out.regionData = d->getRegionData();
  if (const SceneInfo* scene = d->getSceneInfo()) out.scene = *scene;
}

ErrorChain saveRenderImage(FileKind kind, const char* fileName, QUtils::RawImageSettingsInterface* description,
                           QUtils::QuilonInfoInterface* renderInfo) {
  const char* function = kind == FileKind::Exr ? "SaveEXRFile" : "SaveQLIMGFile";
  // One copy is used for the whole save, so the maker and the region writer belong to the same set
  // even if another thread replaces the makers meanwhile.
  RenderImageFileMakers use = getRenderImageFileMakers();
  RIFileBase* (*make)() = kind == FileKind::Exr ? use.newExrFile : use.newQLIMGFile;
  // Only QLIMG needs writeRegionMT, since EXR writes its region through the file object itself.
  if (!make || (kind == FileKind::QLImg && !use.writeRegionMT) || !description)
    return QUtils::makeImageErrorCode(QUtils::ImgNotSupported);
  const char* name = fileName ? fileName : "";

  QUtils::RawImageDescription d;
  readDescription(description, d);
  // The smart pointer deletes the file object on the early returns below.
  std::unique_ptr<RIFileBase> file(make());
  if (!file) return QUtils::makeImageErrorCode(QUtils::ImgNoMemory);

  // From here on a failed step stops the save, and its own error is replaced by one carrying this
  // function's name and a code for the section: -4 for channels or region, -5 for the camera, -6
  // for the Quilon information and -3 for the rest.
  if (file->Create(name, nullptr).isError())
    return makeImageError(function, -3, "Error creating image file \"%s\".", name);
  if (file->WriteHeader(d.headerFlags).isError()) return makeImageError(function, -3, "Error writing header.");
  if (file->WTResolution(d.width, d.height, d.pixelAspect).isError())
    return makeImageError(function, -3, "Error writing resolution.");
  if (file->WTRenderRegion(d.renderRegion).isError())
    return makeImageError(function, -3, "Error writing render region info.");
  if (file->WTTileInfo(d.tileWidth, d.tileHeight, d.tileExtra).isError())
    return makeImageError(function, -3, "Error writing tile info.");
  if (file->WTChannelInfo(d.channels).isError()) return makeImageError(function, -4, "Error writing channel list.");
  if (file->WTCameraInfo(d.camera).isError())
    return makeImageError(function, -5, "Error writing camera information.");
  if (file->WTSceneInfo(d.scene).isError()) return makeImageError(function, -3, "Error writing scene info.");
  // A description without region data is not an error; the other sections are still written.
  if (d.regionData) {
    ErrorChain region = kind == FileKind::Exr ? file->WTRegion(d.regionData, -1, 0, 0)
                                              : use.writeRegionMT(file.get(), d.regionData, -1, 0, 0);
    if (region.isError()) return makeImageError(function, -4, "Error writing render region to raw image file.");
  }
  // The render info is optional: null leaves the section out.
  if (renderInfo) {
    QUtils::StringHashTable table;
    renderInfo->getRenderInfo(table);
    if (file->WTQuilonInfo(table).isError()) {
      file->Close();
      return makeImageError(function, -6, "Error writing Quilon information.");
    }
  }
  // Close writes the .qlimg index: its failure loses the file.
  if (file->Close().isError()) return makeImageError(function, -3, "Error closing image file.");
  return ErrorChain();
}

}  // namespace

void setRenderImageFileMakers(const RenderImageFileMakers& value) {
  std::lock_guard<std::mutex> hold(makersLock);
  // The whole set is replaced, not merged. A null newExrFile makes EXR saves return
  // ImgNotSupported, and a null in either QLIMG member does the same for QLIMG.
  makers = value;
}

RenderImageFileMakers getRenderImageFileMakers() {
  std::lock_guard<std::mutex> hold(makersLock);
  return makers;
}

ErrorChain SaveEXRFile(const char* fileName, QUtils::RawImageSettingsInterface* description,
                       QUtils::QuilonInfoInterface* renderInfo) {
  return saveRenderImage(FileKind::Exr, fileName, description, renderInfo);
}

ErrorChain SaveQLIMGFile(const char* fileName, QUtils::RawImageSettingsInterface* description,
                         QUtils::QuilonInfoInterface* renderInfo) {
  return saveRenderImage(FileKind::QLImg, fileName, description, renderInfo);
}

ErrorChain SaveImageFileByExtension(const char* fileName, QUtils::RawImageSettingsInterface* description, void*,
                                    bool insertFrame, int frame, int frameDigits,
                                    QUtils::QuilonInfoInterface* renderInfo) {
  int row = FindImageWriterFormat(fileName);
  if (row < 0) return QUtils::makeImageErrorCode(QUtils::ImgNotSupported);
  std::string name = fileName;
  // The frame is inserted before the format is chosen, so an overlong name is reported even for a
  // format that would be refused below.
  if (insertFrame && !QUtils::writer::frameFileName(fileName, frameDigits, frame, name))
    return QUtils::writer::nameTooLong("SaveImageFileByExtension");
  // Only rows whose first extension is qlimg or exr can be saved from a description; other known
  // formats end in the same ImgNotSupported as an unknown extension.
  const std::string format(kImageWriterFormats[row].extensions, std::strcspn(kImageWriterFormats[row].extensions, ";"));
  if (format == "qlimg") return SaveQLIMGFile(name.c_str(), description, renderInfo);
  if (format == "exr") return SaveEXRFile(name.c_str(), description, renderInfo);
  return QUtils::makeImageErrorCode(QUtils::ImgNotSupported);
}
