// Test helper: tree streams written by hand, entry by entry, so that a test
// can make any of them wrong on purpose.
#ifndef CORVANE_TESTS_TRANSFER_TREE_FIXTURE_H
#define CORVANE_TESTS_TRANSFER_TREE_FIXTURE_H

#include <cstdint>
#include <string>

#include "transfer/body_digest.h"
#include "transfer/tree_stream.h"

namespace corvane::test {

// Builds tree streams as byte strings. An EntrySpec describes one entry, tree_entry lays it out as
// header, path, data and, for a file, digest, and tree_stream joins entries and closes them with
// tree_end. The pieces are plain strings, so a test can also join them itself, for instance with a
// false count.
struct EntrySpec {
  transfer::TreeType type;
  std::string path;
  std::string data;  // a file's bytes, a link's target
  std::uint16_t mode = 0644;
  std::int64_t sec = 1'600'000'000;
  std::uint32_t nsec = 123'456'789;
  bool bad_digest = false;
};

inline std::string tree_digest(const std::string& data) {
  transfer::BodyDigest d;
  transfer::body_digest_init(&d);
  transfer::body_digest_update(&d, data.data(), data.size());
  transfer::body_digest_final(&d);
  return std::string(reinterpret_cast<const char*>(d.digest), sizeof d.digest);
}

inline std::string tree_entry(const EntrySpec& e) {
  transfer::TreeHeader h{};
  h.type = e.type;
  // A link is written with mode 0 whatever its spec says, so the 0644 default does not reach it.
  h.mode = e.type == transfer::kTreeLink ? 0 : e.mode;
  h.mtime_sec = e.sec;
  h.mtime_nsec = e.nsec;
  h.path_len = static_cast<std::uint16_t>(e.path.size());
  h.data_len = e.data.size();
  unsigned char head[transfer::kTreeHeaderSize];
  transfer::encode_tree_header(h, head);
  std::string s(reinterpret_cast<const char*>(head), sizeof head);
  s += e.path;
  s += e.data;
  if (e.type == transfer::kTreeFile) {
    std::string d = tree_digest(e.data);
    // Flipping one bit keeps the length and guarantees a digest that differs from the right one.
    if (e.bad_digest) d[0] = static_cast<char>(d[0] ^ 1);
    s += d;
  }
  return s;
}

inline std::string tree_end(std::uint64_t entries) {
  transfer::TreeHeader h{};
  h.type = transfer::kTreeEnd;
  // The end marker carries the entry count in the length field, and it does not count itself:
  // tree_stream passes 2 for two entries.
  h.data_len = entries;
  unsigned char head[transfer::kTreeHeaderSize];
  transfer::encode_tree_header(h, head);
  return std::string(reinterpret_cast<const char*>(head), sizeof head);
}

// The entries and their end marker.
inline std::string tree_stream(const std::initializer_list<EntrySpec>& entries) {
  std::string s;
  for (const EntrySpec& e : entries) s += tree_entry(e);
  return s + tree_end(entries.size());
}

}  // namespace corvane::test

#endif
