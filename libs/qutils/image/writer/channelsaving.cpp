/*
 * Saves the channels of a pixel buffer to separate files whose names come from a base name, the
 * channel and, on request, a frame number. SaveImageChannels filters the channels, builds each
 * name with the helper that also serves MakeChannelFileName, makes the channel's folder and passes
 * the image to a writer from the format table. A failed channel adds its records to the shared
 * result and the loop goes on. The two single-channel functions take the file name as given and go
 * straight to the writer.
 */
#include "qutils/image/channelsaving.h"

#include <cmath>
#include <string>
#include <vector>

#include "filenames.h"
#include "qutils/fileops.h"
#include "qutils/image/savers.h"
#include "qutils/imagestatus.h"

using QUtils::ErrorChain;
using QUtils::PixelBufferInterface;

namespace {

bool isColourChannel(int id) { return id == 1 || id == 126; }
bool isAlphaChannel(int id) { return id == 2 || id == 125; }

// The channel's name as a folder: separators and control characters become '_'; "." and ".."
// would leave the output folder and are refused.
bool channelFolderName(const char* raw, std::string& folder) {
  folder.clear();
  for (const char* p = raw ? raw : ""; *p; ++p) {
    // Taken as unsigned, since bytes from 0x80 up, as in UTF-8 names, would be negative where char
    // is signed and pass for control characters.
    unsigned char c = static_cast<unsigned char>(*p);
    folder += (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) ? '_' : char(c);
  }
  return folder != "." && folder != "..";
}

// folder is set whenever a channel folder was asked for and its name accepted, even if the path
// has no directory part and so got no folder.
struct ChannelName {
  std::string path;
  bool folder = false;
};

// With separator '_' and channel "diffuse.R", "out/img.exr" becomes "out/img_diffuse_R.exr", or
// "out/diffuse.R/img_diffuse_R.exr" with channel folders. The suffix keeps ASCII letters and
// digits alone, while the folder also keeps dots and other printable characters.
ErrorChain buildChannelFileName(const char* fileName, const ChannelInfo& channel, char separator, bool insertFrame,
                                int frame, int frameDigits, bool channelFolders, bool colorChannelFolder,
                                ChannelName& out) {
  static const char* const kFunction = "MakeChannelFileName";
  const char* name = fileName ? fileName : "";
  out = ChannelName();
  const bool colour = isColourChannel(channel.id);
  // Colour keeps the plain name unless both folder switches are on; the frame number is still
  // added below.
  if (colour && !(channelFolders && colorChannelFolder)) {
    out.path = name;
  } else {
    std::string suffix(1, separator);
    const char* raw = colour ? "rgba" : (channel.name ? channel.name : "");
    for (const char* p = raw; *p; ++p) {
      char c = *p;
      bool plain = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
      suffix += plain ? c : '_';
    }
    if (!QUtils::writer::insertBeforeExtension(name, suffix.c_str(), out.path))
      return QUtils::writer::nameTooLong(kFunction);
    if (channelFolders) {
      std::string folder;
      if (!channelFolderName(raw, folder))
        return QUtils::makeImageError(kFunction, QUtils::ImgCannotOpenFile, "Invalid channel folder name \"%s\"",
                                      raw);
      size_t start = QUtils::writer::filePartStart(out.path);
      if (start > 0) out.path = out.path.substr(0, start) + folder + "/" + out.path.substr(start);
      out.folder = true;
    }
  }
  // Comes last, so the number is applied to the name that already has its suffix and folder.
  if (insertFrame) {
    std::string framed;
    if (!QUtils::writer::frameFileName(out.path.c_str(), frameDigits, frame, framed))
      return QUtils::writer::nameTooLong(kFunction);
    out.path = framed;
  }
  return ErrorChain();
}

// Puts the failed channel's records, then a code-7 record, in front of the result.
void addChannelFailure(ErrorChain& result, const ErrorChain& channelError) {
  // Each addError puts its record in front, so the records are added from last to first to keep
  // their order. Channel records A, B and a result R give B R, then A B R, and at last the code-7
  // record before A.
  std::vector<const QUtils::ErrorRecord*> records;
  for (const QUtils::ErrorRecord* r = channelError.getRecord(); r; r = r->next) records.push_back(r);
  for (size_t i = records.size(); i-- > 0;)
    result.addError(records[i]->functionName, records[i]->code, "%s", records[i]->message);
  result.addError(nullptr, QUtils::ImgWriteError, "%s", QUtils::getImageErrorText(QUtils::ImgWriteError));
}

float usableAspect(float aspect) {
  // NaN, infinities, zero, negative and extreme values all fall back to square pixels.
  return std::isfinite(aspect) && aspect >= 1e-6f && aspect <= 1e6f ? aspect : 1.0f;
}

ErrorChain saveOneChannel(const char* fileName, PixelBufferInterface* image, int channel, int alphaChannel,
                          int formatIndex, int flags, float pixelAspect) {
  // -1 chooses the format by file name. Other negative values, an index past the table, a name
  // with no format and a format without a pixel buffer writer all end as not supported.
  int row = formatIndex == -1 ? FindImageWriterFormat(fileName) : formatIndex;
  if (row < 0 || row >= kImageWriterFormatCount || !kImageWriterFormats[row].savePixelBuffer)
    return QUtils::makeImageErrorCode(QUtils::ImgNotSupported);
  return kImageWriterFormats[row].savePixelBuffer(fileName, image, channel, alphaChannel, flags, pixelAspect);
}

}  // namespace

