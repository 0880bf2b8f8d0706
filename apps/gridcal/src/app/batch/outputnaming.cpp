/*
 * Chooses the name a processed photo is saved under and drives the image writer that saves it. A
 * successful naming call leaves the name held for the whole process, so the caller writes the
 * image and then releases the name. A writer is created and set up from the batch settings, used
 * for saving by format index or extension text, and released at the end.
 */
#include "app/batch/outputnaming.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

#include "app/batch/batchsettings.h"
#include "lensengine/imagedistorter.h"
#include "lensengine/lenserrors.h"
#include "qutils/criticalsection.h"
#include "qutils/fileops.h"
#include "qutils/filequery.h"
#include "qutils/image/defaultimagewriter.h"
#include "qutils/image/writerinterfaces.h"

// The map suffix wins over the direction, which matters only for corrected photos.
const char* processedSuffix(const DistortSettings& settings) {
  if (settings.distortionMap) return "_DistortionMap";
  return settings.direction ? "_UnDistorted" : "_Distorted";
}

bool existingDirectoryOnly(const std::string& dir) { return QUtils::isDirectory(dir.c_str()); }

namespace {

constexpr const char* kNaming = "generateProcessedFilename";
constexpr const char* kSaving = "ImageWriterWrapper::saveImage";

// Names handed out whose images are not written yet, for the whole process: an image appears
// under its name only once it is complete, so until then the folder cannot tell two callers
// apart. The lock guards the set.
QUtils::CriticalSection heldLock;
std::set<std::string> heldNames;

// Holds the name when nothing has it and no other caller holds it: 1 held, 0 taken, -1 it
// cannot be asked (errno).
int holdIfFree(const std::string& path) {
  // The lock spans the set lookup, the question to the file system and the insertion; otherwise
  // two threads could both find the same name free.
  QUtils::CriticalSectionLock hold(&heldLock);
  if (heldNames.count(path)) return 0;
  const int used = QUtils::nameInUse(path.c_str());
  if (used != 0) return used > 0 ? 0 : -1;
  heldNames.insert(path);
  return 1;
}

}  // namespace

// Needs the exact text that generateProcessedFilename() returned. A name not held is ignored; one
// never released stays taken until the program ends.
void releaseProcessedFilename(const std::string& fullName) {
  QUtils::CriticalSectionLock hold(&heldLock);
  heldNames.erase(fullName);
}

// On success fullName is held and the caller must release it; on failure fullName is unchanged and
// nothing is held.
QUtils::ErrorChain generateProcessedFilename(const char* source, const char* outputDir, const DistortSettings& settings,
                                             std::string& fullName, bool useGivenExtension, const char* givenExtension,
                                             const OutputDirCheck& checkDir, QUtils::CriticalSection* nameLock) {
  QUtils::ErrorChain error;
  const std::string dir = outputDir ? outputDir : "";
  if (!(checkDir ? checkDir(dir) : existingDirectoryOnly(dir)))
    return makeErrorFromCode(error, kNaming, LENS_CANNOT_CREATE_FOLDER, dir.c_str());

  const std::string path = source ? source : "";
  const size_t slash = path.rfind('/');
  std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1);
  std::string extension;
  // Searched in the file name alone, so a dot in a folder does not count. "a.b.jpg" splits into
  // "a.b" and "jpg".
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos) {
    extension = name.substr(dot + 1);
    name.resize(dot);
  }
  // A null or empty given extension means none, and target() then leaves out the dot too.
  if (useGivenExtension) extension = givenExtension ? givenExtension : "";
  const std::string base = name + processedSuffix(settings);

  std::string folder = dir;
  if (!folder.empty() && folder.back() != '/') folder += '/';
  auto target = [&](const std::string& n) { return folder + n + (extension.empty() ? "" : "." + extension); };

  if (nameLock) nameLock->enter();
  std::string candidate = base;
  int made = 0;
  // The plain name is tried first, then _000, _001 and so on: if IMG_UnDistorted.jpg is taken,
  // IMG_UnDistorted_000.jpg is next. The pass with counter 999 tries _998 and is the last, which
  // makes 1000 tries. An error (-1) also ends the loop, since another number would not help.
  for (int counter = 0;; ++counter) {
    made = holdIfFree(target(candidate));
    if (made != 0 || counter >= 999) break;
    char numbered[16];
    std::snprintf(numbered, sizeof numbered, "_%03i", counter);
    candidate = base + numbered;
  }
  // Saved at once, because leaving the lock or building the error may change errno.
  const int savedErrno = errno;
  if (nameLock) nameLock->leave();

  if (made == 0) return makeErrorFromCode(error, kNaming, LENS_TARGET_EXISTS, candidate.c_str());
  if (made < 0) {
    error = QUtils::makeError(kNaming, savedErrno, "%s", QUtils::getCrtErrorText(savedErrno).ptr());
    // A second chain serves only to format the message for this code, which is then added on top
    // of the system error so that both reach the caller.
    QUtils::ErrorChain named;
    makeErrorFromCode(named, kNaming, LENS_INVALID_FILENAME, candidate.c_str());
    error.addError(kNaming, LENS_INVALID_FILENAME, "%s", named.getRecord()->message);
    return error;
  }
  fullName = target(candidate);
  return error;
}

