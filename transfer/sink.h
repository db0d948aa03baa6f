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

// What becomes of a file that stands at a body's place (kFile, kDir).
enum class Clobber : std::uint8_t {
  kReplace,  // the body replaces it, atomically
  kRefuse,   // the body is refused: at its announcement, and at the commit
             // should the name have been taken meanwhile (EEXIST)
  kBackup,   // the old file stays as NAME~ (one that exists is replaced)
};

// Where a listener stores bodies; the caller owns dir_fd and out_fd.
struct SinkTarget {
  SinkMode mode;
  int dir_fd;        // kFile, kDir: the directory (of FILE, or DIR)
  const char* file;  // kFile: FILE's base name
  int out_fd = -1;   // kThrough: the descriptor written
  Clobber clobber = Clobber::kReplace;
  // The listener's file-mode creation mask (current_umask, read at its
  // start): no stored file's permission bits are wider than it allows.
  mode_t umask = 022;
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
  // The stored file's, set at the commit (never for a target written
  // through): its permission bits, its length (a trailing run of zeros stays
  // a hole) when sized, and with timed its modification time.
  Clobber clobber;
  mode_t umask;
  bool sized;
  bool timed;
  mode_t mode;
  std::uint64_t length;
  std::int64_t mtime_sec;
  std::uint32_t mtime_nsec;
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
// What the announcement says of the stored file (after open_sink): its
// length, and with kAnnounceHasMeta its permission bits (stored_mode under
// the target's umask) and modification time; without, the mode stays
// kDefaultBodyMode under the umask. Under Clobber::kRefuse, EEXIST when
// something stands at the body's place; under kBackup, ENAMETOOLONG when
// NAME~ is no usable name. 0 or errno. Nothing for a target written through.
int prepare_sink(Sink* s, const AnnounceBody& a);
// Writes body bytes at offset; 0 or errno. Into a temporary, each range is
// written once and runs of zeros are left as holes (write_sparse). Written through, the bytes must
// come in body order (ESPIPE otherwise).
int write_sink(Sink* s, const void* data, std::size_t n, std::uint64_t offset);
// Sets the temporary's length, mode and time, flushes it to the disk,
// renames it into place (refused when the place now holds something other
// than a regular file; under Clobber::kRefuse, EEXIST when anything does,
// never replacing it; under kBackup the old file is linked as NAME~ first,
// and EISDIR or EEXIST, storing nothing, when NAME~ is a directory or other
// than a regular file) and flushes the directory; 0 or errno. Before the rename a failure removes the temporary;
// after it (the directory not flushed) the body stays, placed is set.
// Written through, the descriptor is flushed where its file supports that.
int commit_sink(Sink* s);

// Renames from to to in dir_fd unless something stands at to (EEXIST); 0
// or errno.
int rename_noreplace(int dir_fd, const char* from, const char* to);

// Puts a flushed temporary (a name made as the sink makes them, ending in
// kTempSuffix) in dir_fd at name as clobber says: commit_sink's rename. 0 or
// errno; on failure the temporary stays where it is.
int place_file(int dir_fd, const char* temp, const char* name, Clobber clobber);
// Removes the temporary, if any. Safe to repeat, and from a fault landing.
void release_sink(Sink* s);

}  // namespace corvane::transfer

#endif