// False means either a failure or a name without a channel folder, so a caller has to look at
// error to tell them apart. After a failed build the destination is not written.
bool MakeChannelFileName(const char* fileName, const ChannelInfo& channel, char separator, bool insertFrame,
                         int frame, int frameDigits, char* destination, int size, bool channelFolders,
                         bool colorChannelFolder, ErrorChain* error) {
  ChannelName name;
  ErrorChain result = buildChannelFileName(fileName, channel, separator, insertFrame, frame, frameDigits,
                                           channelFolders, colorChannelFolder, name);
  if (!result.isError() && !QUtils::writer::copyWhole(name.path, destination, size))
    result = QUtils::writer::nameTooLong("MakeChannelFileName");
  if (error) *error = result;
  return !result.isError() && name.folder;
}

ErrorChain SaveChannelImageFile(const char* fileName, PixelBufferInterface* image, int channel, int alphaChannel,
                                int formatIndex, int flags, float pixelAspect) {
  return saveOneChannel(fileName, image, channel, alphaChannel, formatIndex, flags, pixelAspect);
}

ErrorChain SaveImageFile(const char* fileName, PixelBufferInterface* image, int channel, int alphaChannel,
                         int formatIndex) {
  return saveOneChannel(fileName, image, channel, alphaChannel, formatIndex, 0, 1.0f);
}

ErrorChain SaveImageChannels(const char* fileName, PixelBufferInterface* image, int formatIndex, int frame,
                             char separator, int frameDigits, bool channelFolders, int flags,
                             bool colorChannelFolder, float pixelAspect) {
  if (!image) return QUtils::makeImageErrorCode(QUtils::ImgInternalError);
  const float aspect = usableAspect(pixelAspect);
  const int count = image->getChannelCount();
  // The first alpha channel found goes along with each channel saved. It stays -1 when flag 0x8 is
  // set or the image has none.
  int alpha = -1;
  if (!(flags & 0x8)) {
    for (int j = 0; j < count && alpha < 0; ++j) {
      ChannelInfo info{};
      if (image->getChannelInfo(j, info) && isAlphaChannel(info.id)) alpha = j;
    }
  }
  QUtils::PixelBufferInterface3* flagsSource = nullptr;
  // Without a plugin or this interface flagsSource stays null, and no channel is skipped for its
  // own flags.
  if (PluginBase* carrier = image->getPlugin())
    flagsSource = static_cast<QUtils::PixelBufferInterface3*>(carrier->getInterface(QUtils::PixelBufferInterface3::ID));

  ErrorChain result;
  for (int j = 0; j < count; ++j) {
    ChannelInfo info{};
    if (!image->getChannelInfo(j, info)) continue;
    // Any one of the three bits in the mask is enough to skip the channel.
    if (flagsSource && (flagsSource->getChannelFlags(j) & 0x222)) continue;
    if ((flags & 0x2) && isAlphaChannel(info.id)) continue;
    if ((flags & 0x20) && info.id == 126) continue;

    ChannelName name;
    ErrorChain channelError = buildChannelFileName(fileName, info, separator, (flags & 0x4) != 0, frame, frameDigits,
                                                   channelFolders, colorChannelFolder, name);
    if (!channelError.isError()) {
      size_t start = QUtils::writer::filePartStart(name.path);
      // A folder that cannot be made shows as the save's own failure.
      if (name.folder && start > 0) QUtils::uniMakeDir2(name.path.substr(0, start).c_str());
      channelError = saveOneChannel(name.path.c_str(), image, j, alpha, formatIndex, flags, aspect);
    }
    // One failure does not stop the others; the records of the latest failed channel stand first
    // in the result.
    if (channelError.getErrorCode(0) != 0) addChannelFailure(result, channelError);
  }
  return result;
}
