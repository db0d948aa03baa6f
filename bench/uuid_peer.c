/* The system's time-based UUID generator, kept in a translation unit of its
 * own: its header declares a uuid_t of its own. */
#include <uuid/uuid.h>

void peer_uuid_generate_time(unsigned char out[16]) { uuid_generate_time(out); }
