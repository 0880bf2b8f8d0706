// The batch correction's settings record with its preference keys and presets, and the image
// writer's formats split into those a batch can write and those it cannot.
#pragma once

#include <string>
#include <vector>

class Persistent;
namespace QUtils {
class ImageWriterInterface;
}

struct BatchSettings {
  int direction = 1;  // 1 undistort, 0 distort
  int quality = 1;    // resampling: 0 nearest, 1 bilinear, 2 area
  int slowAlgorithm = 0;
  int numThreads = 1;
  int useSelectedEntry = 0;
  int lowPriority = 0;
  int outputFormat = 0;  // 0 same as the source, k >= 1 writable format k - 1
  int exrCompression = 0;
  int exrBits = 16;
  int pngCompression = 9;
  int pngBits = 8;
  int jpegQuality = 85;
  int tiffBits = 8;
  std::string outputDir;
  int distortionMapOnly = 0;
  int mapScale = 1;  // not stored

  // The defaults, with the processor count as thread count; lowPriority is not touched.
  BatchSettings();
  void setDefaults();
  // Reads the "dds." keys; absent or zero keys keep most fields (see the .cpp).
  void load(Persistent& store);
  void save(Persistent& store) const;
  // The defaults except direction, output directory and low priority.
  void resetKeepingChoices();

  void setForDistortionMap();
  void setForMapPreview();
};

// The program's record (GUI thread only).
BatchSettings& batchSettings();

// One writer format as the batch sees it.
struct OutputFormatEntry {
  std::string description;
  std::vector<std::string> extensions;  // the extension text split at each ';'
  char firstExtension[8] = {};          // the first piece, at most 7 characters
  int writerIndex = -1;
};

struct OutputFormatTables {
  std::vector<OutputFormatEntry> writable;    // room for 32 in the dialog
  std::vector<OutputFormatEntry> unwritable;  // room for 8
};

// Splits the writer's formats: those whose extension text (any case) holds "psd" or "qlimg" cannot
// be written by a batch.
OutputFormatTables buildOutputFormatTables(QUtils::ImageWriterInterface& writer);
// The same with a writer of its own (empty tables when none can be made).
OutputFormatTables buildOutputFormatTables();
