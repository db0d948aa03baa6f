// How the transfer commands take interrupts (SIGINT, SIGTERM, SIGHUP,
// SIGQUIT). From the start of the work they are faults, held back
// everywhere but inside the engine's cleanup handler, whose landing releases
// what the engine holds (run_listen, run_send). Once the engine has ended
// and released everything, an interrupt ends the command at once. So an
// interrupt never meets the program outside a handler, and never leaves a
// temporary behind.
#ifndef CORVANE_TOOLS_INTERRUPTS_H
#define CORVANE_TOOLS_INTERRUPTS_H

#include <corvane/corvane.h>

namespace corvane::tool {

// The exit status of an interrupted command, as a shell reports a SIGINT.
constexpr int kExitInterrupted = 130;

// The fault signals become faults, held back until the engine takes them.
// Call before the work's first resource is made; a child of fork inherits
// the hold.
void hold_interrupts();

// After the engine ended (everything it held released): from here an
// interrupt writes "corvane: COMMAND: interrupted" to standard error and
// ends the process with kExitInterrupted, one that came meanwhile at once.
// A signal the process inherited as ignored stays ignored.
void end_on_interrupt();

// Whether the work was interrupted: a fault that a termination signal
// raised, or one of those signals waiting while interrupts are held.
bool is_interrupt(status_t fault);
bool interrupt_waiting();

}  // namespace corvane::tool

#endif
