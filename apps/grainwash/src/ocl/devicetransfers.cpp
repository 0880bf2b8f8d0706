// OCLDevice's memory plan, buffer creation, region upload and read-back, and staging buffer.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "denoise/denoiseimage.h"
#include "denoise/denoiseparams.h"
#include "ocl/clcheck.h"
#include "ocl/memoryplan.h"
#include "ocl/ocldevice.h"
#include "ocl/opencldevices.h"
#include "ocl/openclbinding.h"
#include "qutils/framebuffer/channelrecord.h"

namespace {

// The host byte under every 1-byte buffer of an empty upload.
unsigned char emptyBufferByte = 0;

// Gives 0 for a failed query, so a figure of 0 can also mean that the driver did not answer.
template <class T>
T queryDeviceValue(cl_device_id device, cl_device_info what) {
  T value = 0;
  const cl_int code = checkCLError(openCL.clGetDeviceInfo(device, what, sizeof value, &value, nullptr));
  return code == CL_SUCCESS ? value : 0;
}

bool isFourByteZero(uint64_t size, const void *data) {
  if (size != 4 || !data) return false;
  uint32_t word;
  std::memcpy(&word, data, 4);
  return word == 0;
}

// Floats per pixel of an image type the upload takes (1 Float, 3 Color and Vector); 0 otherwise.
int uploadFloats(const DenoiseImage &image) {
  switch (QUtils::ChannelType(image.type)) {
  case QUtils::ChannelType::Float: return 1;
  case QUtils::ChannelType::Color:
  case QUtils::ChannelType::Vector: return 3;
  default: return 0;
  }
}

// The sums are made in 64 bits, so a large offset plus a large extent cannot wrap. On an image 100
// wide, outerX 60 with outerWidth 40 fits and outerX 61 does not. Only the outer rectangle is
// tested; unstageRegion relies on the inner one lying within it.
bool insideImage(const RegionRect &r, const DenoiseImage &image) {
  return r.outerX >= 0 && r.outerY >= 0 && r.outerWidth >= 0 && r.outerHeight >= 0 &&
         int64_t(r.outerX) + r.outerWidth <= image.width && int64_t(r.outerY) + r.outerHeight <= image.height;
}

} // namespace

DeviceFigures OCLDevice::queryFigures() const {
  DeviceFigures f;
  if (isEmulated()) {
    f.emulated = true;
    f.maxAllocSize = kEmulatedDeviceMemory;
    f.globalMemSize = kEmulatedDeviceMemory;
    return f;
  }
  cl_device_id device = deviceEntry ? deviceEntry->device : nullptr;
  f.maxAllocSize = queryDeviceValue<cl_ulong>(device, CL_DEVICE_MAX_MEM_ALLOC_SIZE);
  f.clockFrequency = queryDeviceValue<cl_uint>(device, CL_DEVICE_MAX_CLOCK_FREQUENCY);
  f.localMemSize = queryDeviceValue<cl_ulong>(device, CL_DEVICE_LOCAL_MEM_SIZE);
  f.localMemType = queryDeviceValue<cl_uint>(device, CL_DEVICE_LOCAL_MEM_TYPE);
  f.globalMemSize = queryDeviceValue<cl_ulong>(device, CL_DEVICE_GLOBAL_MEM_SIZE);
  f.computeUnits = queryDeviceValue<cl_uint>(device, CL_DEVICE_MAX_COMPUTE_UNITS);
  return f;
}

int OCLDevice::planMemory(const DenoiseParams &params, int elements, QUtils::Table<RegionRect> &list,
                          float largestNoise) {
  const DeviceFigures figures = queryFigures();
  // Chosen before the result image is looked at, so useSharedMemory and localBytes are set even
  // when no region can be planned.
  const LocalMemoryChoice choice = chooseLocalMemory(figures, progress);
  useSharedMemory = choice.useSharedMemory;
  localBytes = choice.localBytes;
  if (!resultImage) {
    if (params.progress) params.progress->warning("Grainwash: Cannot fit any region in memory!");
    return 0;
  }
  return planRegions(figures, params, elements, largestNoise, resultImage->width, resultImage->height, list,
                     &planBudget);
}

