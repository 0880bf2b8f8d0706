// The irradiance map's construction, set-up, clearing, enumeration, insertion, texts and the
// bookkeeping of its streams.
#include <cstdlib>
#include <new>

#include "store/defirradiancemap.h"
#include "store/irradiancemapstream.h"

namespace QUtils {

// Keeps the samples in a tree store with a memory pool, and a register of the streams working on
// the map. init sets the parameters and thread slots before samples go in through insertSample,
// enumSamples walks the store block by block, and clear drops the samples together with the
// render-id boxes. The map's own lock guards init and the stream register, while the pool is freed
// under its separate lock.
DefIrradianceMap::DefIrradianceMap() {
  lock.init();
  initIrradianceMapParams(header);
  initIrradianceMapParams(fileParams);
  header.maxSpacing = header.minSpacing = 0.0f;
  fileParams.maxSpacing = fileParams.minSpacing = 0.0f;
}

DefIrradianceMap::~DefIrradianceMap() {
  {
    CriticalSectionLock guard(&lock);
    if (writeStream) writeStream->detach();
    // Streams are detached but not deleted here, so the objects outlive the map.
    for (int i = 0; i < readStreams.count; ++i) readStreams[i]->detach();
  }
  std::free(renderIdBoxes);
  renderIdBoxes = nullptr;
}

IrradianceMap* newIrradianceMap() {
  try {
    return new DefIrradianceMap;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void deleteIrradianceMap(IrradianceMap* map) { delete static_cast<DefIrradianceMap*>(map); }

// Drops the samples only; the render-id boxes and fileVersion stay until clear() is called.
void DefIrradianceMap::clearSamples() {
  tree.clear();
  CriticalSectionLock guard(&tree.smallPool.lock);
  tree.smallPool.freeMem();
  tree.smallCount0 = tree.smallCount1 = 0;
}

void DefIrradianceMap::init(int threads, IrradianceMapParams& params, int clearFirst) {
  CriticalSectionLock guard(&lock);
  header = params;
  header.applyWorkingForm();
  threadCount = threads;
  if (clearFirst) clearSamples();
  // One slot more than the threads, because insertSample passes threadCount itself as the index:
  // with 8 threads it uses slot 8, after 0 to 7.
  tree.setupThreads(threads + 1, 0);
}

void DefIrradianceMap::clear() {
  clearSamples();
  std::free(renderIdBoxes);
  renderIdBoxes = nullptr;
  sparseRenderIds.clear();
  sparseRenderIdBoxes.clear();
  endRenderId = 0;
  fileVersion = 0;
}

int DefIrradianceMap::enumSamples(int start, EnumIrradianceSamplesCallback* callback) {
  if (!callback) return tree.count() - start;
  if (start < 0) return 0;
  auto* block = tree.samples.firstBlock;
  int index = start;
  // Finds start across the blocks: with blocks holding 100 and 50 samples, start 120 becomes index
  // 20 of the second.
  while (block && index >= block->used) {
    index -= block->used;
    block = block->next;
  }
  int calls = 0;
  for (; block; block = block->next, index = 0)
    for (; index < block->used; ++index) {
      // Counted before the call, so the sample at which the callback stops is included in the
      // result.
      ++calls;
      if (callback->enumSample(&block->elements[index]) == 0) return calls;
    }
  return calls;
}

void DefIrradianceMap::insertSample(IrradSample& sample, int addToTree) {
  if (addToTree)
    tree.insertSample(threadCount, &sample, 0, 1);
  else
    tree.appendSample(threadCount, sample);
}

const char* DefIrradianceMap::getErrorString(int code) {
  switch (code) {
    case kIrradOk:
      return "No error";
    case kIrradNoName:
      return "Empty file name";
    case kIrradOpenError:
      return "Error opening file";
    case kIrradFormatError:
      return "File format error";
    case kIrradReadError:
      return "File read error";
    case kIrradWriteError:
      return "File write error";
    default:
      return "Unknown error";
  }
}

ReadIrradianceMapStream* DefIrradianceMap::newReadStream() {
  CriticalSectionLock guard(&lock);
  auto* stream = new ReadIrradianceMapStream(this);
  const int n = readStreams.count;
  try {
    readStreams.setCount(n + 1);
  } catch (...) {
    // The stream is not in the list yet, so nothing else would free it.
    delete stream;
    throw;
  }
  readStreams[n] = stream;
  return stream;
}

void DefIrradianceMap::deleteReadStream(ReadIrradianceMapStream* stream) {
  if (!stream) return;
  {
    CriticalSectionLock guard(&lock);
    for (int i = 0; i < readStreams.count; ++i)
      if (readStreams[i] == stream) {
        // The last entry fills the gap, so the order of the list is not kept.
        readStreams[i] = readStreams[readStreams.count - 1];
        readStreams.setCount(readStreams.count - 1);
        break;
      }
  }
  delete stream;
}

WriteIrradianceMapStream* DefIrradianceMap::newWriteStream() {
  CriticalSectionLock guard(&lock);
  if (writeStream) return nullptr;
  writeStream = new WriteIrradianceMapStream(this);
  return writeStream;
}

void DefIrradianceMap::deleteWriteStream(WriteIrradianceMapStream* stream) {
  if (!stream) return;
  {
    CriticalSectionLock guard(&lock);
    // Frees the single place, so that newWriteStream can hand out a stream again.
    if (writeStream == stream) writeStream = nullptr;
  }
  delete stream;
}

}  // namespace QUtils
