// Where the sender's body comes from: a file read with pread, or generated
// data that depends only on the offset.
#ifndef CORVANE_TRANSFER_SOURCE_H
#define CORVANE_TRANSFER_SOURCE_H

#include <cstddef>
#include <cstdint>

namespace corvane::transfer {

class TreeSource;

struct BodySource {
  int fd;  // -1: generated data
  std::uint64_t length;
  const char* name;  // the base name announced; "" for generated data
  // What the announcement says beside the name: kAnnounce* flags, and with
  // kAnnounceHasMeta the file's permission bits and modification time.
  std::uint16_t flags;
  std::uint16_t mode;
  std::uint32_t mtime_nsec;
  std::int64_t mtime_sec;
  // Set for a tree send (kAnnounceTree): the body is that stream, read
  // through it; fd is unused then. Owned by the caller.
  TreeSource* tree = nullptr;
};

// Copies body bytes [offset, offset + n) to out: generated, the file's, or
// the tree's stream; false when a file could not be read (errno set).
bool read_body(const BodySource& b, std::uint64_t offset, std::size_t n, unsigned char* out);

// The generated body's bytes at [offset, offset + n).
void generate_body(std::uint64_t offset, std::size_t n, unsigned char* out);

// Whether the size a regular file's fstat gives is its length: not for a
// file of size 0 (empty, or one of /proc that holds more all the same), nor
// for any file of a file system whose sizes are made up (proc, sysfs and
// their kin). Such a file is read to its end instead.
bool size_is_length(int fd, std::uint64_t size);

// Opens path as a body. Returns 0 and the descriptor in *fd, or errno with
// *what naming the failure. out->name points into path (its base name).
int open_body(const char* path, int* fd, BodySource* out, const char** what);

}  // namespace corvane::transfer

#endif
