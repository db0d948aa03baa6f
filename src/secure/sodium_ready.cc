#include "secure/sodium_ready.h"

#include <sodium.h>

namespace corvane::secure {

// sodium_init returns 1 when it had been done before.
bool sodium_ready() { return sodium_init() >= 0; }

}  // namespace corvane::secure
