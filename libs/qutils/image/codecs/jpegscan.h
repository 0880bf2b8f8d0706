// The JPEG loader's checks on a datastream's first scan and its reading of the library's
// warnings, for JPEG data inside other containers (the strips and tiles of a TIFF file).
#pragma once

#include <cstddef>
#include <cstdint>

namespace QUtils::codec {

// Room for the library's text of a cut (its longest message).
constexpr size_t kJPEGCutTextBytes = 200;

enum class JPEGScanCheck {
  kFits,            // the bytes can feed the first scan, or no bound is known
  kNoHeader,        // the held bytes hold no frame and scan header
  kCut,             // too few bytes for the first scan of the frame
  kBadProgression,  // a progressive datastream whose first scan is not a first DC scan
};

// Checks a datastream whose first `held` bytes are at data and whose whole length is total bytes;
// tables (may be null) is a tables-only datastream read before it. cutText (kJPEGCutTextBytes
// bytes) gets the library's text for data that end early with kCut.
JPEGScanCheck checkJPEGScan(const uint8_t* tables, size_t tablesSize, const uint8_t* data, size_t held,
                            uint64_t total, char* cutText);

// The library's text for data that end early, as checkJPEGScan gives it with kCut.
void formatJPEGCutText(char* cutText);

// What a warning of the library (its message code) says about the pixels.
enum class JPEGWarningKind {
  kHarmless,      // a header field the library corrects and decodes on
  kDamage,        // damaged or missing image data
  kSkippedBytes,  // bytes skipped before a marker: damage unless they are padding
};
JPEGWarningKind classifyJPEGWarning(int msgCode);

// True when the bytes skipped before a marker are padding: all 0x00 or all 0xFF.
bool JPEGBytesArePadding(const uint8_t* bytes, size_t count);

// True for a warning of the library (its formatted text) of the harmless kind. Skipped bytes,
// which the text alone cannot show to be padding, count as damage.
bool JPEGWarningIsHarmless(const char* text);

// The text checkJPEGScan gives for kBadProgression.
extern const char* const kJPEGBadProgressionText;

}  // namespace QUtils::codec
