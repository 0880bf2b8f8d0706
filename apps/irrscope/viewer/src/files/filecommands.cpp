#include "viewer/filecommands.h"

#include <GL/gl.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "qutils/fileops.h"
#include "store/defirradiancemap.h"
#include "store/lightmap.h"
#include "viewer/consolemodes.h"
#include "viewer/editstack.h"
#include "viewer/lightmerge.h"
#include "viewer/myprogress.h"
#include "viewer/viewerstate.h"

namespace {

const char* const kCaption = "Irradiance map viewer";

void destroyMap(QUtils::IrradianceMap* map) {
  if (!map) return;
  map->clear();
  QUtils::deleteIrradianceMap(map);
}

template <class F>
void forEachLightSample(QUtils::LightMap& cache, F f) {
  for (auto* block = cache.tree.samples.firstBlock; block; block = block->next)
    for (int i = 0; i < block->used; ++i) f(block->elements[i]);
}

class GetSamplesIntensityCb final : public QUtils::EnumIrradianceSamplesCallback {
 public:
  int enumSample(QUtils::IrradSample* sample) override {
    const QUtils::ColorCode& c = sample->color;
    sum += (double(c.mantissa[0]) + c.mantissa[1] + c.mantissa[2]) * std::ldexp(1.0, int(c.exponent) - 135) *
           0.33333334f;
    ++count;
    return 1;
  }
  double sum = 0.0;
  std::uint64_t count = 0;
};

// Fills the samples' pointer table in enumeration order.
class PointerCb final : public QUtils::EnumIrradianceSamplesCallback {
 public:
  explicit PointerCb(QUtils::IrradSample** table, int n) : table(table), n(n) {}
  int enumSample(QUtils::IrradSample* sample) override {
    if (i < n) table[i++] = sample;
    return 1;
  }
  QUtils::IrradSample** table;
  int n;
  int i = 0;
};

}  // namespace

namespace {

// The fields that a build with the viewer's parameters rewrites, kept or put back per sample.
class BuildFieldsCb final : public QUtils::EnumIrradianceSamplesCallback {
 public:
  enum Mode { kKeep, kRestore };
  explicit BuildFieldsCb(Mode mode) : mode(mode) {}
  int enumSample(QUtils::IrradSample* sample) override {
    if (mode == kKeep) {
      fields.push_back({sample->radiusSq, sample->renderId});
    } else if (i < fields.size()) {
      viewerState.displayRadii.push_back(sample->radiusSq);
      sample->radiusSq = fields[i].radiusSq;
      sample->renderId = fields[i].renderId;
      ++i;
    }
    return 1;
  }
  struct Fields {
    float radiusSq;
    std::int32_t renderId;
  };
  Mode mode;
  std::vector<Fields> fields;
  std::size_t i = 0;
};

}  // namespace

// The trees are built with the viewer's parameters; the map keeps its own block, ids included.
// The radii that this build estimates are the view's: the samples keep those they were loaded with.
void buildWithViewParams(QUtils::IrradianceMap& map) {
  ViewerState& v = viewerState;
  BuildFieldsCb fields(BuildFieldsCb::kKeep);
  map.enumSamples(0, &fields);
  QUtils::IrradianceMapParams own = *map.getHeader();
  QUtils::IrradianceMapParams view = v.viewParams;
  view.renderIds = own.renderIds;
  map.setParams(view);
  map.build(0x7fff);
  map.setParams(own);
  v.displayRadii.clear();
  v.displayRadii.reserve(fields.fields.size());
  fields.mode = BuildFieldsCb::kRestore;
  map.enumSamples(0, &fields);
  // The ids put back are not those the build's own searches gathered in the tree.
  if (auto* def = dynamic_cast<QUtils::DefIrradianceMap*>(&map)) def->tree.idsChanged();
  v.displayOwner = &map;
}

void dropSampleDisplayLists() {
  for (unsigned& name : viewerState.sampleLists) {
    if (name != 0) glDeleteLists(name, 1);
    name = 0;
  }
}

