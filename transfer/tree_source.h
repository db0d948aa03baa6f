// The sender's side of a tree send: the arguments walked into a list of
// entries (tree_stream.h), the stream's exact length known before the first
// byte goes, and the stream served by offset as a body whose bytes come
// from memory (headers, paths, link targets) or from the files themselves,
// opened one at a time when their bytes are wanted.
#ifndef CORVANE_TRANSFER_TREE_SOURCE_H
#define CORVANE_TRANSFER_TREE_SOURCE_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "transfer/body_digest.h"
#include "transfer/tree_stream.h"

namespace corvane::transfer {

struct TreeItem {
  TreeHeader h;
  std::uint64_t offset;  // of the entry's header in the stream
  std::uint32_t meta_at;  // its header, path (and a link's target) in TreeSource::meta
  std::uint32_t meta_len;
  std::string source;  // a file: where to read it
  unsigned char digest[kBodyDigestSize];
  bool digest_known;
};

struct TreeCounts {
  std::uint64_t files = 0;
  std::uint64_t dirs = 0;
  std::uint64_t links = 0;
  std::uint64_t bytes = 0;  // of the files
};

class TreeSource {
 public:
  TreeSource() = default;
  TreeSource(const TreeSource&) = delete;
  TreeSource& operator=(const TreeSource&) = delete;
  ~TreeSource();

  // Walks the arguments: a regular file is one entry under its base name, a
  // directory its entry and everything beneath it (sorted by name), a
  // symbolic link a link entry (its target is not followed), anything else
  // is skipped and named in skipped(). Returns false with error() naming
  // the path that cannot be sent (unreadable, a name the listener cannot
  // store, a path or target too long, two arguments of one name).
  bool build(std::span<const char* const> args);

  // The stream's length, and its bytes at [offset, offset + n): false when
  // a file could not be read or changed size (errno set, failure() says
  // which and how).
  std::uint64_t length() const { return total_; }
  bool read(std::uint64_t offset, std::size_t n, unsigned char* out);

  // The name to announce: the base name of a lone argument, else "".
  const std::string& top_name() const { return top_; }
  const std::vector<TreeItem>& items() const { return items_; }
  const std::vector<std::string>& skipped() const { return skipped_; }
  const TreeCounts& counts() const { return counts_; }
  const std::string& error() const { return error_; }
  // The system error behind error(), or 0 when the arguments themselves
  // cannot be sent (a name, a length, two of one name).
  int error_errno() const { return error_errno_; }
  // An entry's path in the tree, and a link's target.
  std::string path_of(const TreeItem& item) const;
  std::string target_of(const TreeItem& item) const;
  const char* failure() const { return failure_; }

 private:
  bool add(const std::string& source, const std::string& path, bool follow);
  bool system_error(const std::string& source, int err);
  bool add_dir(const std::string& source, const std::string& path);
  void append(TreeItem item, const std::string& path, const std::string& target);
  bool read_item(std::size_t i, std::uint64_t offset, std::size_t n, unsigned char* out);
  bool read_file(TreeItem& item, std::uint64_t at, std::size_t n, unsigned char* out);
  bool open_item(std::size_t i);
  bool file_digest(std::size_t i);
  bool failed(const TreeItem& item, const char* how, int err);
  std::size_t item_at(std::uint64_t offset) const;

  std::vector<TreeItem> items_;
  std::vector<unsigned char> meta_;
  unsigned char end_[kTreeHeaderSize] = {};
  std::uint64_t total_ = 0;
  std::string top_;
  std::vector<std::string> skipped_;
  TreeCounts counts_;
  std::string error_;
  int error_errno_ = 0;
  // Filled while the body is read, where a fault may unwind: plain bytes.
  char failure_[kMaxTreePath + 128] = {};
  // The file being read: its item, descriptor, and how much of it is in
  // the running digest.
  std::size_t open_ = static_cast<std::size_t>(-1);
  int fd_ = -1;
  std::uint64_t hashed_ = 0;
  BodyDigest md_{};
};

}  // namespace corvane::transfer

#endif
