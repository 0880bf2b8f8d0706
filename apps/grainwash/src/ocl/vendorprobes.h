// Whether a display hangs on a GPU, asked of the GPU vendors' driver libraries (NVIDIA's NVAPI and the
// AMD display library), behind a replaceable probe; and the vendor statistics operations beside it.
#pragma once

#include <cstdint>

#include "qutils/interfaces/progress.h"
#include "qutils/table.h"
#include "qutils/timers.h"

namespace QUtils::GPUStats {

// Vendor codes of the display probe.
enum { VENDOR_NVIDIA = 0, VENDOR_AMD = 1, VENDOR_OTHER = 3 };

class DisplayProbe {
public:
  virtual ~DisplayProbe() = default;
  // Displays (NVIDIA) or active adapters (AMD) on the PCI bus; 0 none; -1 when it cannot tell.
  virtual int displaysOnBus(int bus, int vendor, ProgressCallback *sink) = 0;
};

// The probe that asks the vendor libraries.
DisplayProbe &vendorDisplayProbe();
// Makes isDisplayAttached ask another probe (null: the vendor probe again); returns the previous one.
DisplayProbe *setDisplayProbe(DisplayProbe *probe);

// What the current probe answers for the bus and vendor code (0 NVIDIA, 1 AMD, other: none).
int isDisplayAttached(int bus, int vendor, ProgressCallback *sink);

// Opens NVAPI (tried again on every call until it opens), then the AMD display library (tried once).
// Neither library exists on this platform, so both stay closed and every vendor answer is "cannot tell".
void loadVendorLibraries();
// The two branches of the vendor probe, without opening the libraries.
int countNvidiaDisplays(int bus, ProgressCallback *sink);
int countAmdActiveAdapters(int bus);
// Clears active, then asks whether adapter index is active: 0 with the answer, -1 without an ADL2
// context or when the call fails.
int adlAdapterActive(int index, int &active);

// Usage in percent of the NVAPI GPU at position; read tells whether it was read (0 and false otherwise).
int getNvidiaGpuUsage(int position, bool &read);
// Position of the NVAPI GPU on the bus; -1 when none or when a bus query fails.
int findNvidiaGpuByBus(int bus);
// The driver version number; false when NVAPI lacks the interface or the call fails.
bool getNvidiaDriverVersion(unsigned &version);
// Dedicated and currently available dedicated video memory in bytes; both 0 when unavailable.
void getNvidiaMemoryInfo(int position, uint64_t &dedicated, uint64_t &available);

// True when the CUDA driver library can be opened (it is released again at once).
bool hasCudaDriver();

// Keeps the last ten usage samples of a set of NVAPI GPUs, sampled at most every 100 ms.
class GpuUsageMonitor {
public:
  enum { MAX_GPUS = 64, SAMPLES = 10 };

  GpuUsageMonitor();
  // Copies the GPU positions, clears the samples and restarts the timer.
  void setDevices(const Table<int> &positions);
  void sample();
  // Integer mean of the ten samples of the GPU at index in the position table; -1 outside it.
  int average(int index) const;

private:
  Timer timer;
  Table<int> positions;
  int ring = 0;
  int samples[MAX_GPUS][SAMPLES] = {};
};

} // namespace QUtils::GPUStats
