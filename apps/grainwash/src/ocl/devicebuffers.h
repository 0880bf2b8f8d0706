// The buffers the OpenCL denoiser hands to its kernels: a record per buffer, holding an OpenCL
// memory object on a device or plain host memory on the emulated device, and each device's cache
// of records that are handed out during a region and taken back for the next one.
#pragma once

#include <cstdint>

#include "ocl/openclapi.h"
#include "qutils/table.h"

class OCLDevice;

struct BufferRecord {
  enum { OWNS_HOST_MEMORY = 1 };
  enum AccessMode { READ_WRITE = 0, WRITE_ONLY = 1, READ_ONLY = 2, NO_BUFFER = 3 };

  char name[32] = {};  // diagnostic name, at most 31 characters
  cl_mem memory = nullptr;  // null on the emulated device
  void *hostMemory = nullptr;  // the bytes on the emulated device (std::malloc)
  uint64_t size = 0;
  int accessMode = NO_BUFFER;
  int zeroFlag = 0;  // 1 when the last upload wrote a single 4-byte 0
  uint8_t flags = 0;
};

// Releases the record's buffer: its own host memory is freed, else its memory object released.
// Afterwards the record holds no buffer. Returns clReleaseMemObject's result, or 0.
int releaseBufferRecord(BufferRecord &record);

class DeviceBufferCache {
public:
  explicit DeviceBufferCache(OCLDevice *owner) : owner(owner) {}
  // Deletes the records without releasing their buffers: OCLDevice::releaseCacheBuffers does that.
  ~DeviceBufferCache();
  DeviceBufferCache(const DeviceBufferCache &) = delete;
  DeviceBufferCache &operator=(const DeviceBufferCache &) = delete;

  // Every record in use becomes free; no buffer is released.
  void recycleAll();

  QUtils::Table<BufferRecord *> freeList;  // records not in use, each holding a buffer
  QUtils::Table<BufferRecord *> inUse;  // records handed out since the last recycle
  OCLDevice *owner;
};
