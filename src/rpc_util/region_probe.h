// A test seam inside the packet layer's fault-inhibited regions: the heap,
// the packet log and task registration each call the probe once from within
// their region, so that a test can make a tick arrive at that instant and
// see that no task runs before the region is left.
#ifndef CORVANE_RPC_UTIL_REGION_PROBE_H
#define CORVANE_RPC_UTIL_REGION_PROBE_H

namespace corvane::rpc {

enum class Region { kHeap, kPacketLog, kTaskTable };

using RegionProbe = void (*)(Region region);

// The probe in force; null (the default) calls nothing.
extern RegionProbe region_probe;

inline void probe_region(Region region) {
  if (region_probe != nullptr) region_probe(region);
}

// Installs probe; null removes it. For the tests.
void set_region_probe(RegionProbe probe);

}  // namespace corvane::rpc

#endif
