// irrscope's command line: loading, merging, information, saving and the point-list export,
// run in the order of the arguments before the window.
#pragma once

#include <functional>
#include <string>

#include "store/irradiancemap.h"

class PStream;
namespace QUtils {
class LightMap;
}

// The program: runs the console modes and then, unless told not to, the window. The exit code:
// 0 success, 1 usage shown, 2 a file failed to load, 3 a save or conversion failed.
int irrscopeMain(int argc, char** argv);

// Whether the text after the last '.' of the name is "qllmap" in any case.
bool isLightCacheFileName(const char* fileName);

// The kind readCacheFile finds a file to be.
enum class CacheFileReading { kMap, kLightCache, kRefused };

// How -load, -convert and the window's open and add take a file, all through this one choice.
// readMap reads the file as an irradiance map (0 or the map reader's code); readLightCache reads
// it as a light cache (0 or its code) and says in whole whether it took every byte. A light
// cache's name goes to readLightCache alone. A map's name (.qlmap) is a map whenever the map
// reader takes the file. Any other name is a map when the map reader takes the whole file.
// Otherwise the file is a light cache when that reading takes every byte, unless it is a damaged
// map under a map's name (one record too few, its last record cut, or every byte there yet
// refused); else a map when the map reader took it with bytes after its records; else refused,
// for the map reader's reason (the light cache reader's for a light cache's name).
CacheFileReading readCacheFile(const char* name, const std::function<int()>& readMap,
                               const std::function<int(bool& whole)>& readLightCache);
// The cause of a file that readCacheFile refused, from the readers it ran.
const std::string& cacheFileRefusal(const char* name, QUtils::IrradianceMap* map, QUtils::LightMap* cache);

// The information text of a map; empty for none. sampleCount, when not negative, stands for
// the map's own count (a map read through without its samples).
std::string printIrradianceMapInfo(QUtils::IrradianceMap* map, int sampleCount = -1);

// Writes the samples of the map in source as point-list lines into target; mode 1 positions,
// 2 positions and colour mantissas. 0, or 3 with the message printed.
int convertIrradianceMap(const char* source, const char* target, int mode);

void printUsage();

// One point-list line per sample.
class ConvertSamplesCallback final : public QUtils::EnumIrradianceSamplesCallback {
 public:
  ConvertSamplesCallback(PStream* stream, int mode) : stream(stream), mode(mode) {}
  int enumSample(QUtils::IrradSample* sample) override;

  char line[256] = {};
  PStream* stream;
  int mode;
  int failed = 0;  // a write went wrong
};
