/*
 * Encodes entry headers and parses a tree's stream from chunks of whatever size, as a state
 * machine held in TreeReader. After tree_reader_init(), tree_read() goes from header to path, then
 * to a file's data and digest or a link's target, and back to the next header until the end
 * marker. need counts the bytes the current part still lacks and at those taken from the whole
 * stream, so a part cut between two chunks resumes where it stopped. Lengths are checked with the
 * header, before anything is stored by them. An error is final.
 */
#include "transfer/tree_stream.h"

#include <cstring>

#include "common/bytes.h"
#include "transfer/sink.h"

namespace corvane::transfer {
namespace {

enum ReadState : std::uint8_t { kHead, kPath, kFileData, kTarget, kDigest, kOver, kFailed };

constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;

// The failed state sticks, so later calls give kError again. why is kept as a pointer and must
// outlive the reader; the callers pass string literals.
TreeEvent fail(TreeReader* r, const char* why) {
  r->state = kFailed;
  r->error = why;
  return TreeEvent::kError;
}

// Copies up to r->need bytes into dst (of which `have` are in already).
std::size_t take_into(TreeReader* r, unsigned char* dst, const unsigned char** p, std::size_t* n) {
  // Narrowing need is lossless here, because it is taken only when it is no larger than *n.
  const std::size_t k = *n < r->need ? *n : static_cast<std::size_t>(r->need);
  std::memcpy(dst, *p, k);
  *p += k;
  *n -= k;
  r->need -= k;
  r->at += k;
  return k;
}

}  // namespace

TreeHeader decode_tree_header(const unsigned char* in) {
  TreeHeader h{};
  // Any byte value may end up in type, and the reserved bytes 1, 18 and 19 are dropped, which is
  // why header_fault() looks at the raw head as well.
  h.type = static_cast<TreeType>(in[0]);
  h.mode = bytes::load16_be(in + 2);
  h.mtime_nsec = bytes::load32_be(in + 4);
  h.mtime_sec = static_cast<std::int64_t>(bytes::load64_be(in + 8));
  h.path_len = bytes::load16_be(in + 16);
  h.data_len = bytes::load64_be(in + 20);
  return h;
}

namespace {

// The end marker: every field 0 but the count of entries.
const char* end_marker_fault(const TreeReader& r, const TreeHeader& h) {
  // Byte 0 is known to be the end type, and bytes 20 to 27 hold the count compared below.
  for (std::size_t i = 1; i < 20; ++i) {
    if (r.head[i] != 0) return "the end marker has fields set";
  }
  if (h.data_len != r.entries) return "the end marker counts other entries than the stream holds";
  if (r.at != r.total) return "bytes follow the end marker";
  return nullptr;
}

// What is wrong with an entry's header, or null; r.at is past the header.
const char* header_fault(const TreeReader& r, const TreeHeader& h) {
  if (h.type != kTreeFile && h.type != kTreeDir && h.type != kTreeLink) return "an entry of an unknown type";
  if (r.head[1] != 0 || r.head[18] != 0 || r.head[19] != 0) return "an entry's reserved bytes are set";
  if (h.mode > 07777 || (h.type == kTreeLink && h.mode != 0)) return "an entry's mode is out of range";
  if (h.mtime_nsec >= kNanosPerSecond) return "an entry's time is out of range";
  if (h.path_len == 0 || h.path_len > kMaxTreePath) return "an entry's path is empty or too long";
  if (h.type == kTreeDir && h.data_len != 0) return "a directory entry carries data";
  if (h.type == kTreeLink && (h.data_len == 0 || h.data_len > kMaxLinkTarget)) {
    return "a link's target is empty or too long";
  }
  const std::uint64_t left = r.total - r.at;
  const std::uint64_t rest = tree_entry_size(h) - kTreeHeaderSize;
  // data_len is tested by itself because the sum can wrap: a file with a 1-byte path and data_len
  // 2^64 - 1 gives a rest of only 16.
  if (h.data_len > left || rest > left) return "an entry runs past the end of the stream";
  return nullptr;
}

TreeEvent after_head(TreeReader* r) {
  const TreeHeader h = decode_tree_header(r->head);
  if (h.type == kTreeEnd) {
    if (const char* why = end_marker_fault(*r, h); why != nullptr) return fail(r, why);
    r->state = kOver;
    return TreeEvent::kEnd;
  }
  if (const char* why = header_fault(*r, h); why != nullptr) return fail(r, why);
  r->entry = h;
  r->state = kPath;
  r->need = h.path_len;
  // kMore here tells tree_read() to go on with the path in the same call; it does not reach the
  // caller.
  return TreeEvent::kMore;
}

TreeEvent after_path(TreeReader* r) {
  const std::size_t len = r->entry.path_len;
  r->path[len] = '\0';
  if (!valid_tree_path(r->path, len)) return fail(r, "an entry's path is not a valid relative path");
  // Counted only once the path is accepted; the end marker's count is compared with this.
  ++r->entries;
  r->need = r->entry.data_len;
  if (r->entry.type == kTreeFile) {
    r->state = kFileData;
    body_digest_init(&r->md);
  } else if (r->entry.type == kTreeLink) {
    r->state = kTarget;
  } else {
    r->state = kDigest;  // a directory: nothing follows; kDone comes next
    r->need = 0;
  }
  return TreeEvent::kEntry;
}

TreeEvent entry_over(TreeReader* r) {
  r->state = kHead;
  r->need = kTreeHeaderSize;
  return TreeEvent::kDone;
}

}  // namespace

void encode_tree_header(const TreeHeader& h, unsigned char* out) {
  // Clearing first leaves the reserved bytes at 0, as the reader demands.
  std::memset(out, 0, kTreeHeaderSize);
  out[0] = h.type;
  bytes::store16_be(out + 2, h.mode);
  bytes::store32_be(out + 4, h.mtime_nsec);
  bytes::store64_be(out + 8, static_cast<std::uint64_t>(h.mtime_sec));
  bytes::store16_be(out + 16, h.path_len);
  bytes::store64_be(out + 20, h.data_len);
}

bool valid_tree_path(const char* path, std::size_t len) {
  if (len == 0 || len > kMaxTreePath) return false;
  std::size_t start = 0;
  // start may equal len, so that "a/" has its empty last component tested too. For "a/b" the
  // components are [0, 1) and [2, 3), and start = 4 ends the loop.
  while (start <= len) {
    const void* slash = std::memchr(path + start, '/', len - start);
    const std::size_t end = slash != nullptr ? static_cast<std::size_t>(static_cast<const char*>(slash) - path) : len;
    if (!valid_body_name(path + start, end - start)) return false;
    start = end + 1;
  }
  return true;
}

std::uint64_t tree_entry_size(const TreeHeader& h) {
  if (h.type == kTreeEnd) return kTreeHeaderSize;
  const std::uint64_t digest = h.type == kTreeFile ? kBodyDigestSize : 0;
  return kTreeHeaderSize + h.path_len + h.data_len + digest;
}

void tree_reader_init(TreeReader* r, std::uint64_t total) {
  std::memset(static_cast<void*>(r), 0, sizeof *r);
  r->total = total;
  r->state = kHead;
  r->need = kTreeHeaderSize;
}

// One state a turn: each part is gathered whole (a header, a path, a
// target, a digest) before it is looked at, but a file's bytes pass through
// in whatever pieces they came.
TreeEvent tree_read(TreeReader* r, const unsigned char** p, std::size_t* n) {
  for (;;) {
    switch (r->state) {
      case kHead: {
        // Tested only before a header's first byte: with total 100 and at 80, the 20 bytes left
        // cannot hold even the end marker. It also keeps at from passing total.
        if (r->need == kTreeHeaderSize && r->total - r->at < kTreeHeaderSize) {
          return fail(r, "the stream ends without its end marker");
        }
        // The write position follows from need: with 10 of 28 bytes in, need is 18 and the copy
        // goes on at head + 10.
        take_into(r, r->head + (kTreeHeaderSize - r->need), p, n);
        if (r->need != 0) return TreeEvent::kMore;
        if (const TreeEvent e = after_head(r); e != TreeEvent::kMore) return e;
        break;
      }
      case kPath: {
        take_into(r, reinterpret_cast<unsigned char*>(r->path) + (r->entry.path_len - r->need), p, n);
        if (r->need != 0) return TreeEvent::kMore;
        return after_path(r);
      }
      case kFileData: {
        // Comes before the test for an empty chunk, so an empty file moves on to its digest
        // without a kData event.
        if (r->need == 0) {
          r->state = kDigest;
          r->need = kBodyDigestSize;
          break;
        }
        if (*n == 0) return TreeEvent::kMore;
        const std::size_t k = *n < r->need ? *n : static_cast<std::size_t>(r->need);
        // Points into the caller's chunk without a copy, so it is good only as long as that chunk.
        // need is lowered before the event is returned: for 10 bytes arriving as 4 and 6, the
        // second event has need 0 and its offset is 10 - 0 - 6 = 4.
        r->data = *p;
        r->data_len = k;
        body_digest_update(&r->md, *p, k);
        *p += k;
        *n -= k;
        r->need -= k;
        r->at += k;
        return TreeEvent::kData;
      }
      case kTarget: {
        const std::size_t len = static_cast<std::size_t>(r->entry.data_len);
        take_into(r, reinterpret_cast<unsigned char*>(r->target) + (len - r->need), p, n);
        if (r->need != 0) return TreeEvent::kMore;
        r->target[len] = '\0';
        // Searches the len bytes before the terminator; a NUL among them would cut the target
        // short wherever it is used as a C string.
        if (std::memchr(r->target, '\0', len) != nullptr) return fail(r, "a link's target holds a NUL");
        return entry_over(r);
      }
      case kDigest: {
        if (r->entry.type != kTreeFile) return entry_over(r);
        take_into(r, r->digest + (kBodyDigestSize - r->need), p, n);
        if (r->need != 0) return TreeEvent::kMore;
        body_digest_final(&r->md);
        // A mismatch is no stream error: the entry ends with kDone and reading goes on, so the
        // caller must look at digest_ok. Directories and links leave its old value in place.
        r->digest_ok = std::memcmp(r->md.digest, r->digest, kBodyDigestSize) == 0;
        return entry_over(r);
      }
      case kOver:
        // after_head() already found the marker at the stream's end, so bytes offered now lie
        // beyond the announced total.
        if (*n != 0) return fail(r, "bytes follow the end marker");
        return TreeEvent::kEnd;
      default:
        return TreeEvent::kError;
    }
  }
}

}  // namespace corvane::transfer
