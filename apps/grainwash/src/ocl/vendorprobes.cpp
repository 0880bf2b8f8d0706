/*
 * Asks the graphics vendors' own libraries about displays, GPU load, memory and driver version,
 * with entry points looked up at run time instead of linked. The loaded entries and GPU handles
 * live in two file-wide states, nvapi and adl, which loadVendorLibraries fills; until then, or
 * when a library has no name or does not load, the queries give their fallback answers (-1, 0 or
 * false). Display questions go through a replaceable probe, whose default loads the libraries
 * itself and then picks the vendor's count by PCI bus. The usage monitor builds on the NVIDIA load
 * query and averages its readings over a ring of samples.
 */
#include "ocl/vendorprobes.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "qutils/dynlib.h"

namespace QUtils::GPUStats {

namespace {

// NVAPI and the AMD display library are shipped for Windows only; no name is tried here.
const char *const nvapiLibraryName = nullptr;
const char *const adlLibraryName = nullptr;
const char *const cudaLibraryName = "libcuda.so.1";

// A null name means there is nothing to try. The load error is dropped because an absent vendor
// library is an ordinary answer here, reported as null.
void *openVendorLibrary(const char *name) {
  if (!name) return nullptr;
  ErrorChain ignored;
  return loadLibrary(name, ignored);
}

// NVAPI: everything is reached through nvapi_QueryInterface by interface id; 0 is success.
using NvQueryInterface = void *(*)(unsigned id);
using NvInitialize = int (*)();
using NvEnumPhysicalGPUs = int (*)(void **handles, unsigned *count);
using NvGpuUsage = int (*)(void *gpu, uint32_t *record);
using NvDriverVersion = int (*)(void *display, uint32_t *record);
using NvConnectedDisplayIds = int (*)(void *gpu, void *ids, unsigned *count, unsigned flags);
using NvBusId = int (*)(void *gpu, unsigned *bus);
using NvMemoryInfo = int (*)(void *gpu, uint32_t *record);

// An id decides which function comes back as a bare pointer, so it must stay paired with the
// matching function type above.
enum : unsigned {
  NV_INITIALIZE = 0x0150E828,
  NV_ENUM_PHYSICAL_GPUS = 0xE5AC921F,
  NV_GPU_USAGE = 0x189A1FDF,
  NV_DRIVER_VERSION = 0xF951A4D1,
  NV_CONNECTED_DISPLAY_IDS = 0x0078DBA2,
  NV_BUS_ID = 0x1BE0B8E5,
  NV_MEMORY_INFO = 0x07F9B368,
};
// Record version words: the record's size in the low 16 bits, its version above.
const uint32_t nvUsageRecordVersion = 0x10088;
const uint32_t nvDriverRecordVersion = 0x1008C;
// For example 0x20018 is version 2 with 0x18 = 24 bytes, or six 32-bit words.
const uint32_t nvMemoryRecordVersion = 0x20018;

// A null entry means the function is not available, so users test it before calling. Only the
// first gpuCount handles in gpus are valid.
struct NvapiState {
  bool initialised = false;
  NvQueryInterface queryInterface = nullptr;
  NvInitialize initialize = nullptr;
  NvEnumPhysicalGPUs enumPhysicalGPUs = nullptr;
  NvGpuUsage gpuUsage = nullptr;
  NvDriverVersion driverVersion = nullptr;
  NvConnectedDisplayIds connectedDisplayIds = nullptr;
  NvBusId busId = nullptr;
  NvMemoryInfo memoryInfo = nullptr;
  void *gpus[GpuUsageMonitor::MAX_GPUS] = {};
  unsigned gpuCount = 0;
} nvapi;

// The AMD display library; 0 is success.
using AdlAlloc = void *(*)(int size);
using AdlMainControlCreate = int (*)(AdlAlloc alloc, int connectedOnly);
using AdlNumberOfAdapters = int (*)(int *count);
using AdlAdapterInfoGet = int (*)(void *records, int size);
using Adl2MainControlCreate = int (*)(AdlAlloc alloc, int connectedOnly, void **context);
using Adl2MainControlDestroy = int (*)(void *context);
using Adl2AdapterActiveGet = int (*)(void *context, int index, int *active);

// The library's adapter record and the offset of its bus number.
const int adlAdapterRecordSize = 1572;
// Counted in bytes from the start of a record: the bus of record 2 lies at 2 * 1572 + 264 = 3408.
const int adlAdapterBusOffset = 264;

struct AdlState {
  bool tried = false;
  AdlMainControlCreate mainControlCreate = nullptr;
  AdlNumberOfAdapters numberOfAdapters = nullptr;
  AdlAdapterInfoGet adapterInfoGet = nullptr;
  Adl2MainControlCreate main2ControlCreate = nullptr;
  Adl2MainControlDestroy main2ControlDestroy = nullptr;
  Adl2AdapterActiveGet adapterActiveGet = nullptr;
  void *context = nullptr;
} adl;

// Callback through which the library gets its memory. A size of zero or less becomes 1, since
// malloc(0) may return null, which would look like a failed allocation.
void *adlAllocate(int size) { return std::malloc(size_t(size > 0 ? size : 1)); }

template <class Fn>
void lookUp(Fn &entry, void *library, const char *name) {
  entry = reinterpret_cast<Fn>(getProcAddress(library, name));
}

// Needs nvapi.queryInterface to be set. The cast is unchecked, so id and entry type have to be
// changed together.
template <class Fn>
void queryNv(Fn &entry, unsigned id) {
  entry = reinterpret_cast<Fn>(nvapi.queryInterface(id));
}

// The flag is set only at the end, so a failed load is tried again on the next call, unlike
// openAdl, which tries once.
void openNvapi() {
  if (nvapi.initialised) return;
  void *library = openVendorLibrary(nvapiLibraryName);
  if (!library) return;
  lookUp(nvapi.queryInterface, library, "nvapi_QueryInterface");
  if (!nvapi.queryInterface) return;
  queryNv(nvapi.initialize, NV_INITIALIZE);
  queryNv(nvapi.enumPhysicalGPUs, NV_ENUM_PHYSICAL_GPUS);
  queryNv(nvapi.gpuUsage, NV_GPU_USAGE);
  queryNv(nvapi.driverVersion, NV_DRIVER_VERSION);
  queryNv(nvapi.connectedDisplayIds, NV_CONNECTED_DISPLAY_IDS);
  queryNv(nvapi.busId, NV_BUS_ID);
  queryNv(nvapi.memoryInfo, NV_MEMORY_INFO);
  if (nvapi.initialize) nvapi.initialize();
  if (nvapi.enumPhysicalGPUs) {
    unsigned count = 0;
    // A failed enumeration or a count above MAX_GPUS leaves gpuCount at 0, and the queries by
    // position or bus then find no GPU.
    if (nvapi.enumPhysicalGPUs(nvapi.gpus, &count) == 0 && count <= GpuUsageMonitor::MAX_GPUS)
      nvapi.gpuCount = count;
  }
  nvapi.initialised = true;
}

void openAdl() {
  if (adl.tried) return;
  adl.tried = true;
  void *library = openVendorLibrary(adlLibraryName);
  if (!library) return;
  lookUp(adl.mainControlCreate, library, "ADL_Main_Control_Create");
  lookUp(adl.numberOfAdapters, library, "ADL_Adapter_NumberOfAdapters_Get");
  lookUp(adl.adapterInfoGet, library, "ADL_Adapter_AdapterInfo_Get");
  lookUp(adl.main2ControlCreate, library, "ADL2_Main_Control_Create");
  lookUp(adl.main2ControlDestroy, library, "ADL2_Main_Control_Destroy");
  lookUp(adl.adapterActiveGet, library, "ADL2_Adapter_Active_Get");
  if (adl.mainControlCreate) adl.mainControlCreate(adlAllocate, 1);
}

// The sign is tested before the cast, as a negative position would turn into a huge unsigned one.
bool nvGpuAt(int position) { return position >= 0 && unsigned(position) < nvapi.gpuCount; }

// Loads the libraries first, so the counts below see their entries. -1 stands for "not known": a
// negative bus, another vendor or a failed query.
class VendorDisplayProbe : public DisplayProbe {
public:
  int displaysOnBus(int bus, int vendor, ProgressCallback *sink) override {
    loadVendorLibraries();
    if (bus < 0) return -1;
    if (vendor == VENDOR_NVIDIA) return countNvidiaDisplays(bus, sink);
    if (vendor == VENDOR_AMD) return countAmdActiveAdapters(bus);
    return -1;
  }
};

VendorDisplayProbe vendorProbe;
// Never null, so isDisplayAttached can call through it unchecked.
DisplayProbe *currentProbe = &vendorProbe;

} // namespace

DisplayProbe &vendorDisplayProbe() { return vendorProbe; }

// Null brings the vendor probe back. The probe is not owned: it must outlive its use here. The
// returned pointer lets a caller restore the former one.
DisplayProbe *setDisplayProbe(DisplayProbe *probe) {
  DisplayProbe *previous = currentProbe;
  currentProbe = probe ? probe : &vendorProbe;
  return previous;
}

int isDisplayAttached(int bus, int vendor, ProgressCallback *sink) {
  return currentProbe->displaysOnBus(bus, vendor, sink);
}

void loadVendorLibraries() {
  openNvapi();
  openAdl();
}

// A GPU whose bus cannot be read is skipped, and a failed display query only warns and moves on. 0
// means the GPU was found without displays, -1 that no answer was obtained.
int countNvidiaDisplays(int bus, ProgressCallback *sink) {
  if (!nvapi.connectedDisplayIds || !nvapi.busId || nvapi.gpuCount < 1) return -1;
  for (unsigned i = 0; i < nvapi.gpuCount; i++) {
    unsigned gpuBus = 0;
    if (nvapi.busId(nvapi.gpus[i], &gpuBus) != 0 || int(gpuBus) != bus) continue;
    unsigned displays = 0;
    // With a null id array the call only reports how many displays there are.
    if (nvapi.connectedDisplayIds(nvapi.gpus[i], nullptr, &displays, 0) == 0) return int(displays);
    if (sink) sink->warning("GetConnectedDisplayIds failed for device %i\n", int(i));
  }
  return -1;
}

int countAmdActiveAdapters(int bus) {
  if (!adl.mainControlCreate || !adl.numberOfAdapters || !adl.adapterInfoGet || !adl.main2ControlCreate ||
      !adl.main2ControlDestroy || !adl.adapterActiveGet)
    return -1;
  int adapters = 0;
  if (adl.numberOfAdapters(&adapters) != 0 || adapters <= 0) return -1;
  // One block holds the records back to back; three adapters take 3 * 1572 = 4716 bytes.
  std::vector<unsigned char> records(size_t(adapters) * adlAdapterRecordSize, 0);
  const int32_t firstSize = 8;
  std::memcpy(records.data(), &firstSize, sizeof firstSize);
  if (adl.adapterInfoGet(records.data(), int(records.size())) != 0) return -1;
  if (adl.main2ControlCreate(adlAllocate, 1, &adl.context) != 0) {
    adl.context = nullptr;
    return -1;
  }
  // Stays -1 until an active adapter matches the bus, then runs 1, 2 and so on. 0 is never
  // returned: a bus with only inactive adapters also gives -1.
  int count = -1;
  for (int i = 0; i < adapters; i++) {
    int32_t recordBus = 0;
    std::memcpy(&recordBus, records.data() + size_t(i) * adlAdapterRecordSize + adlAdapterBusOffset,
                sizeof recordBus);
    if (recordBus != bus) continue;
    int active = 0;
    if (adlAdapterActive(i, active) == 0 && active) count = (count < 0 ? 0 : count) + 1;
  }
  // The context lives only for this count; clearing it makes adlAdapterActive refuse calls
  // afterwards.
  adl.main2ControlDestroy(adl.context);
  adl.context = nullptr;
  return count;
}

// Works only while countAmdActiveAdapters holds the context open. The return value tells whether
// the query succeeded, active what it found.
int adlAdapterActive(int index, int &active) {
  active = 0;
  if (!adl.context || !adl.adapterActiveGet) return -1;
  if (adl.adapterActiveGet(adl.context, index, &active) != 0) return -1;
  return 0;
}

// The position is an index into nvapi.gpus, not a bus number. read tells an idle GPU's 0 from the
// 0 of a failed query.
int getNvidiaGpuUsage(int position, bool &read) {
  read = false;
  if (!nvapi.gpuUsage || !nvGpuAt(position)) return 0;
  uint32_t record[(nvUsageRecordVersion & 0xffff) / sizeof(uint32_t)] = {};
  // The library recognises the record layout by this word, so it is set before the call. The array
  // is sized from the same constant: 0x88 = 136 bytes, 34 words.
  record[0] = nvUsageRecordVersion;
  if (nvapi.gpuUsage(nvapi.gpus[position], record) != 0) return 0;
  read = true;
  return int(record[3]);
}

// Turns a bus number into the position the usage and memory queries take. Unlike
// countNvidiaDisplays, it gives up at the first bus that cannot be read.
int findNvidiaGpuByBus(int bus) {
  if (!nvapi.busId) return -1;
  for (unsigned i = 0; i < nvapi.gpuCount; i++) {
    unsigned gpuBus = 0;
    if (nvapi.busId(nvapi.gpus[i], &gpuBus) != 0) return -1;
    if (int(gpuBus) == bus) return int(i);
  }
  return -1;
}

// On failure version keeps the caller's value.
bool getNvidiaDriverVersion(unsigned &version) {
  if (!nvapi.driverVersion) return false;
  uint32_t record[(nvDriverRecordVersion & 0xffff) / sizeof(uint32_t)] = {};
  record[0] = nvDriverRecordVersion;
  if (nvapi.driverVersion(nullptr, record) != 0) return false;
  version = record[1];
  return true;
}

void getNvidiaMemoryInfo(int position, uint64_t &dedicated, uint64_t &available) {
  dedicated = 0;
  available = 0;
  if (!nvapi.memoryInfo || !nvGpuAt(position)) return;
  // Version, dedicated, available dedicated, system, shared and currently available dedicated, in KiB.
  uint32_t record[(nvMemoryRecordVersion & 0xffff) / sizeof(uint32_t)] = {};
  record[0] = nvMemoryRecordVersion;
  if (nvapi.memoryInfo(nvapi.gpus[position], record) != 0) return;
  // Widened before multiplying: 4194304 KiB times 1024 is 2^32, which no longer fits in 32 bits.
  dedicated = uint64_t(record[1]) * 1024;
  available = uint64_t(record[5]) * 1024;
}

// Shows only that the library can be loaded, not that a CUDA device is present; the handle is
// released at once.
bool hasCudaDriver() {
  void *library = openVendorLibrary(cudaLibraryName);
  if (!library) return false;
  freeLibrary(library);
  return true;
}

GpuUsageMonitor::GpuUsageMonitor() {}

// Old samples are cleared because they belong to the former devices, and the timer restart delays
// the first new sample by a full interval.
void GpuUsageMonitor::setDevices(const Table<int> &table) {
  positions = table;
  ring = 0;
  std::memset(samples, 0, sizeof samples);
  timer.restart(1);
}

// May be called at any rate: calls less than 100 timer units after the last sample do nothing. A
// failed read is stored as 0 and so lowers the average.
void GpuUsageMonitor::sample() {
  if (timer.elapsed(1) < 100) return;
  for (int i = 0; i < positions.count && i < MAX_GPUS; i++) {
    bool read = false;
    const int usage = getNvidiaGpuUsage(positions[i], read);
    samples[i][ring] = read ? usage : 0;
  }
  // Advanced after the loop, so one round's readings share a slot; the oldest slot is overwritten
  // next.
  ring = (ring + 1) % SAMPLES;
  timer.restart(1);
}

// Divides by the full ring length, so slots not yet filled count as 0 and the average climbs until
// the ring has gone round once. The index is the place in the device table, not the GPU position.
int GpuUsageMonitor::average(int index) const {
  if (index < 0 || index >= positions.count || index >= MAX_GPUS) return -1;
  int sum = 0;
  for (int s = 0; s < SAMPLES; s++)
    sum += samples[index][s];
  return sum / SAMPLES;
}

} // namespace QUtils::GPUStats
