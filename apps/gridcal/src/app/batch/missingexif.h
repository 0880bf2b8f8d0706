// Photos whose Exif data give no focal length: the user's choice for them, the question the
// batch asks, and the focal-length list file ("<name>" <focal length> per line).
#pragma once

#include <string>
#include <vector>

#include "lensengine/calibrationentry.h"

struct MissingExifChoice {
  enum Mode { SKIP = 0, PROFILE_ROW = 1, ASSUMED = 2, LIST_FILE = 3 };
  int mode = SKIP;
  float focalLength = 0.0f;  // modes 1 and 2
  std::string listFile;      // mode 3
};

struct FocalPair {
  int nameIndex;  // into the list of photos without a focal length
  float focalLength;
};

// The focal length a batch corrects the photo at: Exif data read, a focal length reported and
// the largest of the plain, stored 35 mm and computed 35 mm values above 0. The value is the
// first above 0 of stored 35 mm, computed 35 mm and plain. False when the photo has none.
bool exifFocalLength(const char* path, float& focalLength);
// Whether the path is a regular file whose image header the loaders read: a file that is not
// is no photo without Exif data but one that fails to load.
bool readableImage(const char* path);

// Indexes of the analysed rows, in profile order.
std::vector<int> analysedRows(const DistortionProfile& profile);

// The question for `lacking` of `listed` photos without a focal length.
std::string missingExifQuestion(int lacking, int listed);
// The profile-row items of the question ("%d - %.1f mm"), or the one disabled item.
std::vector<std::string> profileRowItems(const DistortionProfile& profile, const std::vector<int>& rows);
extern const char* const kNoFocalRowItem;

// A "%f" reading of the text giving one value; false otherwise.
bool readOneFloat(const char* text, float& value);
// Whether OK may be pressed for the choice (0 to 3, -1 none) with the text of its field.
bool missingExifChoiceValid(int choice, const std::string& text);

// Reads the list file into pairs for the names; true when it parses and every name got a value.
// With a message: "Bad syntax", the insufficient-data text or empty. An unopenable file answers
// false and leaves the message alone.
bool parseFocalLengthFile(const char* path, const std::vector<std::string>& names, std::vector<FocalPair>& pairs,
                          std::string* message = nullptr);
