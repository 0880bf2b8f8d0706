// NUMA placement information of a thread manager: one CPU mask per node, restricted to the
// process's affinity, and the cursor that spreads a run's workers over the nodes.
#pragma once

#include <bitset>
#include <cstdint>

#include "qutils/processors.h"
#include "qutils/table.h"

namespace QUtils {

using CpuMask = std::bitset<kMaxThreadCount>;

struct NodeMask {
  std::int16_t node = 0;
  CpuMask mask;
  int cumulative = 0;  // CPUs of this entry and all entries before it

  // Restricts the mask to allowed; a non-empty result adds its CPUs to total and counts the node.
  void addMask(int& total, int& nodesUsed, const CpuMask& allowed);
};

class ProcessorTopology {
 public:
  ProcessorTopology() = default;
  ProcessorTopology(const ProcessorTopology&) = delete;
  ProcessorTopology& operator=(const ProcessorTopology&) = delete;

  // Placement is available unless thread affinity is off; counts start empty, nodeCount -1.
  void init();
  // Builds the node table from the NUMA node CPU lists and the process affinity.
  void queryNodes();

  bool available = false;
  Table<NodeMask, 100> nodes;
  int nodesUsed = 0;
  int processorCount = 0;
  int nodeCount = -1;  // -1 until queryNodes ran
};

// Spreads the workers of one run: the first fill the first node's CPUs, the next the second
// node, and more workers than CPUs start again at the first node.
class PlacementCursor {
 public:
  // Index of the node entry for the next worker; -1 when there is no placement (one node or none).
  int next(const ProcessorTopology& topology);

 private:
  int node_ = 0;
  int processor_ = 0;
};

}  // namespace QUtils
