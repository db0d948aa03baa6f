// The listener's side of a tree send: the stream (tree_stream.h), stored
// whole in the body's part file and its digest checked, unpacked into the
// --dir directory. Nothing is ever written outside that directory: every
// entry's path is checked, and each directory on the way to an entry is
// opened by itself relative to the one before it (O_NOFOLLOW|O_DIRECTORY),
// so that no path string ever passes through a symbolic link, whether the
// link came in the tree or was in the directory already. A file is written
// to a temporary beside its place, its digest checked, its mode (within the
// umask) and time set, and then renamed into place; runs of zeros stay
// holes. A directory's mode and time are set after everything beneath it.
// An entry that cannot be stored is skipped and counted; the rest are
// still stored.
//
// Runs on the listener's commit worker: system calls only, never a call
// into the library.
#ifndef CORVANE_TRANSFER_TREE_UNPACK_H
#define CORVANE_TRANSFER_TREE_UNPACK_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "transfer/sink.h"
#include "transfer/tree_stream.h"

namespace corvane::transfer {

// What an unpack stored, and what it could not. Plain data: it lives in
// the listener's session record.
struct TreeTally {
  std::uint64_t files;
  std::uint64_t dirs;
  std::uint64_t links;
  std::uint64_t bytes;   // of the files stored
  std::uint64_t failed;  // entries not stored
  int first_err;         // errno of the first failure, 0 when none
  char first_failed[kMaxTreePath + 1];  // its path ("" for a malformed stream)
  char malformed[96];    // what was wrong with the stream, "" when nothing
  // With a log asked for: a line per entry, stored or not; else lines for
  // the failures only. Heap bytes (malloc) the session frees; null: none.
  char* volatile log;
  std::size_t log_len;
  std::size_t log_cap;
};

struct TreeUnpackJob {
  int part_fd;           // the stream, from offset 0
  std::uint64_t length;  // its length
  int dir_fd;            // --dir
  mode_t umask;          // the listener's
  bool log_all;          // log every entry, not only the failures
  Clobber clobber;       // what an entry does to a file of its name: the listener's choice
  // Asked between entries: true stops the unpack (ECANCELED). Null: never.
  bool (*stop)(void* arg);
  void* stop_arg;
};

// Unpacks the stream into job.dir_fd, filling *out (zeroed first; free
// out->log with tree_tally_free). Returns 0 when every entry was stored and
// flushed to the disk, else the errno of the first failure (EBADMSG for a
// malformed stream or an entry whose digest does not match, ECANCELED when
// stopped).
int unpack_tree(const TreeUnpackJob& job, TreeTally* out);

// Frees the tally's log; safe to repeat, and from a fault landing.
void tree_tally_free(TreeTally* t);

}  // namespace corvane::transfer

#endif