void initBrightness() {
  ViewerState& v = viewerState;
  double sum = 0.0;
  std::uint64_t count = 0;
  if (v.lightCache) {
    forEachLightSample(*v.lightCache, [&](const QUtils::LightMapSample& s) {
      sum += double((s.colour[0] + s.colour[1] + s.colour[2]) * 0.33333334f);
      ++count;
    });
    v.sampleCount = static_cast<std::int32_t>(count);
  } else if (v.irradianceMap) {
    GetSamplesIntensityCb cb;
    v.sampleCount = v.irradianceMap->enumSamples(0, &cb);
    sum = cb.sum;
    count = cb.count;
  } else {
    v.sampleCount = 0;
  }
  const double mean = count ? sum / double(count) : 0.0;
  const float b = static_cast<float>(1.0 / (mean + mean));
  v.brightness = mean > 1e-12 && std::isfinite(b) ? b : 1.0f;
}

void rebuildSamplePointers() {
  ViewerState& v = viewerState;
  delete[] v.samplePointers;
  v.samplePointers = nullptr;
  if (v.lightCache || !v.irradianceMap) return;
  const int n = v.irradianceMap->enumSamples(0, nullptr);
  v.samplePointers = new QUtils::IrradSample*[n > 0 ? n : 1]();
  PointerCb cb(v.samplePointers, n);
  v.irradianceMap->enumSamples(0, &cb);
}

namespace {

// A file read as the console's -load reads it: its kind and, for a map or a light cache, the one
// it holds; the cause when refused.
struct ViewerFileReading {
  CacheFileReading kind = CacheFileReading::kRefused;
  QUtils::IrradianceMap* map = nullptr;
  QUtils::LightMap* cache = nullptr;
  std::string cause;
};

ViewerFileReading readViewerFile(const char* name) {
  ViewerFileReading r;
  r.kind = readCacheFile(
      name,
      [&] {
        r.map = QUtils::newIrradianceMap();
        return r.map ? r.map->loadFromFile(name, 0, 0.0f) : -4;
      },
      [&](bool& whole) {
        r.cache = new QUtils::LightMap;
        const int result = r.cache->load(name);
        whole = r.cache->readWholeFile;
        return result;
      });
  if (r.kind == CacheFileReading::kRefused) r.cause = cacheFileRefusal(name, r.map, r.cache);
  if (r.kind != CacheFileReading::kLightCache && r.cache) {
    QUtils::deleteLightMap(r.cache);
    r.cache = nullptr;
  }
  if (r.kind != CacheFileReading::kMap) {
    destroyMap(r.map);
    r.map = nullptr;
  }
  return r;
}

// A failure box's text: the system's words, then the cause.
std::string withCause(const char* text, const std::string& cause) {
  return cause.empty() ? std::string(text) : std::string(text) + "\n" + cause;
}

}  // namespace

bool loadViewerFile(FileCommandsUi& ui) {
  ViewerState& v = viewerState;
  const char* name = v.fileName.c_str();
  dropSampleDisplayLists();
  const ViewerFileReading read = readViewerFile(name);
  const CacheFileReading kind = read.kind;
  QUtils::IrradianceMap* map = read.map;
  QUtils::LightMap* cache = read.cache;
  if (kind == CacheFileReading::kMap) {
    if (v.lightCache) QUtils::deleteLightMap(v.lightCache);
    v.lightCache = nullptr;
    destroyMap(v.irradianceMap);
    v.irradianceMap = map;
    v.fileParams = *map->getParams();
    // The file's block becomes the one in use, as after a load from the command line.
    map->setParams(v.fileParams);
    buildWithViewParams(*map);
    initBrightness();
    resetSampleBits(v.sampleCount);
    clearEditStack();
    ui.enableFromFile((v.fileParams.cameraFlags & 1) != 0);
    return true;
  }
  if (kind == CacheFileReading::kRefused) {
    ui.showMessage(withCause("Unrecognized map format.", read.cause), kCaption);
    return false;
  }
  if (v.lightCache) QUtils::deleteLightMap(v.lightCache);
  v.lightCache = cache;
  filterLightMapSamples();
  initBrightness();
  clearEditStack();
  ui.enableFromFile(false);
  return true;
}

