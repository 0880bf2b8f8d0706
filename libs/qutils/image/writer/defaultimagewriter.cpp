/*
 * Answers interface requests by id, routes a write either to the render image savers or to the
 * channel saver, and passes settings on to ImageWriterSettings. The settings live in that store
 * and are reached through static calls, so writers share them instead of each holding its own.
 * Values meant for a render image must be set before write, because the saver reads the
 * description and the render info back through this same object. Frame digits, separator and
 * folder choices are used from the writer itself.
 */
#include "qutils/image/defaultimagewriter.h"

#include <cstring>
#include <new>
#include <string>

#include "core/platform/system.h"
#include "filenames.h"
#include "qutils/image/channelsaving.h"
#include "qutils/image/renderimagesaving.h"
#include "qutils/image/savers.h"
#include "qutils/imagestatus.h"

namespace QUtils {

using S = ImageWriterSettings;

namespace writerparts {
// A single class could hold only one setBitsPerChannel(int), so each format has its own small
// class whose pair forwards to that format's value in the store.
void ExrBits::setBitsPerChannel(int bits) { S::setExrBitsPerChannel(bits); }
int ExrBits::getBitsPerChannel() { return S::exrBitsPerChannel(); }
void PngBits::setBitsPerChannel(int bits) { S::setPngBitsPerChannel(bits); }
int PngBits::getBitsPerChannel() { return S::pngBitsPerChannel(); }
void TiffBits::setBitsPerChannel(int bits) { S::setTiffBitsPerChannel(bits); }
int TiffBits::getBitsPerChannel() { return S::tiffBitsPerChannel(); }
void SgiBits::setBitsPerChannel(int bits) { S::setSgiBitsPerChannel(bits); }
int SgiBits::getBitsPerChannel() { return S::sgiBitsPerChannel(); }
}  // namespace writerparts

namespace {

// The first name of a row's extension list, e.g. "jpg" of "jpg;jpeg".
std::string formatName(int row) {
  // strcspn stops at the first ';' or at the terminator, so a list with a single name comes back
  // whole. The row must be a valid index; write calls this only for rows of 0 or more.
  const char* list = kImageWriterFormats[row].extensions;
  return std::string(list, std::strcspn(list, ";"));
}

}  // namespace

PluginInterface* DefaultImageWriter::getInterface(int id) {
  // The cast decides which base part of the writer the returned pointer refers to, so each id must
  // be paired with exactly its own interface: a caller casts the result back to the type whose id
  // it asked for. Ids not listed here are left to PluginBase.
  switch (id) {
    case ImageWriterInterface::ID: return static_cast<ImageWriterInterface*>(this);
    case ExrSettingsInterface::ID: return static_cast<ExrSettingsInterface*>(this);
    case FileNameFormatInterface::ID: return static_cast<FileNameFormatInterface*>(this);
    case PngSettingsInterface::ID: return static_cast<PngSettingsInterface*>(this);
    case JpegSettingsInterface::ID: return static_cast<JpegSettingsInterface*>(this);
    case TiffSettingsInterface::ID: return static_cast<TiffSettingsInterface*>(this);
    case SgiSettingsInterface::ID: return static_cast<SgiSettingsInterface*>(this);
    case RawImageSettingsInterface::ID: return static_cast<RawImageSettingsInterface*>(this);
    case TgaSettingsInterface::ID: return static_cast<TgaSettingsInterface*>(this);
    case ColorCorrectionSettingsInterface::ID: return static_cast<ColorCorrectionSettingsInterface*>(this);
    case QuilonInfoInterface::ID: return static_cast<QuilonInfoInterface*>(this);
    default: return PluginBase::getInterface(id);
  }
}

ErrorChain DefaultImageWriter::write(const char* fileName, int formatIndex, PixelBufferInterface* image, int flags,
                                     int frame) {
  // The writer's own switch can only add the flag, and the environment is looked at afterwards, so
  // a value starting with '0' wins over both the switch and the caller. An unset variable or
  // another first character leaves the flags alone.
  if (writeColorCorrections) flags |= IMAGE_WRITE_COLOR_CORRECTIONS;
  const char* setting = platform::envGet("QUILON_WRITE_COLOR_CORRECTIONS");
  if (setting && setting[0] == '0') flags &= ~IMAGE_WRITE_COLOR_CORRECTIONS;

  const int row = FindImageWriterFormat(fileName);
  const std::string format = row >= 0 ? formatName(row) : std::string();
  // A qlimg name is always saved from the raw image description, an exr name only with the
  // multichannel flag. A plain exr, another format or an unknown extension (negative row, empty
  // format) is saved from the pixel buffer instead. image and formatIndex matter only on that
  // second path.
  const bool renderImage = format == "qlimg" || (format == "exr" && (flags & IMAGE_WRITE_MULTICHANNEL_EXR));
  if (renderImage) {
    std::string name = fileName;
    // Without the frame flag the name stays as given. A name that grows too long is reported under
    // the saver that would have run, so the error reads the same as one from the saver.
    if ((flags & IMAGE_WRITE_FRAME_NUMBER) && !writer::frameFileName(fileName, frameDigits, frame, name))
      return writer::nameTooLong(format == "qlimg" ? "SaveQLIMGFile" : "SaveEXRFile");
    QuilonInfoInterface* info = this;
    return format == "qlimg" ? SaveQLIMGFile(name.c_str(), this, info) : SaveEXRFile(name.c_str(), this, info);
  }
  // The frame number is not put into the name here: frame, digits and flags go on to the channel
  // saver, which builds a name per channel. The pixel aspect comes from the shared raw image
  // description on this path too.
  return SaveImageChannels(fileName, image, formatIndex, frame, frameSeparator, frameDigits, channelFolders, flags,
                           colorChannelFolder, getPixelAspect());
}

ErrorChain DefaultImageWriter::formatFileName(const char* fileName, int, int flags, int frame, char* out,
                                              int outSize) {
  std::string name = fileName ? fileName : "";
  // name is both pattern and result. That works because the result is formatted in a separate
  // buffer and assigned to the string only at the end, so the pattern stays valid while it is
  // read.
  if ((flags & IMAGE_WRITE_FRAME_NUMBER) && !writer::frameFileName(name.c_str(), frameDigits, frame, name))
    return writer::nameTooLong("formatFileName");
  // The caller's buffer gets the whole name or nothing: 10 characters need an outSize of at least
  // 11.
  if (!writer::copyWhole(name, out, outSize)) return writer::nameTooLong("formatFileName");
  return ErrorChain();
}

int DefaultImageWriter::getFormatCount() { return kImageWriterFormatCount; }

int DefaultImageWriter::getFormatInfo(int index, WriterFormatInfo* info) {
  ImageWriterInterface* self = this;
  // The count is asked through the interface, so an overriding count can narrow the list, while
  // the second bound keeps a larger one from indexing past the table. On 0 the info is left
  // untouched.
  if (index < 0 || index >= self->getFormatCount() || index >= kImageWriterFormatCount || !info) return 0;
  // As many bytes are copied as the destination field holds, so the table's fields must be at
  // least that large.
  std::memcpy(info->extensions, kImageWriterFormats[index].extensions, sizeof info->extensions);
  std::memcpy(info->description, kImageWriterFormats[index].description, sizeof info->description);
  return 1;
}

void DefaultImageWriter::setCompression(int value) { S::setExrCompression(value); }
void DefaultImageWriter::setExtraAttributes(const CharString& text) { S::setExrExtraAttributes(text); }
void DefaultImageWriter::setCameraAttributes(const ExrCameraAttributes& camera) { S::setExrCameraAttributes(camera); }
int DefaultImageWriter::getCompression() { return S::exrCompression(); }
CharString DefaultImageWriter::getExtraAttributes() { return S::exrExtraAttributes(); }
ExrCameraAttributes DefaultImageWriter::getCameraAttributes() { return S::exrCameraAttributes(); }

void DefaultImageWriter::setCompressionLevel(int level) { S::setPngCompressionLevel(level); }
int DefaultImageWriter::getCompressionLevel() { return S::pngCompressionLevel(); }
void DefaultImageWriter::setQuality(int quality) { S::setJpegQuality(quality); }
int DefaultImageWriter::getQuality() { return S::jpegQuality(); }
void DefaultImageWriter::setInterleaved(int on) { S::setTiffInterleaved(on); }
int DefaultImageWriter::getInterleaved() { return S::tiffInterleaved(); }
void DefaultImageWriter::setImageType(int type) { S::setTgaImageType(type); }

void DefaultImageWriter::setHeaderFlags(int flags) {
  // Each description setter changes one field in one update and leaves the others as they were. A
  // series of setters is therefore not a single change: a save running between two of them sees
  // the first but not the second.
  S::updateRawImage([&](RawImageDescription& d) { d.headerFlags = flags; });
}
void DefaultImageWriter::setWidth(int width) {
  S::updateRawImage([&](RawImageDescription& d) { d.width = width; });
}
void DefaultImageWriter::setHeight(int height) {
  S::updateRawImage([&](RawImageDescription& d) { d.height = height; });
}
void DefaultImageWriter::setPixelAspect(float aspect) {
  S::updateRawImage([&](RawImageDescription& d) { d.pixelAspect = aspect; });
}
void DefaultImageWriter::setRenderRegion(const RenderRegion& region) {
  S::updateRawImage([&](RawImageDescription& d) { d.renderRegion = region; });
}
void DefaultImageWriter::setTileWidth(int value) {
  S::updateRawImage([&](RawImageDescription& d) { d.tileWidth = value; });
}
void DefaultImageWriter::setTileHeight(int value) {
  S::updateRawImage([&](RawImageDescription& d) { d.tileHeight = value; });
}
void DefaultImageWriter::setTileExtra(int value) {
  S::updateRawImage([&](RawImageDescription& d) { d.tileExtra = value; });
}
void DefaultImageWriter::setChannels(const RegionChannelList* channels) {
  // Copy outside the lock; the store's list only swaps.
  RegionChannelList copy;
  // A null list empties the stored one, since the still empty copy is swapped in. The old list
  // ends up in copy and is freed on return, after the update is over.
  if (channels) copy = *channels;
  S::updateRawImage([&](RawImageDescription& d) { d.channels.swap(copy); });
}
void DefaultImageWriter::setCameraInfo(const CameraInfo& camera) {
  S::updateRawImage([&](RawImageDescription& d) { d.camera = camera; });
}
void DefaultImageWriter::setRegionData(QLRegionData* data) {
  // Only the pointer is stored, so the region data must outlive the saves that read it. Null is
  // allowed and makes a save leave out the region.
  S::updateRawImage([&](RawImageDescription& d) { d.regionData = data; });
}
void DefaultImageWriter::setSceneInfo(const SceneInfo& scene) {
  SceneInfo copy(scene);
  // The members are swapped one by one, so a member added to SceneInfo needs its own swap here or
  // its new value would be lost.
  S::updateRawImage([&](RawImageDescription& d) {
    std::swap(d.scene.value, copy.value);
    std::swap(d.scene.text, copy.text);
  });
}

int DefaultImageWriter::getHeaderFlags() {
  int value = 0;
  S::readRawImage([&](const RawImageDescription& d) { value = d.headerFlags; });
  return value;
}
int DefaultImageWriter::getWidth() {
  int value = 0;
  S::readRawImage([&](const RawImageDescription& d) { value = d.width; });
  return value;
}
int DefaultImageWriter::getHeight() {
  int value = 0;
  S::readRawImage([&](const RawImageDescription& d) { value = d.height; });
  return value;
}
float DefaultImageWriter::getPixelAspect() {
  float value = 1.0f;
  S::readRawImage([&](const RawImageDescription& d) { value = d.pixelAspect; });
  return value;
}
const RenderRegion* DefaultImageWriter::getRenderRegion() {
  // A pointer is returned, so the value is copied into a member that outlives the call. The next
  // call refills the same member, and a pointer obtained earlier then shows the new region; copy
  // the region to keep it. The getters for channels, camera and scene work the same way.
  S::readRawImage([&](const RawImageDescription& d) { renderRegionCopy = d.renderRegion; });
  return &renderRegionCopy;
}
int DefaultImageWriter::getTileWidth() {
  int value = 0;
  S::readRawImage([&](const RawImageDescription& d) { value = d.tileWidth; });
  return value;
}
int DefaultImageWriter::getTileHeight() {
  int value = 0;
  S::readRawImage([&](const RawImageDescription& d) { value = d.tileHeight; });
  return value;
}
int DefaultImageWriter::getTileExtra() {
  int value = 0;
  S::readRawImage([&](const RawImageDescription& d) { value = d.tileExtra; });
  return value;
}
const RegionChannelList* DefaultImageWriter::getChannels() {
  S::readRawImage([&](const RawImageDescription& d) { channelsCopy = d.channels; });
  return &channelsCopy;
}
const CameraInfo* DefaultImageWriter::getCameraInfo() {
  S::readRawImage([&](const RawImageDescription& d) { cameraCopy = d.camera; });
  return &cameraCopy;
}
QLRegionData* DefaultImageWriter::getRegionData() {
  QLRegionData* value = nullptr;
  S::readRawImage([&](const RawImageDescription& d) { value = d.regionData; });
  return value;
}
const SceneInfo* DefaultImageWriter::getSceneInfo() {
  S::readRawImage([&](const RawImageDescription& d) { sceneCopy = d.scene; });
  return &sceneCopy;
}

void DefaultImageWriter::setRenderInfo(const StringHashTable& table) { S::setRenderInfo(table); }

StringHashTable& DefaultImageWriter::getRenderInfo(StringHashTable& table) {
  // The returned reference is the caller's own table, not the store's, so reading it later needs
  // no further access to the store.
  S::getRenderInfo(table);
  return table;
}

}  // namespace QUtils

QUtils::ImageWriterInterface* NewImageWriter() {
  // A failed allocation gives null instead of an exception. The caller owns the writer and returns
  // it through DeleteImageWriter.
  auto* writer = new (std::nothrow) QUtils::DefaultImageWriter();
  return writer ? static_cast<QUtils::ImageWriterInterface*>(writer) : nullptr;
}

void DeleteImageWriter(QUtils::ImageWriterInterface* writer) {
  // The interface's carrier is the writer itself.
  if (writer) delete static_cast<QUtils::DefaultImageWriter*>(writer);
}