// Gives the record a buffer for size bytes and copies data into it when there is any. A buffer of
// the same size (and, on a real device, the same access mode) is kept; otherwise the old one is
// released and a new one made. With null data a kept buffer keeps its bytes and a new one starts
// undefined. Returns an OpenCL status on both kinds of device, and after a failure the record
// holds no buffer.
int OCLDevice::uploadBuffer(const char *name, BufferRecord &record, int accessMode, uint64_t size, const void *data) {
  std::snprintf(record.name, sizeof record.name, "%s", name ? name : "");

  if (isEmulated()) {
    if (!record.hostMemory || record.size != size) {
      releaseBufferRecord(record);
      // At least one byte, so that an empty buffer still has an address.
      record.hostMemory = std::malloc(size_t(std::max<uint64_t>(size, 1)));
      if (!record.hostMemory) return CL_OUT_OF_HOST_MEMORY;
      record.flags |= BufferRecord::OWNS_HOST_MEMORY;
    }
    if (data && size) std::memcpy(record.hostMemory, data, size_t(size));
    if (data) record.zeroFlag = isFourByteZero(size, data) ? 1 : 0;
    record.size = size;
    record.accessMode = accessMode;
    return CL_SUCCESS;
  }

  cl_mem_flags flags = 0;
  switch (accessMode) {
  case BufferRecord::READ_WRITE: flags = CL_MEM_READ_WRITE; break;
  case BufferRecord::WRITE_ONLY: flags = CL_MEM_WRITE_ONLY; break;
  case BufferRecord::READ_ONLY: flags = CL_MEM_READ_ONLY; break;
  default: break;
  }
  // Worked out before the release below, which clears the fields it compares.
  const bool unchanged = record.memory && record.size == size && record.accessMode == accessMode;
  cl_int code = CL_SUCCESS;

  if (!unchanged) {
    // The record's old buffer goes first: it would be lost otherwise.
    releaseBufferRecord(record);
    // OpenCL refuses a buffer of 0 bytes, so an empty upload gets one over a static byte. That
    // byte has to outlive the buffer, because CL_MEM_USE_HOST_PTR keeps using its address.
    if (size == 0)
      record.memory = openCL.clCreateBuffer(context, flags | CL_MEM_USE_HOST_PTR, 1, &emptyBufferByte, &code);
    else
      record.memory = openCL.clCreateBuffer(context, flags, size_t(size), nullptr, &code);
    checkCLError(code);
    if (code == CL_SUCCESS && !record.memory) code = CL_MEM_OBJECT_ALLOCATION_FAILURE;
  }
  if (code == CL_SUCCESS && size > 0 && data) {
    const bool zero = isFourByteZero(size, data);
    if (!(unchanged && record.zeroFlag == 1 && zero)) {
      code = checkCLError(
          openCL.clEnqueueWriteBuffer(queue, record.memory, CL_TRUE, 0, size_t(size), data, 0, nullptr, nullptr));
      record.zeroFlag = zero ? 1 : 0;
    }
  }
  if (code != CL_SUCCESS) {
    // A buffer that was made but could not be filled is given back rather than lost.
    releaseBufferRecord(record);
    return code;
  }
  record.size = size;
  record.accessMode = accessMode;
  return CL_SUCCESS;
}

// Makes room for pixelCount pixels of three floats. The buffer only grows and its old contents are
// lost: with room for 5000 pixels a request for 4000 changes nothing, while 6000 allocates 18000
// floats. If that fails, staging is null and the capacity 0, so the next request tries again.
// Callers test staging themselves.
void OCLDevice::ensureStaging(int64_t pixelCount) {
  if (pixelCount <= stagingCapacity) return;
  delete[] staging;
  staging = new (std::nothrow) float[size_t(pixelCount) * 3];
  stagingCapacity = staging ? pixelCount : 0;
}

// Packs the outer rectangle row by row, three floats a pixel with no gaps, so the target needs
// outerWidth * outerHeight * 3 floats. A one-float image has its value written three times, and
// floats beyond the third of a wider pixel are left out. False means that nothing was written.
bool OCLDevice::stageRegion(const RegionRect &region, const DenoiseImage *image, float *to) {
  if (!image || !image->hasStorage() || image->width == 0 || image->height == 0) return false;
  const int floats = uploadFloats(*image);
  if (floats == 0 || image->floatsPerPixel() < floats || !insideImage(region, *image)) return false;
  const int stride = image->floatsPerPixel();
  for (int j = 0; j < region.outerHeight; j++) {
    const float *from = image->rowPtr(region.outerY + j) + int64_t(region.outerX) * stride;
    float *row = to + int64_t(j) * region.outerWidth * 3;
    if (floats == 1) {
      for (int i = 0; i < region.outerWidth; i++) row[3 * i] = row[3 * i + 1] = row[3 * i + 2] = from[i * stride];
    } else if (stride == 3) {
      std::memcpy(row, from, size_t(region.outerWidth) * 12);
    } else {
      for (int i = 0; i < region.outerWidth; i++)
        for (int c = 0; c < 3; c++) row[3 * i + c] = from[i * stride + c];
    }
  }
  return true;
}

// Copies only the inner rectangle back; the margin between it and the outer one is not written to
// the image. The source is laid out as the outer rectangle: with outerX 10, outerY 20, outerWidth
// 40 and innerX0 14, row 22 starts at float (2 * 40 + 4) * 3 = 252.
bool OCLDevice::unstageRegion(const RegionRect &region, const float *from, DenoiseImage *image) {
  // Three floats a pixel inside the image.
  if (!image || !image->hasStorage() || image->floatsPerPixel() < 3 || !insideImage(region, *image)) return false;
  const int stride = image->floatsPerPixel();
  const int columns = region.innerX1 - region.innerX0;
  // Without the test on columns, a negative count would become a huge size_t in the memcpy.
  for (int y = region.innerY0; y < region.innerY1 && columns > 0; y++) {
    const float *row = from + (int64_t(y - region.outerY) * region.outerWidth + (region.innerX0 - region.outerX)) * 3;
    float *to = image->rowPtr(y) + int64_t(region.innerX0) * stride;
    if (stride == 3) {
      std::memcpy(to, row, size_t(columns) * 12);
    } else {
      for (int i = 0; i < columns; i++)
        for (int c = 0; c < 3; c++) to[i * stride + c] = row[3 * i + c];
    }
  }
  return true;
}

