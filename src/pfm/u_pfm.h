// Fault management internals shared with the packet layer and the tests.
#ifndef CORVANE_PFM_U_PFM_H
#define CORVANE_PFM_U_PFM_H

#include <corvane/pfm.h>

namespace corvane::pfm {

// pfm__signal for code that runs inside a signal handler. When no cleanup
// handler is left, the process ends with _exit rather than exit, because
// exit handlers and stdio flushing are not async-signal-safe.
[[noreturn]] void signal_in_handler(status_t status);

// What the handler of a fault signal does: delivers the fault of sig, as
// the signal arriving at this instant would. Returns only for a signal that
// is not a fault signal.
void take_fault_signal(int sig);

// Installs the fault signal handlers (what pfm__init(1) does).
void install_signal_handler();
// Puts the default action back for every fault signal not inherited as
// ignored; does nothing before install_signal_handler.
void remove_signal_handler();

// The newest established cleanup record, or null.
const pfm__crec_t* newest_record();
// The record a fault has jumped to while its landing has not yet taken it
// off the list, or null.
const pfm__crec_t* landing_record();
// True while a mask is saved for the end of fault inhibition.
bool mask_saved();

}  // namespace corvane::pfm

#endif
