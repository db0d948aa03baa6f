// A stored file's metadata and holes, for the listener's store and commit
// workers: the permission bits a body is stored with, setting them and the
// modification time on the open file before it is renamed into place, and a
// write that leaves runs of zeros as holes. Plain system calls only: these
// run on worker threads and never call into the library.
#ifndef CORVANE_TRANSFER_FILE_META_H
#define CORVANE_TRANSFER_FILE_META_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace corvane::transfer {

// The mode of a body stored without announced metadata, before the umask.
constexpr mode_t kDefaultBodyMode = 0644;

// The permission bits a body announced with `announced` gets: the read,
// write and execute bits only, never wider than `umask` allows. The
// set-user-ID, set-group-ID and sticky bits are dropped: a peer must not be
// able to leave a program behind that runs as the listener's user (or
// group), and the sticky bit means nothing on a regular file here.
mode_t stored_mode(std::uint16_t announced, mode_t umask);

// The process's file-mode creation mask. Reading it means setting it for a
// moment: call once at start-up, before any other thread runs.
mode_t current_umask();

// Sets fd's permission bits to mode and its modification time to
// (sec, nsec); the access time is left alone. Call after the last write
// (a write moves the modification time). 0 or errno; EINVAL, changing
// nothing, when nsec is not below one second.
int apply_file_meta(int fd, mode_t mode, std::int64_t sec, std::uint32_t nsec);

// The block that runs of zeros are left out by: a whole aligned block of
// zeros is never written, so that it stays a hole.
constexpr std::size_t kHoleBlock = 4096;

// Writes n bytes of data at offset into a file whose range [offset,
// offset + n) holds nothing yet (or the same bytes), leaving out each piece
// of an aligned kHoleBlock that is all zeros: what was never written reads
// as zeros, and a block none of whose pieces was written stays a hole. 0 or
// errno. The file's length must be set at the end (set_file_length), since
// zeros left out at its end do not extend it.
int write_sparse(int fd, const void* data, std::size_t n, std::uint64_t offset);

// Sets the file's length, keeping a trailing run of zeros a hole; 0 or errno.
int set_file_length(int fd, std::uint64_t length);

}  // namespace corvane::transfer

#endif
