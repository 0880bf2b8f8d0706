// The image writer's interfaces: the writer itself and its ten settings groups, each found on the
// writer by its id. Values of the format settings are process-wide; the file-name format and the
// colour-correction switch belong to one writer.
#pragma once

#include "qutils/charstring.h"
#include "qutils/errorchain.h"
#include "qutils/image/writersettings.h"
#include "qutils/interfaces/pixelbuffer.h"
#include "qutils/plugin.h"
#include "renderimage/RIFileBase.h"

namespace QUtils {

class StringHashTable;

// One row of the writer format table as getFormatInfo hands it out.
struct WriterFormatInfo {
  char extensions[64];    // ';'-separated, lower case, without dots; the first is the format's name
  char description[128];  // for a file dialog's type list
};

// Write flags.
enum ImageWriteFlags : int {
  IMAGE_WRITE_NO_ALPHA_CHANNELS = 0x2,  // per channel: leave out the channels with id 2 or 125
  IMAGE_WRITE_FRAME_NUMBER = 0x4,       // put the frame number into the file names
  IMAGE_WRITE_WITHOUT_ALPHA = 0x8,      // per channel: save the colour without alpha
  IMAGE_WRITE_NO_COLOR_CHANNEL = 0x20,  // per channel: leave out the channel with id 126
  IMAGE_WRITE_UINT_CHANNELS = 0x40,     // OpenEXR: integer channels as UINT
  IMAGE_WRITE_MULTICHANNEL_EXR = 0x100, // an .exr name is one multi-channel render image
  IMAGE_WRITE_COLOR_CORRECTIONS = 0x200,
};

class ImageWriterInterface : public PluginInterface {
 public:
  static constexpr int ID = 2005120902;
  static constexpr const char* NAME = "EXT_IMAGE_WRITER_INTERFACE";
  int getInterfaceID() override { return ID; }
  const char* getInterfaceName() override { return NAME; }

  // Saves the image: a .qlimg name (or .exr with flag 0x100) as one render image from the raw image
  // settings, any other name channel by channel. formatIndex -1 chooses by extension.
  virtual ErrorChain write(const char* fileName, int formatIndex, PixelBufferInterface* image, int flags,
                           int frame) = 0;
  // The name write would give a render image file; code 1 "File name too long" (out untouched)
  // when it does not fit in outSize bytes.
  virtual ErrorChain formatFileName(const char* fileName, int formatIndex, int flags, int frame, char* out,
                                    int outSize) = 0;
  virtual int getFormatCount() = 0;
  // 1 and the row, or 0 (nothing copied) for an index out of range.
  virtual int getFormatInfo(int index, WriterFormatInfo* info) = 0;
};

class ExrSettingsInterface : public PluginInterface {
 public:
  static constexpr int ID = 2007020801;
  static constexpr const char* NAME = "EXT_EXRSETTINGS";
  int getInterfaceID() override { return ID; }
  const char* getInterfaceName() override { return NAME; }

  // 0 ZIP; 1 to 10 the OpenEXR compression v - 1; anything else ZIP.
  virtual void setCompression(int value) = 0;
  // 32 float channels, anything else half.
  virtual void setBitsPerChannel(int bits) = 0;
  virtual void setExtraAttributes(const CharString& text) = 0;
  virtual void setCameraAttributes(const ExrCameraAttributes& camera) = 0;
  // The values as set.
  virtual int getCompression() = 0;
  virtual int getBitsPerChannel() = 0;
  virtual CharString getExtraAttributes() = 0;
  virtual ExrCameraAttributes getCameraAttributes() = 0;

  void setBits(int bits) { setBitsPerChannel(bits); }
  int getBits() { return getBitsPerChannel(); }
  void setCameraInfo(const ExrCameraAttributes& camera) { setCameraAttributes(camera); }
  void getCameraInfo(ExrCameraAttributes& camera) { camera = getCameraAttributes(); }
};

class FileNameFormatInterface : public PluginInterface {
 public:
  static constexpr int ID = 2007101701;
  static constexpr const char* NAME = "EXT_IMAGE_WRITER_FILENAME_FORMAT";
  int getInterfaceID() override { return ID; }
  const char* getInterfaceName() override { return NAME; }

  // Put before a channel's suffix in per-channel names.
  virtual void setFrameSeparator(char separator) = 0;
  virtual void setFrameDigits(int digits) = 0;
  // Per-channel files go into a sub-folder named after the channel.
  virtual void setChannelFolders(bool on) = 0;
  // With channel folders, the colour channel also gets the suffix and folder "rgba".
  virtual void setColorChannelFolder(bool on) = 0;

  void setColourFolder(bool on) { setColorChannelFolder(on); }
};

class PngSettingsInterface : public PluginInterface {
 public:
  static constexpr int ID = 2007111501;
  static constexpr const char* NAME = "EXT_PNGSETTINGS";
  int getInterfaceID() override { return ID; }
  const char* getInterfaceName() override { return NAME; }

  virtual void setCompressionLevel(int level) = 0;
  virtual void setBitsPerChannel(int bits) = 0;
  virtual int getCompressionLevel() = 0;
  virtual int getBitsPerChannel() = 0;

  void setBitsPerSample(int bits) { setBitsPerChannel(bits); }
  int getBitsPerSample() { return getBitsPerChannel(); }
};

class JpegSettingsInterface : public PluginInterface {
 public:
  static constexpr int ID = 2007111505;
  static constexpr const char* NAME = "EXT_JPEGSETTINGS";
  int getInterfaceID() override { return ID; }
  const char* getInterfaceName() override { return NAME; }