// Packs the region into staging and copies that to the region's cached buffer. The image is
// checked before acquire, so one that cannot be uploaded takes no record.
BufferRecord *OCLDevice::uploadRegion(const RegionRect &region, const DenoiseImage *image) {
  if (!image || !image->hasStorage() || image->width == 0 || image->height == 0 || !bufferCache) return nullptr;
  const int floats = uploadFloats(*image);
  if (floats == 0 || image->floatsPerPixel() < floats || !insideImage(region, *image)) return nullptr;
  const int64_t pixels = int64_t(region.outerWidth) * region.outerHeight;
  ensureStaging(pixels);
  if (pixels > 0 && !staging) return nullptr;
  // The result needs no test, since the same conditions have just been checked.
  stageRegion(region, image, staging);

  BufferRecord *record = bufferCache->acquire(region, image, 1);
  if (!record) return nullptr;
  const uint64_t size = uint64_t(pixels) * 12;
  if (size == 0) return record;
  if (isEmulated()) {
    if (record->hostMemory != staging) std::memcpy(record->hostMemory, staging, size_t(size));
    return record;
  }
  // Blocking, because the next region reuses staging.
  const cl_int code =
      openCL.clEnqueueWriteBuffer(queue, record->memory, CL_TRUE, 0, size_t(size), staging, 0, nullptr, nullptr);
  return checkCLError(code) == CL_SUCCESS ? record : nullptr;
}

// With create 0, acquire finds only a record that exists for this region and image; a pair without
// one gives null. A null image gives null there too, before image is used below.
BufferRecord *OCLDevice::readRegion(const RegionRect &region, DenoiseImage *image) {
  if (!bufferCache) return nullptr;
  BufferRecord *record = bufferCache->acquire(region, image, 0);
  if (!record) return nullptr;
  // The read-back writes three floats a pixel inside the image.
  if (!image->hasStorage() || image->floatsPerPixel() < 3 || !insideImage(region, *image)) return nullptr;
  const int64_t pixels = int64_t(region.outerWidth) * region.outerHeight;
  ensureStaging(pixels);
  if (pixels > 0 && !staging) return nullptr;
  const uint64_t size = uint64_t(pixels) * 12;
  if (size > 0) {
    if (isEmulated()) {
      if (record->hostMemory != staging) std::memcpy(staging, record->hostMemory, size_t(size));
    } else {
      // A failed read leaves the image as it was.
      if (checkCLError(openCL.clEnqueueReadBuffer(queue, record->memory, CL_TRUE, 0, size_t(size), staging, 0,
                                                  nullptr, nullptr)) != CL_SUCCESS)
        return nullptr;
    }
  }

  unstageRegion(region, staging, image);
  return record;
}

// The regions go one after another through the shared staging buffer, and one that yields null
// does not stop the rest.
void OCLDevice::uploadAllRegions(const DenoiseImage *image) {
  for (int i = 0; i < regionList.count; i++) uploadRegion(regionList[i], image);
}

void OCLDevice::readAllRegions(DenoiseImage *image) {
  for (int i = 0; i < regionList.count; i++) readRegion(regionList[i], image);
}

// A null host is a successful no-op. On the emulated device the copy is finished on return
// whatever blocking says, the wait list is not used and event is not written. On a real device a
// non-blocking read needs host to stay valid until it completes.
int OCLDevice::readBuffer(BufferRecord &record, int blocking, size_t offset, size_t size, void *host,
                          cl_uint waitCount, const cl_event *waitList, cl_event *event) {
  if (!host) return CL_SUCCESS;
  if (isEmulated()) {
    if (offset + size > record.size || (size && !record.hostMemory)) return CL_INVALID_VALUE;
    if (size) std::memcpy(host, static_cast<char *>(record.hostMemory) + offset, size);
    return CL_SUCCESS;
  }
  return openCL.clEnqueueReadBuffer(queue, record.memory, blocking ? CL_TRUE : CL_FALSE, offset, size, host,
                                    waitCount, waitList, event);
}

int OCLDevice::writeBuffer(BufferRecord &record, int blocking, size_t offset, size_t size, const void *host,
                           cl_uint waitCount, const cl_event *waitList, cl_event *event) {
  if (!host) return CL_SUCCESS;
  if (isEmulated()) {
    // The bytes are already in place, and memcpy must not be given overlapping ranges.
    if (offset == 0 && host == record.hostMemory) return CL_SUCCESS;
    if (offset + size > record.size || (size && !record.hostMemory)) return CL_INVALID_VALUE;
    if (size) std::memcpy(static_cast<char *>(record.hostMemory) + offset, host, size);
    return CL_SUCCESS;
  }
  return openCL.clEnqueueWriteBuffer(queue, record.memory, blocking ? CL_TRUE : CL_FALSE, offset, size, host,
                                     waitCount, waitList, event);
}
