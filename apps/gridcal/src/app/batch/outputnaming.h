// Result names of the batch correction (source name, a suffix for what was done and a counter),
// the image writer set up from the batch settings, and the two ways of saving through it.
#pragma once

#include <functional>
#include <string>

#include "qutils/errorchain.h"

struct BatchSettings;
struct DistortSettings;
namespace QUtils {
class CriticalSection;
class ImageWriterInterface;
class PixelBufferInterface;
}  // namespace QUtils

// "_DistortionMap", "_UnDistorted" or "_Distorted".
const char* processedSuffix(const DistortSettings& settings);

// Asked about the output directory before a name is made: true to go on. The GUI offers to
// create a missing one; workers refuse it.
using OutputDirCheck = std::function<bool(const std::string& dir)>;
bool existingDirectoryOnly(const std::string& dir);

// A free name in the output directory made from the source (base, then base_000 to base_998):
// one that nothing in the folder has and that no other caller in the process holds, chosen under
// nameLock (may be null). The name is held until releaseProcessedFilename, so that two callers
// never get one name; nothing is created under it, the writer puts the complete image there.
// Codes 24 (directory refused), 25 (every name taken) and 26 (name not usable).
QUtils::ErrorChain generateProcessedFilename(const char* source, const char* outputDir, const DistortSettings& settings,
                                             std::string& fullName, bool useGivenExtension, const char* givenExtension,
                                             const OutputDirCheck& checkDir, QUtils::CriticalSection* nameLock);

// Gives back a name of generateProcessedFilename once the save it was for has ended, written or
// not.
void releaseProcessedFilename(const std::string& fullName);

// A new writer with the format settings of the batch; settings interfaces the writer lacks are
// skipped. The handle owns the writer.
void configureImageWriter(QUtils::ImageWriterInterface*& writer, const BatchSettings& settings);
void releaseImageWriter(QUtils::ImageWriterInterface*& writer);

// The first writer format whose whole extension text equals the text exactly, or -1.
int findWriterFormat(QUtils::ImageWriterInterface* writer, const char* text);

namespace ImageWriterWrapper {
// By writer format index (-1: by the name's extension); code 23 for an index the writer lacks.
QUtils::ErrorChain saveImage(QUtils::ImageWriterInterface* writer, const char* fileName, int formatIndex,
                             QUtils::PixelBufferInterface* image);
// By extension text; code 22 when no format has it.
QUtils::ErrorChain saveImage(QUtils::ImageWriterInterface* writer, const char* fileName, const char* extension,
                             QUtils::PixelBufferInterface* image);
}  // namespace ImageWriterWrapper