  virtual void setQuality(int quality) = 0;
  virtual int getQuality() = 0;
};

class TiffSettingsInterface : public PluginInterface {
 public:
  static constexpr int ID = 2008012306;
  static constexpr const char* NAME = "EXT_TIFFSETTINGS";
  int getInterfaceID() override { return ID; }
  const char* getInterfaceName() override { return NAME; }

  // 8, 16 or 32 (float); anything else writes 8.
  virtual void setBitsPerChannel(int bits) = 0;
  virtual int getBitsPerChannel() = 0;
  // Non-zero: samples of a pixel together; 0: one channel after another.
  virtual void setInterleaved(int on) = 0;
  virtual int getInterleaved() = 0;

  void setBitsPerSample(int bits) { setBitsPerChannel(bits); }
  int getBitsPerSample() { return getBitsPerChannel(); }
};

class SgiSettingsInterface : public PluginInterface {
 public:
  static constexpr int ID = 2010050702;
  static constexpr const char* NAME = "EXT_SGISETTINGS";
  int getInterfaceID() override { return ID; }
  const char* getInterfaceName() override { return NAME; }

  // 16 writes two bytes per channel, anything else one.
  virtual void setBitsPerChannel(int bits) = 0;
  virtual int getBitsPerChannel() = 0;

  void setBitsPerSample(int bits) { setBitsPerChannel(bits); }
  int getBitsPerSample() { return getBitsPerChannel(); }
};

// The description of a multi-channel render image. Records come back as pointers to the writer's
// copy of the process-wide value, valid until the next call on the same writer.
class RawImageSettingsInterface : public PluginInterface {
 public:
  static constexpr int ID = 2010081801;
  static constexpr const char* NAME = "EXT_RAW_IMAGE_SETTINGS";
  int getInterfaceID() override { return ID; }
  const char* getInterfaceName() override { return NAME; }

  virtual void setHeaderFlags(int flags) = 0;
  virtual void setWidth(int width) = 0;
  virtual void setHeight(int height) = 0;
  virtual void setPixelAspect(float aspect) = 0;
  virtual void setRenderRegion(const RenderRegion& region) = 0;
  virtual void setTileWidth(int value) = 0;
  virtual void setTileHeight(int value) = 0;
  virtual void setTileExtra(int value) = 0;
  // Copies the list of references; null empties it.
  virtual void setChannels(const RegionChannelList* channels) = 0;
  virtual void setCameraInfo(const CameraInfo& camera) = 0;
  // Kept, not owned; null: no channel data.
  virtual void setRegionData(QLRegionData* data) = 0;
  virtual int getHeaderFlags() = 0;
  virtual int getWidth() = 0;
  virtual int getHeight() = 0;
  virtual float getPixelAspect() = 0;
  virtual const RenderRegion* getRenderRegion() = 0;
  virtual int getTileWidth() = 0;
  virtual int getTileHeight() = 0;
  virtual int getTileExtra() = 0;
  virtual const RegionChannelList* getChannels() = 0;
  virtual const CameraInfo* getCameraInfo() = 0;
  virtual QLRegionData* getRegionData() = 0;
  // Keeps the value and a copy of the text (null stays null).
  virtual void setSceneInfo(const SceneInfo& scene) = 0;
  virtual const SceneInfo* getSceneInfo() = 0;

  void setTileInfo1(int value) { setTileWidth(value); }
  void setTileInfo2(int value) { setTileHeight(value); }
  void setTileInfo3(int value) { setTileExtra(value); }
  int getTileInfo1() { return getTileWidth(); }
  int getTileInfo2() { return getTileHeight(); }
  int getTileInfo3() { return getTileExtra(); }
};

class TgaSettingsInterface : public PluginInterface {
 public:
  static constexpr int ID = 2010110901;
  static constexpr const char* NAME = "EXT_TGASETTINGS";
  int getInterfaceID() override { return ID; }
  const char* getInterfaceName() override { return NAME; }

  // 2 uncompressed, 10 run-length encoded.
  virtual void setImageType(int type) = 0;
};

class ColorCorrectionSettingsInterface : public PluginInterface {
 public:
  static constexpr int ID = 2014100901;
  static constexpr const char* NAME = "EXT_COLOR_CORRECTION_SETTINGS";
  int getInterfaceID() override { return ID; }
  const char* getInterfaceName() override { return NAME; }

  // Non-zero makes write add flag 0x200.
  virtual void setWriteColorCorrections(int on) = 0;
};

// The render information: a process-wide table of names and texts.
class QuilonInfoInterface : public PluginInterface {
 public:
  static constexpr int ID = 2015111116;
  static constexpr const char* NAME = "EXT_QUILON_INFO";
  int getInterfaceID() override { return ID; }
  const char* getInterfaceName() override { return NAME; }

  // Replaces the table by a copy of the given one.
  virtual void setRenderInfo(const StringHashTable& table) = 0;
  // Fills the caller's table with a copy and returns it.
  virtual StringHashTable& getRenderInfo(StringHashTable& table) = 0;

  void setInfo(const StringHashTable& table) { setRenderInfo(table); }
  void getInfo(StringHashTable& table) { getRenderInfo(table); }
};

}  // namespace QUtils
