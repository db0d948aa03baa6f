// Where the listener's bodies go. A body for a file is written to a
// temporary file in the target directory and renamed into place only when it
// arrived whole; anything else removes the temporary. A character device, a
// FIFO or standard output cannot be replaced: a body for one is written
// through, in body order, and what was written stays written whatever the
// transfer's end. A sink is plain data, so that a fault landing can release
// it (release_sink) whatever it was doing. The sink's functions make plain
// system calls only, never a call into the library.
#ifndef CORVANE_TRANSFER_SINK_H
#define CORVANE_TRANSFER_SINK_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "transfer/protocol.h"

namespace corvane::transfer {

enum class SinkMode : std::uint8_t {
  kDiscard,  // digest only
  kFile,     // one fixed file: --output FILE
  kDir,      // every body under its announced name: --dir DIR
  kThrough,  // one descriptor written through in body order: --output of a device, FIFO or -
};

// Where a listener stores bodies; the caller owns dir_fd and out_fd.
struct SinkTarget {
  SinkMode mode;
  int dir_fd;        // kFile, kDir: the directory (of FILE, or DIR)
  const char* file;  // kFile: FILE's base name
  int out_fd = -1;   // kThrough: the descriptor written
};

// Temporaries are named kTempPrefix, 32 hexadecimal digits, kTempSuffix.
constexpr char kTempPrefix[] = ".corvane-";
constexpr char kTempSuffix[] = ".part";

struct Sink {
  volatile int fd;  // the temporary (or kThrough's descriptor), -1 when none
  int dir_fd;
  bool through;         // fd is the target's, written in order, never closed here
  bool placed;          // the body was renamed into place
  std::uint64_t at;     // through: the bytes written so far
  char temp[48];
  char final_name[kMaxNameLen + 1];
};

// Whether name is a base name this end may create a file under: 1 to 255
// bytes, not "." or "..", without "/" or NUL, not a temporary's name.
bool usable_file_name(const char* name, std::size_t len);

// Whether an announced name may be stored under --dir and shown: a usable
// file name that is valid UTF-8 (shortest forms, no surrogates, nothing past
// U+10FFFF) without control characters (C0, DEL, C1).
bool valid_body_name(const char* name, std::size_t len);

// The name of a body without one (generated data): "corvane-" and the
// activity's hexadecimal digits.
void generated_name(const uuid_t& act, char* out, std::size_t size);

// What a file of this type cannot be as the place of a body stored by
// rename: 0 for a regular file, else the error to refuse it with (EISDIR,
// ELOOP for a symbolic link, EEXIST for anything else).
int refusal_for_type(mode_t mode);

// Opens the temporary for a body of activity act named name (kDir). Returns
// 0 or errno; under kDir an entry of that name that exists and is not a
// regular file is refused (refusal_for_type). kDiscard opens nothing;
// kThrough takes the target's descriptor.
int open_sink(const SinkTarget& t, const uuid_t& act, const char* name, Sink* s);
// Writes body bytes at offset; 0 or errno. Written through, the bytes must
// come in body order (ESPIPE otherwise).
int write_sink(Sink* s, const void* data, std::size_t n, std::uint64_t offset);
// Flushes the temporary to the disk, renames it into place (refused when the
// place now holds something other than a regular file) and flushes the
// directory; 0 or errno. Before the rename a failure removes the temporary;
// after it (the directory not flushed) the body stays, placed is set.
// Written through, the descriptor is flushed where its file supports that.
int commit_sink(Sink* s);
// Removes the temporary, if any. Safe to repeat, and from a fault landing.
void release_sink(Sink* s);

}  // namespace corvane::transfer

#endif
