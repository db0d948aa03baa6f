// The probe of the fault-inhibited regions (tests only).
#include "rpc_util/region_probe.h"

namespace corvane::rpc {

RegionProbe region_probe = nullptr;

void set_region_probe(RegionProbe probe) { region_probe = probe; }

}  // namespace corvane::rpc
