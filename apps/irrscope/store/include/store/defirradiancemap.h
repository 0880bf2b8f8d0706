// The irradiance map: samples in a KD tree, the block in use and the block read from the last
// file, and the stream bookkeeping.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qutils/aligned.h"
#include "qutils/criticalsection.h"
#include "qutils/table.h"
#include "store/irradiancemap.h"
#include "store/kdtree.h"

namespace QUtils {

class alignas(kCacheLineAlignment) DefIrradianceMap final : public IrradianceMap, public CacheLineAligned {
 public:
  DefIrradianceMap();
  ~DefIrradianceMap();
  DefIrradianceMap(const DefIrradianceMap&) = delete;
  DefIrradianceMap& operator=(const DefIrradianceMap&) = delete;

  void init(int threadCount, IrradianceMapParams& params, int clearSamples) override;
  void clear() override;
  float* interpolate(float result[3], QuilonContext& context, IrradianceSampler* sampler, float viewCos,
                     const float multiplier[3], float* second) override;
  void build(int flags) override;
  int loadFromFile(const char* fileName, int buildTrees, float timeOffset) override;
  IrradianceMapParams* getParams() override { return &fileParams; }
  int saveToFile(const char* fileName, SaveCb* filter) override;
  int addSamples(IrradianceMap* source, ProgressCallback* progress, int incremental) override;
  const char* getErrorString(int code) override;
  IrradianceMapParams* getHeader() override { return &header; }
  int enumSamples(int start, EnumIrradianceSamplesCallback* callback) override;
  void insertSample(IrradSample& sample, int addToTree) override;
  ReadIrradianceMapStream* newReadStream() override;
  void deleteReadStream(ReadIrradianceMapStream* stream) override;
  WriteIrradianceMapStream* newWriteStream() override;
  void deleteWriteStream(WriteIrradianceMapStream* stream) override;
  int addSamplesFromFile(const char* fileName, float timeOffset) override;
  void reset() override { clear(); }
  int getFileVersion() override { return fileVersion; }
  void setParams(IrradianceMapParams& params) override { header = params; }
  int streamFromFile(const char* fileName, float timeOffset, EnumIrradianceSamplesCallback* callback) override;

  // Reads a map file's bytes from a stream positioned at its start (the load without the file).
  int loadFromStream(PStream& stream, int buildTrees, float timeOffset) {
    return loadFromStream(stream, buildTrees, timeOffset, nullptr);
  }
  // Writes the map as a 0xd0000 file; bytesWritten gets the bytes put out.
  int writeToStream(PStream& stream, SaveCb* filter, std::int64_t& bytesWritten);

  KDTree<IrradSample>& getTree() { return tree; }

  // The box a search for render id `id` is bounded by; null when unbounded.
  const float* renderIdBox(int id) const;

  float* renderIdBoxes = nullptr;
  // Instead of renderIdBoxes when the ids are too sparse for one box per id: the ids present,
  // ascending, and their boxes; an id between them has an empty box.
  std::vector<int> sparseRenderIds;
  std::vector<float> sparseRenderIdBoxes;
  int firstRenderId = 0;
  std::int64_t endRenderId = 0;  // exclusive; one past INT_MAX fits
  int threadCount = 0;
  KDTree<IrradSample> tree;
  CriticalSection lock;
  IrradianceMapParams header;
  IrradianceMapParams fileParams;
  int fileVersion = 0;
  // The place of the record whose position is not finite when the last load refused its file
  // for it (-4), else -1.
  std::int64_t nonFiniteRecord = -1;
  // Why the last load or stream from a file failed, in words for the user after the file's name
  // ("record 3 is cut at byte 212"); empty after a success.
  std::string loadFault;
  // The errno value of the last failed save (0: none known).
  int saveError = 0;
  WriteIrradianceMapStream* writeStream = nullptr;
  Table<ReadIrradianceMapStream*> readStreams{100};

 private:
  // Empties the samples, the node pools and the small pool; the tree back to its first state.
  void clearSamples();
  // With a sink the records go there instead of into the store (see streamFromFile).
  int loadFromStream(PStream& stream, int buildTrees, float timeOffset, EnumIrradianceSamplesCallback* sink);
  int loadFile(const char* fileName, int buildTrees, float timeOffset, EnumIrradianceSamplesCallback* sink);
  int readRecords(PStream& stream, std::uint32_t version, std::uint32_t count, float timeOffset);
  int streamRecords(PStream& stream, std::uint32_t version, std::uint32_t count, float timeOffset,
                    EnumIrradianceSamplesCallback& sink);
};

// One calculation-pass lookup of the target at the sample; 1 when it copied the sample in.
int addSampleIncrementally(DefIrradianceMap& target, const IrradSample& sample);

}  // namespace QUtils
