/*
 * Collects kernel arguments in call order, either for an OpenCL kernel or for one run on the host.
 * The OpenCL launcher hands each value to clSetKernelArg under a running index, while the emulator
 * builds a table of pointers. Calls must therefore follow the order of the kernel's parameters.
 */
#include "ocl/kernellaunch.h"

#include <cstdlib>
#include <cstring>

#include "ocl/devicebuffers.h"
#include "ocl/openclbinding.h"

namespace {

void push(QUtils::Table<void *> &table, void *entry) {
  table.setCount(table.count + 1);
  table[table.count - 1] = entry;
}

} // namespace

// The index advances even when the call fails. OpenCL copies the value, so the address of a local
// is enough.
int KernelLaunchOpenCL::set(size_t size, const void *value) {
  const unsigned index = nextIndex++;
  return openCL.clSetKernelArg(*kernel, index, size, value);
}

int KernelLaunchOpenCL::addArgValue(uint64_t value) { return set(8, &value); }
// Reads exactly 8 bytes from value.
int KernelLaunchOpenCL::addArgByPointer(const void *value) { return set(8, value); }
int KernelLaunchOpenCL::addArgArray(const uint32_t *values, int n) { return set(size_t(n) * 4, values); }
int KernelLaunchOpenCL::addArgFloat(float value) { return set(4, &value); }
int KernelLaunchOpenCL::addArgBuffer(const BufferRecord &record) { return set(sizeof(cl_mem), &record.memory); }
int KernelLaunchOpenCL::addArgInt(int32_t value) { return set(4, &value); }
// A size with a null value is how OpenCL reserves local memory for a work-group.
int KernelLaunchOpenCL::addArgLocal(int bytes) { return set(size_t(bytes), nullptr); }
int KernelLaunchOpenCL::addArgBufferAgain(const BufferRecord &record) { return addArgBuffer(record); }

int KernelLaunchOpenCL::launch(cl_uint dimensions, const size_t *localSizes, const size_t *globalSizes,
                               cl_command_queue *queue, cl_event *event) {
  // OpenCL takes the global sizes before the local ones, the reverse of this method's parameters.
  return openCL.clEnqueueNDRangeKernel(*queue, *kernel, dimensions, nullptr, globalSizes, localSizes, 0, nullptr,
                                       event);
}

KernelLaunchEmulator::~KernelLaunchEmulator() {
  // Only the copies are freed; arguments also holds borrowed pointers.
  for (int i = 0; i < owned.count; i++) std::free(owned[i]);
  owned.freeMem();
  arguments.freeMem();
}

int KernelLaunchEmulator::appendCopy(const void *value, size_t size) {
  // At least one byte is requested, because malloc(0) may return null and look like a failure.
  void *copy = std::malloc(size ? size : 1);
  if (!copy) return CL_OUT_OF_HOST_MEMORY;
  if (size) std::memcpy(copy, value, size);
  push(owned, copy);
  push(arguments, copy);
  return 0;
}

int KernelLaunchEmulator::addArgValue(uint64_t value) { return appendCopy(&value, 8); }
int KernelLaunchEmulator::addArgByPointer(const void *value) {
  // Borrowed, not copied: the value must outlive its use by the kernel.
  push(arguments, const_cast<void *>(value));
  return 0;
}
int KernelLaunchEmulator::addArgArray(const uint32_t *values, int n) {
  return appendCopy(values, n > 0 ? size_t(n) * 4 : 0);
}
int KernelLaunchEmulator::addArgFloat(float value) { return appendCopy(&value, 4); }
int KernelLaunchEmulator::addArgBuffer(const BufferRecord &record) {
  push(arguments, record.hostMemory);
  return 0;
}
int KernelLaunchEmulator::addArgInt(int32_t value) { return appendCopy(&value, 4); }
int KernelLaunchEmulator::addArgLocal(int) {
  // The null entry holds the place, so later arguments keep their positions.
  push(arguments, nullptr);
  return 0;
}
int KernelLaunchEmulator::addArgBufferAgain(const BufferRecord &record) { return addArgBuffer(record); }