// Sets the caller's pointer to null, so a repeated call does nothing.
void releaseImageWriter(QUtils::ImageWriterInterface*& writer) {
  if (writer) DeleteImageWriter(writer);
  writer = nullptr;
}

namespace {

template <class I>
I* settingsInterface(QUtils::ImageWriterInterface* writer) {
  // The cast is right only because the interface is asked for by the ID of the same type I.
  return static_cast<I*>(writer->getPlugin()->getInterface(I::ID));
}

}  // namespace

// Any writer already in the pointer is deleted first, so it must be null or a live writer on
// entry. It is null afterwards when no writer could be made. Settings whose interface the writer
// does not offer are skipped.
void configureImageWriter(QUtils::ImageWriterInterface*& writer, const BatchSettings& settings) {
  releaseImageWriter(writer);
  writer = NewImageWriter();
  if (!writer) return;
  if (auto* exr = settingsInterface<QUtils::ExrSettingsInterface>(writer)) {
    exr->setCompression(settings.exrCompression);
    exr->setBitsPerChannel(settings.exrBits);
  }
  if (auto* png = settingsInterface<QUtils::PngSettingsInterface>(writer)) {
    png->setCompressionLevel(settings.pngCompression);
    png->setBitsPerChannel(settings.pngBits);
  }
  if (auto* jpeg = settingsInterface<QUtils::JpegSettingsInterface>(writer)) jpeg->setQuality(settings.jpegQuality);
  if (auto* tiff = settingsInterface<QUtils::TiffSettingsInterface>(writer)) tiff->setBitsPerChannel(settings.tiffBits);
}

// Compares the whole extension text, case included: a format listed as "jpg;jpeg" is not found by
// "jpg".
int findWriterFormat(QUtils::ImageWriterInterface* writer, const char* text) {
  if (!writer || !text) return -1;
  const int n = writer->getFormatCount();
  for (int i = 0; i < n; ++i) {
    QUtils::WriterFormatInfo info{};
    if (writer->getFormatInfo(i, &info) && std::strcmp(info.extensions, text) == 0) return i;
  }
  return -1;
}

namespace ImageWriterWrapper {

QUtils::ErrorChain saveImage(QUtils::ImageWriterInterface* writer, const char* fileName, int formatIndex,
                             QUtils::PixelBufferInterface* image) {
  QUtils::ErrorChain error;
  // Index -1 skips the check and goes to the writer as it is; other indexes must be known to the
  // writer.
  if (formatIndex != -1) {
    QUtils::WriterFormatInfo info{};
    if (!writer->getFormatInfo(formatIndex, &info))
      return makeErrorFromCode(error, kSaving, LENS_BAD_FORMAT_INDEX, formatIndex);
  }
  return writer->write(fileName, formatIndex, image, QUtils::IMAGE_WRITE_NO_ALPHA_CHANNELS, 0);
}

QUtils::ErrorChain saveImage(QUtils::ImageWriterInterface* writer, const char* fileName, const char* extension,
                             QUtils::PixelBufferInterface* image) {
  QUtils::ErrorChain error;
  const int index = findWriterFormat(writer, extension);
  // Stops here because -1 would otherwise reach write(), which the overload above lets through on
  // purpose.
  if (index == -1) return makeErrorFromCode(error, kSaving, LENS_NOT_WRITABLE_FORMAT, extension ? extension : "");
  return writer->write(fileName, index, image, QUtils::IMAGE_WRITE_NO_ALPHA_CHANNELS, 0);
}

}  // namespace ImageWriterWrapper
