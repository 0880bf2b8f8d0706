// The irradiance map interface through which the program reaches a map, its callbacks, and the
// free functions that make, destroy and inspect maps and map files.
#pragma once

#include <cstdint>

#include "store/irradsample.h"

class PStream;

namespace QUtils {

class ProgressCallback;
class QuilonContext;
class IrradianceSampler;
class ReadIrradianceMapStream;
class WriteIrradianceMapStream;

// Result codes of the map's file operations.
enum IrradianceMapResult {
  kIrradOk = 0,
  kIrradNoName = -1,
  kIrradOpenError = -2,
  kIrradFormatError = -3,
  kIrradReadError = -4,
  kIrradWriteError = -5,
};

class EnumIrradianceSamplesCallback {
 public:
  // 0 stops the enumeration; the record may be changed in place.
  virtual int enumSample(IrradSample* sample) = 0;

 protected:
  ~EnumIrradianceSamplesCallback() = default;
};

class IrradianceMap {
 public:
  // Which stored records a save writes.
  class SaveCb {
   public:
    // Called once per stored record, in storage order; nonzero writes it.
    virtual int keep(IrradSample* sample) = 0;
    // The number of records keep will accept; written as the file's count.
    virtual int count() = 0;

   protected:
    ~SaveCb() = default;
  };

  virtual void init(int threadCount, IrradianceMapParams& params, int clearSamples) = 0;
  virtual void clear() = 0;
  virtual float* interpolateAt(float result[3], int threadIndex, const float position[3], const float normal[3],
                               const float viewDir[3], float viewCos);
  virtual float* interpolate(float result[3], QuilonContext& context, IrradianceSampler* sampler, float viewCos,
                             const float multiplier[3], float* second) = 0;
  virtual void build(int flags) = 0;
  virtual int loadFromFile(const char* fileName, int buildTrees, float timeOffset) = 0;
  virtual IrradianceMapParams* getParams() = 0;
  virtual int saveToFile(const char* fileName, SaveCb* filter) = 0;
  virtual int addSamples(IrradianceMap* source, ProgressCallback* progress, int incremental) = 0;
  virtual const char* getErrorString(int code) = 0;
  virtual IrradianceMapParams* getHeader() = 0;
  virtual int enumSamples(int start, EnumIrradianceSamplesCallback* callback) = 0;
  virtual void insertSample(IrradSample& sample, int addToTree) = 0;
  virtual ReadIrradianceMapStream* newReadStream() = 0;
  virtual void deleteReadStream(ReadIrradianceMapStream* stream) = 0;
  virtual WriteIrradianceMapStream* newWriteStream() = 0;
  virtual void deleteWriteStream(WriteIrradianceMapStream* stream) = 0;
  virtual int addSamplesFromFile(const char* fileName, float timeOffset) = 0;
  virtual void reset() = 0;
  virtual int getFileVersion() = 0;
  virtual void setParams(IrradianceMapParams& params) = 0;
  // loadFromFile without keeping the samples: each record, as a load would store it, goes to
  // callback instead (0 stops the handing on, not the checks); the map is left empty, with the
  // file's header, parameters and version. The same result codes; one run of records in memory.
  virtual int streamFromFile(const char* fileName, float timeOffset, EnumIrradianceSamplesCallback* callback) = 0;

 protected:
  ~IrradianceMap() = default;
};

// A new empty map on a 128-byte boundary, or null when memory runs out.
IrradianceMap* newIrradianceMap();
// Destroys a map of newIrradianceMap; null does nothing. Its streams are detached, not deleted.
void deleteIrradianceMap(IrradianceMap* map);

// The 160-byte file header from params; adds each field's width to byteCount as it goes.
// -1 at the first write that fails or is short, else 0.
int writeIrradianceMapHeader(PStream& stream, const IrradianceMapParams& params, int& byteCount);
// Nonzero for the versions from which incremental adding is supported.
int irradianceMapVersionSupportsIncremental(std::uint32_t version);
// The "Supports animation blending" field of a 0xb0000 or 0xd0000 file; 0 for any other file.
int irradianceMapFileAnimationBlending(const char* fileName);

// The file size a map file's layout predicts from its version, count and header size (the
// latter only read from 0xb0000 on); false for versions whose files carry no records.
bool irradianceMapLayoutSize(std::uint32_t version, std::uint32_t count, std::uint32_t headerSize,
                             std::int64_t& size);
// How a map file's size stands to the layout its version, count and header size predict: kWhole
// when equal (and for a version that reads no records); kLastRecordShort when it holds every
// record but the last one whole (one record too few, or the last one cut); kOther for any other
// size; kUnread when the file cannot be opened, its start is cut short or its version is unknown.
enum class IrradianceMapFit { kUnread, kWhole, kLastRecordShort, kOther };
IrradianceMapFit irradianceMapFileFit(const char* fileName);
// Whether a map file is exactly as long as its layout predicts (irradianceMapFileFit is kWhole).
bool irradianceMapFileSizeMatches(const char* fileName);

}  // namespace QUtils
