// The OpenCL implementation behind the denoiser engine: chooses the devices, makes an OCLDevice
// with context and command queue for each and builds the kernel program from the source the
// program carries; or, when QUILON_DENOISE_USE_CPU asks for it, sets up one emulated device.
#pragma once

#include <functional>

#include "ocl/ocldevice.h"
#include "ocl/opencldevices.h"
#include "qutils/charstring.h"
#include "qutils/criticalsection.h"
#include "qutils/errorchain.h"

class OCLDenoiseImpl {
public:
  OCLDenoiseImpl() = default;
  ~OCLDenoiseImpl();
  OCLDenoiseImpl(const OCLDenoiseImpl &) = delete;
  OCLDenoiseImpl &operator=(const OCLDenoiseImpl &) = delete;

  // Device choice and kernel build. Mode 1 uses the best device, mode 2 every chosen one; the
  // query may be empty. Once every device is built, a further call does nothing.
  QUtils::ErrorChain init(int mode, const QUtils::CharString &query, float transformConstant,
                          QUtils::ProgressCallback *sink);
  // Chooses the devices (none when emulating) and makes the OCLDevices with their contexts.
  QUtils::ErrorChain pickDevices(int mode, const QUtils::CharString &query);
  // Builds the embedded kernel source on every device.
  QUtils::ErrorChain loadKernel();
  // Builds this source on every device; an empty source fails. Every device is tried.
  QUtils::ErrorChain buildKernels(const QUtils::CharString &source);
  // The embedded file named base name + extension, unscrambled; empty when there is none.
  static QUtils::CharString getKernelSource(const char *baseName, const char *extension);
  // The integer value of QUILON_DENOISE_USE_CPU; 0 when unset or not a number.
  static int cpuEmulationRequested();
  // One pass: the largest noise level when the radius follows it, a plan per device (the one with
  // the most regions is taken), then the regions on one device or shared by all. 0 on success.
  int denoise(QUtils::ThreadManager *manager, int frameCount, DenoiseFrame *frames, DenoiseImage **passImages,
              DenoiseCallContext &context, int useNoise, int64_t *elapsed, DenoiseImage **guides, int remap,
              PreviewTarget *preview);
  // The largest pixel of a one-float image, at least 0; NaN never wins.
  static float findMaxNoise(const DenoiseImage *image, QUtils::ThreadManager *manager);
  // Makes the result image the frame's size (or clears it) and hands it to every device. Returns 1.
  int prepareResult(const DenoiseImage &frameImage);
  // Adds an image that is not denoised into the result image and refreshes device 0's copies.
  void addToResult(const DenoiseImage &image);
  // Copies the result image into the target, after reading device 0's cached outputs when asked.
  void fetchResult(DenoiseImage &target, int readBack);
  // Frees every device buffer; after a frame's last pass.
  void releaseBuffers();
  // Releases the result image, every device and the device manager.
  void release();

  DeviceSelection deviceSelection;
  OpenCLDeviceManager *deviceManager = nullptr;
  OCLDevice *devices = nullptr;
  int deviceCount = 0;
  DenoiseImage *resultImage = nullptr;
  float transformConstant = 0.0f;
  QUtils::ProgressCallback *progress = nullptr;
  // Guards the next-region counter of the multi-device job.
  QUtils::CriticalSection regionLock;

private:
  bool allDevicesBuilt() const;
  void readCachedRegions();
};

// Lets devices 0 to deviceCount - 1 plan in order and keeps in taken the list with the most
// regions, the earlier device's on a tie. False at once when a device cannot plan.
bool takeLargestPlan(int deviceCount, const std::function<bool(int, QUtils::Table<RegionRect> &)> &plan,
                     QUtils::Table<RegionRect> &taken);