std::string systemReason(int code) {
  const std::string text = QUtils::getSystemErrorDescription(code);
  const std::string number = std::to_string(code);
  return "(" + number + (text.empty() ? "" : ": " + text) + ")";
}

int saveViewerFile(FileCommandsUi& ui) {
  ViewerState& v = viewerState;
  SaveMapCb filter;
  int result = -1;
  int cause = 0;
  if (v.lightCache) {
    result = v.lightCache->save(v.fileName.c_str(), v.edited ? &filter : nullptr);
    cause = v.lightCache->saveError;
  } else if (v.irradianceMap) {
    result = v.irradianceMap->saveToFile(v.fileName.c_str(), v.edited ? &filter : nullptr);
    if (auto* def = dynamic_cast<QUtils::DefIrradianceMap*>(v.irradianceMap)) cause = def->saveError;
  }
  if (result == 0)
    markEditsSaved();
  else if (cause != 0)
    ui.showMessage("Error saving file. " + systemReason(cause), kCaption);
  else
    ui.showMessage("Error saving file.", kCaption);
  return result;
}

bool settleUnsavedEdits(FileCommandsUi& ui) {
  const ViewerState& v = viewerState;
  if (!hasUnsavedEdits() || (!v.lightCache && !v.irradianceMap)) return true;
  const char* question =
      v.lightCache ? "Do you want to save the light cache?" : "Do you want to save the irradiance map?";
  switch (ui.askSave(question, kCaption)) {
    case SaveAnswer::kSave: return ui.saveAs();
    case SaveAnswer::kDiscard: return true;
    case SaveAnswer::kCancel: break;
  }
  return false;
}

std::string withTypeExtension(const std::string& name, const std::string& extension) {
  const std::size_t slash = name.rfind('/');
  const std::size_t start = slash == std::string::npos ? 0 : slash + 1;
  const std::size_t dot = name.rfind('.');
  // A dot that leads the file's name (".hidden") or ends it ("name.") gives no extension.
  const bool has = dot != std::string::npos && dot > start && dot + 1 < name.size();
  if (has || extension.empty() || start >= name.size()) return name;
  if (name.back() == '.') return name + extension;
  return name + "." + extension;
}

