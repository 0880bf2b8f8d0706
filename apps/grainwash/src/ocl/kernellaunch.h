// How the region loop sets a kernel's arguments and starts it: one interface over a real OpenCL
// kernel and over the host form of a kernel that runs on the CPU. A launch object serves one
// launch: it is made, given the kernel's arguments in their order, launched once and deleted.
#pragma once

#include <cstdint>

#include "ocl/openclapi.h"
#include "qutils/table.h"

struct BufferRecord;

class KernelLaunchInterface {
public:
  virtual ~KernelLaunchInterface() = default;
  // Every setter answers the OpenCL code, 0 on success.
  virtual int addArgValue(uint64_t value) = 0;
  // The 8 bytes at the pointer.
  virtual int addArgByPointer(const void *value) = 0;
  // n 32-bit values.
  virtual int addArgArray(const uint32_t *values, int n) = 0;
  virtual int addArgFloat(float value) = 0;
  virtual int addArgBuffer(const BufferRecord &record) = 0;
  virtual int addArgInt(int32_t value) = 0;
  // A local-memory argument of that many bytes.
  virtual int addArgLocal(int bytes) = 0;
  // The same as addArgBuffer.
  virtual int addArgBufferAgain(const BufferRecord &record) = 0;
  // Starts the kernel over the work sizes on the queue; event may be null.
  virtual int launch(cl_uint dimensions, const size_t *localSizes, const size_t *globalSizes, cl_command_queue *queue,
                     cl_event *event) = 0;
};

// A kernel of an OpenCL device. Each setter takes the next argument index and advances it, also
// when clSetKernelArg fails. The kernel belongs to the device and keeps the arguments last set.
class KernelLaunchOpenCL : public KernelLaunchInterface {
public:
  explicit KernelLaunchOpenCL(cl_kernel *kernel) : kernel(kernel) {}

  int addArgValue(uint64_t value) override;
  int addArgByPointer(const void *value) override;
  int addArgArray(const uint32_t *values, int n) override;
  int addArgFloat(float value) override;
  int addArgBuffer(const BufferRecord &record) override;
  int addArgInt(int32_t value) override;
  int addArgLocal(int bytes) override;
  int addArgBufferAgain(const BufferRecord &record) override;
  int launch(cl_uint dimensions, const size_t *localSizes, const size_t *globalSizes, cl_command_queue *queue,
             cl_event *event) override;

  // The OpenCL device's field that holds the kernel.
  cl_kernel *kernel;
  unsigned nextIndex = 0;

private:
  int set(size_t size, const void *value);
};

// The arguments of a host kernel: one entry per setter call, in call order, each the address of
// the argument's value. Values are copied into memory the emulator owns; a buffer stands as its
// host memory address, a local-memory argument as null. Every setter answers 0; subclasses run
// the host kernel over the list.
class KernelLaunchEmulator : public KernelLaunchInterface {
public:
  KernelLaunchEmulator() = default;
  ~KernelLaunchEmulator() override;
  KernelLaunchEmulator(const KernelLaunchEmulator &) = delete;
  KernelLaunchEmulator &operator=(const KernelLaunchEmulator &) = delete;

  int addArgValue(uint64_t value) override;
  int addArgByPointer(const void *value) override;
  int addArgArray(const uint32_t *values, int n) override;
  int addArgFloat(float value) override;
  int addArgBuffer(const BufferRecord &record) override;
  int addArgInt(int32_t value) override;
  int addArgLocal(int bytes) override;
  int addArgBufferAgain(const BufferRecord &record) override;

  // Argument i's value as a 32-bit int or float, or its address.
  int32_t intArg(int i) const { return *static_cast<const int32_t *>(arguments[i]); }
  float floatArg(int i) const { return *static_cast<const float *>(arguments[i]); }
  void *pointerArg(int i) const { return arguments[i]; }

  QUtils::Table<void *> arguments;
  // The copies made by the setters.
  QUtils::Table<void *> owned;

private:
  int appendCopy(const void *value, size_t size);
};
