/*
 * Holds a batch's options in one record: filled with defaults, overlaid with the stored
 * preferences, written back, or preset for a distortion map. Loading works on top of existing
 * values, because several absent keys leave their field as it was. The rest asks an image writer
 * for its formats and sorts them into two tables, where each entry keeps the writer's own index.
 */
#include "app/batch/batchsettings.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "persist/persistent.h"
#include "qutils/image/defaultimagewriter.h"
#include "qutils/image/writerinterfaces.h"
#include "qutils/processors.h"

BatchSettings::BatchSettings() { setDefaults(); }

void BatchSettings::setDefaults() {
  direction = 1;
  quality = 1;
  slowAlgorithm = 0;
  numThreads = QUtils::getNumProcessors();
  useSelectedEntry = 0;
  outputFormat = 0;
  exrCompression = 0;
  exrBits = 16;
  pngCompression = 9;
  pngBits = 8;
  jpegQuality = 85;
  tiffBits = 8;
  outputDir.clear();
  distortionMapOnly = 0;
  mapScale = 1;
}

namespace {

// Stored as value + 1: a nonzero v gives v - 1, zero keeps the field.
void loadPlusOne(Persistent& store, const char* key, int& field) {
  // The store answers 0 for an absent key, so a real 0 must be stored differently: direction 0 is
  // saved as 1 and read back as 0.
  int v = store.getInt(key, 0);
  if (v != 0) field = v - 1;
}

// For numbers such as bit depths and the thread count, which are stored unshifted; 0 can then
// stand for an absent key.
void loadNonZero(Persistent& store, const char* key, int& field) {
  int v = store.getInt(key, 0);
  if (v != 0) field = v;
}

}  // namespace

void BatchSettings::load(Persistent& store) {
  loadPlusOne(store, "dds.direction", direction);
  loadPlusOne(store, "dds.quality", quality);
  loadPlusOne(store, "dds.png_compression", pngCompression);
  loadPlusOne(store, "dds.jpeg_compression", jpegQuality);
  loadNonZero(store, "dds.num_threads", numThreads);
  loadNonZero(store, "dds.exr_bits", exrBits);
  loadNonZero(store, "dds.png_bits", pngBits);
  loadNonZero(store, "dds.tiff_bits", tiffBits);
  // From here on an absent key gives 0 and overwrites the field instead of keeping it.
  slowAlgorithm = store.getInt("dds.slowalgo", 0);
  lowPriority = store.getInt("dds.low_priority", 0);
  useSelectedEntry = store.getInt("dds.use_selected_entry", 0);
  outputFormat = store.getInt("dds.output_format", 0);
  exrCompression = store.getInt("dds.exr_compression", 0);
  distortionMapOnly = store.getInt("dds.gen_distortion_map", 0);
  outputDir = store["dds.out_dir"].utf8_string();
}

// Must mirror load(): the four fields read with loadPlusOne() are written with 1 added. Changing
// one side alone would shift the value with each save and load.
void BatchSettings::save(Persistent& store) const {
  store.setInt("dds.direction", direction + 1);
  store.setInt("dds.quality", quality + 1);
  store.setInt("dds.slowalgo", slowAlgorithm);
  store.setInt("dds.num_threads", numThreads);
  store.setInt("dds.use_selected_entry", useSelectedEntry);
  store.setInt("dds.low_priority", lowPriority);
  store.setInt("dds.output_format", outputFormat);
  store.setInt("dds.exr_compression", exrCompression);
  store.setInt("dds.exr_bits", exrBits);
  store.setInt("dds.png_compression", pngCompression + 1);
  store.setInt("dds.png_bits", pngBits);
  store.setInt("dds.jpeg_compression", jpegQuality + 1);
  store.setInt("dds.tiff_bits", tiffBits);
  store.set("dds.out_dir", wxString::FromUTF8(outputDir.c_str()));
  store.setInt("dds.gen_distortion_map", distortionMapOnly);
}

void BatchSettings::resetKeepingChoices() {
  const int keptDirection = direction, keptLowPriority = lowPriority;
  std::string keptDir = outputDir;
  setDefaults();
  direction = keptDirection;
  lowPriority = keptLowPriority;
  outputDir = std::move(keptDir);
}

void BatchSettings::setForDistortionMap() {
  direction = 1;
  distortionMapOnly = 1;
  mapScale = 1;
  outputFormat = 7;
  exrBits = 32;
  exrCompression = 1;
}

// Fields not set here keep their values, so the result depends on the record it is called on.
void BatchSettings::setForMapPreview() {
  direction = 1;
  distortionMapOnly = 1;
  mapScale = 4;
}

BatchSettings& batchSettings() {
  static BatchSettings settings;
  return settings;
}

namespace {

std::string lower(std::string text) {
  // std::tolower() is undefined for negative values, which a plain char above 127 can be, hence
  // the cast.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::vector<std::string> splitAtSemicolons(const std::string& text) {
  std::vector<std::string> pieces;
  size_t start = 0;
  for (;;) {
    size_t semi = text.find(';', start);
    // "jpg;jpeg" gives "jpg" and "jpeg"; a text without a semicolon, even an empty one, gives one
    // piece, so the result is never empty.
    pieces.push_back(text.substr(start, semi == std::string::npos ? std::string::npos : semi - start));
    if (semi == std::string::npos) break;
    start = semi + 1;
  }
  return pieces;
}

}  // namespace

OutputFormatTables buildOutputFormatTables(QUtils::ImageWriterInterface& writer) {
  OutputFormatTables tables;
  const int n = writer.getFormatCount();
  for (int i = 0; i < n; ++i) {
    QUtils::WriterFormatInfo info{};
    if (!writer.getFormatInfo(i, &info)) continue;
    OutputFormatEntry entry;
    entry.description = info.description;
    entry.extensions = splitAtSemicolons(info.extensions);
    std::snprintf(entry.firstExtension, sizeof entry.firstExtension, "%s", entry.extensions[0].c_str());
    // Positions in the two tables drift from the writer's numbering: if format 1 is unwritable,
    // format 2 becomes writable[1], and only this index leads back to it.
    entry.writerIndex = i;
    const std::string ext = lower(info.extensions);
    const bool unwritable = ext.find("psd") != std::string::npos || ext.find("qlimg") != std::string::npos;
    (unwritable ? tables.unwritable : tables.writable).push_back(std::move(entry));
  }
  return tables;
}

OutputFormatTables buildOutputFormatTables() {
  QUtils::ImageWriterInterface* writer = NewImageWriter();
  if (!writer) return {};
  OutputFormatTables tables = buildOutputFormatTables(*writer);
  // The tables hold their own copies of the texts, so they outlive the writer.
  DeleteImageWriter(writer);
  return tables;
}
