/*
 * Records which allowed processors belong to each NUMA node and deals threads out over the nodes
 * in proportion. init() must come first, since it decides whether affinity is used at all;
 * queryNodes() then fills the masks and running totals that PlacementCursor::next() walks.
 */
#include "qutils/processortopology.h"

#include <vector>

#include "core/platform/topology.h"

namespace QUtils {

void NodeMask::addMask(int& total, int& nodesUsed, const CpuMask& allowed) {
  mask &= allowed;
  if (mask.any()) {
    total += static_cast<int>(mask.count());
    ++nodesUsed;
  }
  // A running total, set even for a node with no allowed processors: nodes with 4, 0 and 4 give 4,
  // 4 and 8.
  cumulative = total;
}

void ProcessorTopology::init() {
  available = useThreadAffinity();
  nodes.freeMem();
  nodesUsed = 0;
  processorCount = 0;
  // Marks the nodes as not queried yet; queryNodes() sets 0 or more, with 0 also when the query
  // fails.
  nodeCount = -1;
}

void ProcessorTopology::queryNodes() {
  nodes.freeMem();
  nodesUsed = 0;
  processorCount = 0;
  nodeCount = 0;
  if (!available) return;
  std::vector<platform::NumaNodeCpus> found;
  std::vector<int> affinity;
  if (!platform::readNumaNodes(&found) || !platform::processAffinity(&affinity)) return;
  CpuMask allowed;
  for (int cpu : affinity)
    if (cpu >= 0 && cpu < kMaxThreadCount) allowed.set(static_cast<std::size_t>(cpu));
  nodes.reserve(static_cast<int>(found.size()), true);
  int total = 0;
  for (std::size_t i = 0; i < found.size(); ++i) {
    NodeMask& entry = nodes[static_cast<int>(i)];
    entry = NodeMask();
    entry.node = static_cast<std::int16_t>(found[i].node);
    for (int cpu : found[i].cpus)
      if (cpu >= 0 && cpu < kMaxThreadCount) entry.mask.set(static_cast<std::size_t>(cpu));
    entry.addMask(total, nodesUsed, allowed);
  }
  processorCount = total;
  nodeCount = static_cast<int>(found.size());
}

int PlacementCursor::next(const ProcessorTopology& topology) {
  if (topology.nodesUsed <= 1 || topology.processorCount <= 0) return -1;
  const ProcessorTopology& t = topology;
  // Moves on once the node's share is used up. With totals 4, 4 and 8, positions 0 to 3 give index
  // 0 and position 4 skips to index 2, as the middle node adds nothing.
  if (processor_ >= t.nodes[node_].cumulative) {
    while (node_ + 1 < t.nodeCount && t.nodes[node_].cumulative <= processor_) ++node_;
  }
  int chosen = node_;
  if (++processor_ >= topology.processorCount) {
    processor_ = 0;
    node_ = 0;
  }
  return chosen;
}

}  // namespace QUtils
