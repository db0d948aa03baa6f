// Where the listener's bodies go. A body is written to a temporary file in
// the target directory and renamed into place only when it arrived whole;
// anything else removes the temporary. A sink is plain data, so that a
// fault landing can release it (release_sink) whatever it was doing.
#ifndef CORVANE_TRANSFER_SINK_H
#define CORVANE_TRANSFER_SINK_H

#include <cstddef>
#include <cstdint>

#include "transfer/protocol.h"

namespace corvane::transfer {

enum class SinkMode : std::uint8_t {
  kDiscard,  // digest only
  kFile,     // one fixed file: --output FILE
  kDir,      // every body under its announced name: --dir DIR
};

// Where a listener stores bodies; the caller owns dir_fd.
struct SinkTarget {
  SinkMode mode;
  int dir_fd;            // the directory (of FILE, or DIR)
  const char* file;      // kFile: FILE's base name
};

// Temporaries are named kTempPrefix, 32 hexadecimal digits, kTempSuffix.
constexpr char kTempPrefix[] = ".corvane-";
constexpr char kTempSuffix[] = ".part";

struct Sink {
  volatile int fd;  // the temporary, -1 when none
  int dir_fd;
  char temp[48];
  char final_name[kMaxNameLen + 1];
};

// Whether an announced name may be stored under --dir: a base name of 1 to
// 255 bytes, not "." or "..", without "/" or NUL, not a temporary's name.
bool valid_body_name(const char* name, std::size_t len);

// The name of a body without one (generated data): "corvane-" and the
// activity's hexadecimal digits.
void generated_name(const uuid_t& act, char* out, std::size_t size);

// Opens the temporary for a body of activity act named name (kDir). Returns
// 0 or errno. kDiscard opens nothing.
int open_sink(const SinkTarget& t, const uuid_t& act, const char* name, Sink* s);
// Writes body bytes at offset; 0 or errno.
int write_sink(Sink* s, const void* data, std::size_t n, std::uint64_t offset);
// Flushes the temporary to the disk and renames it into place; 0 or errno
// (the temporary is then removed).
int commit_sink(Sink* s);
// Removes the temporary, if any. Safe to repeat, and from a fault landing.
void release_sink(Sink* s);

}  // namespace corvane::transfer

#endif
