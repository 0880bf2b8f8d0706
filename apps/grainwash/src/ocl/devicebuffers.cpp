#include "ocl/devicebuffers.h"

#include <cstdlib>

#include "ocl/openclbinding.h"

int releaseBufferRecord(BufferRecord &record) {
  int result = 0;
  if (record.hostMemory) {
    if (record.flags & BufferRecord::OWNS_HOST_MEMORY) std::free(record.hostMemory);
    record.hostMemory = nullptr;
    record.flags &= uint8_t(~BufferRecord::OWNS_HOST_MEMORY);
  } else if (record.memory) {
    result = openCL.clReleaseMemObject ? openCL.clReleaseMemObject(record.memory) : 0;
    record.memory = nullptr;
  }
  record.size = 0;
  record.accessMode = BufferRecord::NO_BUFFER;
  record.zeroFlag = 0;
  return result;
}

namespace {

bool contains(const QUtils::Table<BufferRecord *> &list, const BufferRecord *record) {
  for (int i = 0; i < list.count; i++)
    if (list[i] == record) return true;
  return false;
}

} // namespace

DeviceBufferCache::~DeviceBufferCache() {
  recycleAll();
  for (int i = 0; i < freeList.count; i++)
    delete freeList[i];
  freeList.freeMem();
}

void DeviceBufferCache::recycleAll() {
  for (int i = 0; i < inUse.count; i++)
    if (!contains(freeList, inUse[i])) {
      freeList.setCount(freeList.count + 1);
      freeList[freeList.count - 1] = inUse[i];
    }
  inUse.freeMem();
}