namespace {

// Merges the loaded cache into the current one (which first drops its deleted samples).
void addToLightCache(QUtils::LightMap* loaded, bool incremental) {
  ViewerState& v = viewerState;
  if (v.deleted.countSet() > 0) {
    QUtils::LightMap& old = *v.lightCache;
    auto* kept = new QUtils::LightMap;
    // The rebuilt cache takes the channel count and the tables, and owns its colour arrays.
    kept->channelCount = old.channelCount;
    kept->hashTables = old.hashTables;
    old.hashTables = nullptr;
    int i = 0;
    forEachLightSample(old, [&](const QUtils::LightMapSample& s) {
      if (i >= v.deleted.count || !v.deleted.test(i)) {
        QUtils::LightMapSample copy = s;
        if (s.channelColours) {
          copy.channelColours = kept->newChannelArray(0);
          if (copy.channelColours)
            std::memcpy(copy.channelColours, s.channelColours, sizeof(float) * 3 * std::size_t(kept->channelCount));
        }
        kept->addSample(0, copy);
      }
      ++i;
    });
    kept->rebuildTree(0, 0, 1);
    QUtils::deleteLightMap(v.lightCache);
    v.lightCache = kept;
  }
  mergeLightMaps(loaded, incremental ? 1 : 0);
}

// Adds the loaded map's samples to the current map (which first drops its deleted samples) and
// destroys it.
void addToMap(QUtils::IrradianceMap* loaded, bool incremental) {
  ViewerState& v = viewerState;
  MyProgress progress;
  if (v.deleted.countSet() > 0) {
    progress.setDescription("Rebuilding the map");
    QUtils::IrradianceMap* rebuilt = QUtils::newIrradianceMap();
    QUtils::IrradianceMapParams params = v.viewParams;
    params.renderIds = v.irradianceMap->getHeader()->renderIds;
    rebuilt->init(1, params, 1);
    TransferNotDeletedCb transfer(v.irradianceMap, rebuilt, &progress);
    v.irradianceMap->enumSamples(0, &transfer);
    rebuilt->setParams(*v.irradianceMap->getHeader());
    buildWithViewParams(*rebuilt);
    destroyMap(v.irradianceMap);
    v.irradianceMap = rebuilt;
  }
  if (incremental && loaded->getFileVersion() < 0xd0000) {
    std::printf("Warning: This irradiance map does not support incremental add, will add all samples\n");
    incremental = false;
  }
  // The lookups of an incremental add run on the map's own block and radii, as the console's.
  if (incremental) v.irradianceMap->build(0);
  progress.setDescription(incremental ? "Incrementally adding samples" : "Adding samples");
  v.irradianceMap->addSamples(loaded, &progress, incremental ? 1 : 0);
  destroyMap(loaded);
  buildWithViewParams(*v.irradianceMap);
  rebuildSamplePointers();
}

}  // namespace

bool addViewerFile(FileCommandsUi& ui, bool incremental) {
  ViewerState& v = viewerState;
  if (!v.lightCache && !v.irradianceMap) return false;
  const bool toCache = v.lightCache != nullptr;
  const char* name = v.fileName.c_str();
  // The file is read as an open reads it (a map without building: a build would rewrite the
  // radii the file holds); only a file of the open kind is added.
  ViewerFileReading read = readViewerFile(name);
  if (read.kind == CacheFileReading::kLightCache && !toCache) read.cause = "the file is a light cache";
  if (read.kind == CacheFileReading::kMap && toCache) read.cause = "the file is an irradiance map";
  const bool fits = read.kind == (toCache ? CacheFileReading::kLightCache : CacheFileReading::kMap);
  if (!fits) {
    if (read.cache) QUtils::deleteLightMap(read.cache);
    destroyMap(read.map);
    if (toCache) {
      std::printf("Error loading file \"%s\": %s\n", name, read.cause.c_str());
      ui.showMessage(withCause("Unrecognized light cache format.", read.cause), kCaption);
    } else {
      ui.showMessage(withCause("Unrecognized irradiance map format.", read.cause), kCaption);
    }
    return false;
  }
  if (toCache)
    addToLightCache(read.cache, incremental);
  else
    addToMap(read.map, incremental);
  dropSampleDisplayLists();
  if (v.lightCache) prepareLightCacheDisplay();
  initBrightness();
  resetSampleBits(v.sampleCount);
  clearEditStack();
  v.unsavedAdd = true;
  return true;
}

namespace {

// The samples of count that a save writes: those not deleted.
int keptCount(int count) {
  const SampleBitArray& d = viewerState.deleted;
  int deleted = 0;
  for (int i = 0; i < d.count && i < count; ++i) deleted += d.test(i);
  return count - deleted;
}

}  // namespace

bool viewerProperties(std::string& text, std::string& caption) {
  ViewerState& v = viewerState;
  if (v.lightCache) {
    char line[96];
    std::snprintf(line, sizeof line, "Number of samples: %i\nSample size (bytes): %i",
                  keptCount(v.lightCache->tree.count()), int(sizeof(QUtils::LightMapSample)));
    text = line;
    caption = "Light cache properties";
    return true;
  }
  if (!v.irradianceMap) return false;
  text = printIrradianceMapInfo(v.irradianceMap, keptCount(v.irradianceMap->enumSamples(0, nullptr)));
  caption = "Irradiance map properties";
  return true;
}
