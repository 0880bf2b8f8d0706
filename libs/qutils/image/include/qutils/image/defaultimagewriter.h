// The image writer: a plugin object carrying the writer interface and the ten settings interfaces.
// Made by NewImageWriter, destroyed by DeleteImageWriter.
#pragma once

#include "qutils/image/writerinterfaces.h"

namespace QUtils {

namespace writerparts {
// The four bit-depth settings share one operation name; each gets its own implementation here.
class ExrBits : public ExrSettingsInterface {
 public:
  void setBitsPerChannel(int bits) override;
  int getBitsPerChannel() override;
};
// An override written once in the final class would replace the operation in all the bit-depth
// interfaces together. These intermediate classes keep them apart, so a PNG depth can be handled
// differently from an EXR one.
class PngBits : public PngSettingsInterface {
 public:
  void setBitsPerChannel(int bits) override;
  int getBitsPerChannel() override;
};
class TiffBits : public TiffSettingsInterface {
 public:
  void setBitsPerChannel(int bits) override;
  int getBitsPerChannel() override;
};
class SgiBits : public SgiSettingsInterface {
 public:
  // Several bases of the writer declare this name, so an unqualified call on a DefaultImageWriter
  // is ambiguous; call it through the wanted settings interface.
  void setBitsPerChannel(int bits) override;
  int getBitsPerChannel() override;
};
}  // namespace writerparts

// One object serves every interface, so a setting made through one of them is there when write()
// is called through another. Each base sits in the same object at its own place: convert between
// them with getInterface, getPlugin or a proper cast, not by reinterpreting the address. Do not
// declare setBitsPerChannel here, as it would override all the bit-depth variants at once.
class DefaultImageWriter : public PluginBase,
                           public ImageWriterInterface,
                           public writerparts::ExrBits,
                           public FileNameFormatInterface,
                           public writerparts::PngBits,
                           public JpegSettingsInterface,
                           public writerparts::TiffBits,
                           public writerparts::SgiBits,
                           public RawImageSettingsInterface,
                           public TgaSettingsInterface,
                           public ColorCorrectionSettingsInterface,
                           public QuilonInfoInterface {
 public:
  // Sets nothing itself: starting values come from the member initialisers below, so a new plain
  // field needs one of its own.
  DefaultImageWriter() = default;
  ~DefaultImageWriter() override = default;

  // The eleven interfaces by id; anything else goes to the (empty) interface list.
  PluginInterface* getInterface(int id) override;
  // Leads from an interface back to the whole plugin object; it hands out the object itself, so
  // the pointer is valid only while the writer exists.
  PluginBase* getPlugin() override { return this; }

  // ImageWriterInterface
  ErrorChain write(const char* fileName, int formatIndex, PixelBufferInterface* image, int flags,
                   int frame) override;
  ErrorChain formatFileName(const char* fileName, int formatIndex, int flags, int frame, char* out,
                            int outSize) override;
  int getFormatCount() override;
  int getFormatInfo(int index, WriterFormatInfo* info) override;

  // ExrSettingsInterface
  void setCompression(int value) override;
  void setExtraAttributes(const CharString& text) override;
  void setCameraAttributes(const ExrCameraAttributes& camera) override;
  int getCompression() override;
  CharString getExtraAttributes() override;
  ExrCameraAttributes getCameraAttributes() override;

  // FileNameFormatInterface
  void setFrameSeparator(char separator) override { frameSeparator = separator; }
  // Stored as given: zero and negative counts reach frameDigits unchanged.
  void setFrameDigits(int digits) override { frameDigits = digits; }
  void setChannelFolders(bool on) override { channelFolders = on; }
  void setColorChannelFolder(bool on) override { colorChannelFolder = on; }

  // PngSettingsInterface
  void setCompressionLevel(int level) override;
  int getCompressionLevel() override;

  // JpegSettingsInterface
  void setQuality(int quality) override;
  int getQuality() override;

  // TiffSettingsInterface
  void setInterleaved(int on) override;
  int getInterleaved() override;

  // RawImageSettingsInterface
  void setHeaderFlags(int flags) override;
  void setWidth(int width) override;
  void setHeight(int height) override;
  void setPixelAspect(float aspect) override;
  void setRenderRegion(const RenderRegion& region) override;
  void setTileWidth(int value) override;
  void setTileHeight(int value) override;
  void setTileExtra(int value) override;
  // Taken by pointer, unlike the region, camera and scene records, so an implementation has to
  // consider null as well.
  void setChannels(const RegionChannelList* channels) override;
  void setCameraInfo(const CameraInfo& camera) override;
  // The class declares no copy member for this record, unlike the region, channels, camera and
  // scene.
  void setRegionData(QLRegionData* data) override;
  int getHeaderFlags() override;
  int getWidth() override;
  int getHeight() override;
  float getPixelAspect() override;
  // A pointer into this writer's own copy must not be used after DeleteImageWriter, and a later
  // setRenderRegion can change what it shows.
  const RenderRegion* getRenderRegion() override;
  int getTileWidth() override;
  int getTileHeight() override;
  int getTileExtra() override;
  const RegionChannelList* getChannels() override;
  const CameraInfo* getCameraInfo() override;
  QLRegionData* getRegionData() override;
  void setSceneInfo(const SceneInfo& scene) override;
  const SceneInfo* getSceneInfo() override;

  // TgaSettingsInterface
  void setImageType(int type) override;

  // ColorCorrectionSettingsInterface
  void setWriteColorCorrections(int on) override { writeColorCorrections = on; }

  // QuilonInfoInterface
  void setRenderInfo(const StringHashTable& table) override;
  StringHashTable& getRenderInfo(StringHashTable& table) override;

  // These settings are public and this class declares no getters for them, so code holding the
  // writer reads the members directly. The values here apply until a setter is called.
  char frameSeparator = '.';
  int frameDigits = 4;
  bool channelFolders = false;
  bool colorChannelFolder = false;
  // An int rather than a bool, on by default; the setter keeps whatever number it is given.
  int writeColorCorrections = 1;

 private:
  // This writer's copies of the records it hands out by pointer.
  RenderRegion renderRegionCopy = {};
  // Has no initialiser, like sceneCopy, and so relies on its type's default constructor; the = {}
  // on the other two copies keeps plain members from starting indeterminate.
  RegionChannelList channelsCopy;
  CameraInfo cameraCopy = {};
  SceneInfo sceneCopy;
};

}  // namespace QUtils

// A new writer's writer interface; null when no memory.
QUtils::ImageWriterInterface* NewImageWriter();
// Destroys the writer that carries the interface; null does nothing.
void DeleteImageWriter(QUtils::ImageWriterInterface* writer);
