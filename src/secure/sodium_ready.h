// libsodium's one-time set-up (its choice of implementations and its random
// source), done before the first use by this library.
#ifndef CORVANE_SECURE_SODIUM_READY_H
#define CORVANE_SECURE_SODIUM_READY_H

namespace corvane::secure {

// True when libsodium is usable; cheap after the first call.
bool sodium_ready();

}  // namespace corvane::secure

#endif
