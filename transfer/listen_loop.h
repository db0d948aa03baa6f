// The listener's receive loop (run_listen, declared in listener.h) and the
// one request its callers may make of it while it runs.
#ifndef CORVANE_TRANSFER_LISTEN_LOOP_H
#define CORVANE_TRANSFER_LISTEN_LOOP_H

namespace corvane::transfer {

// Asks the running listener to end after the datagram at hand, as if it
// was interrupted: every activity under way is abandoned and released. For
// a report callback whose report cannot go where it must (a result line
// that cannot be written), so that the listener fails rather than stores
// bodies nobody hears of. Plain work: callable from inside the listener's
// cleanup handler.
void stop_listening();

}  // namespace corvane::transfer

#endif
