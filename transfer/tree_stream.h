// The body of a tree send (announced with kAnnounceTree): a stream of the
// tree's entries, one after the other, then an end marker. Every number is
// most significant byte first.
//
// Entry, kTreeHeaderSize + path_len + data_len (+ 16 for a file) bytes:
//   0  u8   type: kTreeFile, kTreeDir or kTreeLink (kTreeEnd: the end marker)
//   1  u8   0
//   2  u16  mode: the permission bits (<= 07777; 0 for a link)
//   4  u32  nanoseconds of the modification time (< 10^9)
//   8  i64  seconds of the modification time (since the epoch)
//  16  u16  path_len (1..kMaxTreePath): bytes of the path that follow
//  18  u16  0
//  20  u64  data_len: a file's bytes, a link's target's bytes
//           (1..kMaxLinkTarget), 0 for a directory
//  28  path_len bytes: the entry's path relative to the tree's top, its
//      components joined by '/', each a valid_body_name (no "", ".", ".."),
//      no '/' first or last
//  ..  data_len bytes: the file's bytes, or the link's target (no NUL)
//  ..  16 bytes, a file only: the body digest (XXH3-128, body_digest.h) of
//      its bytes, so that each file is checked before it is put in place
//
// End marker, kTreeHeaderSize bytes: type kTreeEnd, every other field 0
// but data_len, which counts the entries before it. Nothing follows it.
//
// A directory comes before anything beneath it. A reader refuses whatever
// breaks a rule above, and any length past the end of the stream.
#ifndef CORVANE_TRANSFER_TREE_STREAM_H
#define CORVANE_TRANSFER_TREE_STREAM_H

#include <cstddef>
#include <cstdint>

#include "transfer/body_digest.h"

namespace corvane::transfer {

constexpr std::size_t kTreeHeaderSize = 28;
constexpr std::size_t kMaxTreePath = 4096;
constexpr std::size_t kMaxLinkTarget = 4095;

enum TreeType : std::uint8_t {
  kTreeEnd = 0,
  kTreeFile = 1,
  kTreeDir = 2,
  kTreeLink = 3,
};

struct TreeHeader {
  TreeType type;
  std::uint16_t mode;
  std::uint32_t mtime_nsec;
  std::int64_t mtime_sec;
  std::uint16_t path_len;
  std::uint64_t data_len;
};

// Writes h into out (kTreeHeaderSize bytes), and reads it back (unchecked:
// tree_read checks what it reads).
void encode_tree_header(const TreeHeader& h, unsigned char* out);
TreeHeader decode_tree_header(const unsigned char* in);

// Whether path (len bytes) is one an entry may carry: relative, its
// components joined by single '/', each a valid_body_name.
bool valid_tree_path(const char* path, std::size_t len);

// The bytes an entry takes in the stream, header to digest.
std::uint64_t tree_entry_size(const TreeHeader& h);

// ---- reading: the stream's bytes in order, in chunks of any size

enum class TreeEvent : std::uint8_t {
  kMore,   // the chunk is used up: give the next
  kEntry,  // an entry's header and path are in (TreeReader::entry, path)
  kData,   // bytes of the entry's data: data, data_len
  kDone,   // a file's digest is in (and checked: digest_ok), or a
           // directory's or link's entry is over
  kEnd,    // the end marker, at the stream's very end
  kError,  // malformed: error says what; nothing more is read
};

struct TreeReader {
  std::uint64_t total;  // the stream's length
  std::uint64_t at;     // bytes taken so far
  std::uint64_t entries;
  std::uint8_t state;
  std::uint64_t need;   // bytes left of the current part
  unsigned char head[kTreeHeaderSize];
  TreeHeader entry;
  char path[kMaxTreePath + 1];       // NUL-terminated
  char target[kMaxLinkTarget + 1];   // a link's, NUL-terminated
  unsigned char digest[kBodyDigestSize];
  BodyDigest md;
  bool digest_ok;
  const unsigned char* data;  // kData
  std::size_t data_len;
  const char* error;  // kError: what was wrong
};

// Starts a reader of a stream of total bytes.
void tree_reader_init(TreeReader* r, std::uint64_t total);

// Takes bytes from [*p, *p + *n) and advances them past what it took,
// until it has an event to say; kMore when they ran out. A link's target
// arrives whole in r->target with kDone, not as kData.
TreeEvent tree_read(TreeReader* r, const unsigned char** p, std::size_t* n);

}  // namespace corvane::transfer

#endif
