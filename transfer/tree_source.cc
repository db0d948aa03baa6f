/*
 * Turns file, directory and link arguments into one byte stream that can be read from a given
 * offset. build() walks the arguments, and append() puts each entry's encoded header, path and
 * link target into one shared buffer while adding up stream offsets and the total length; file
 * contents stay on disk. read() then finds the entry that holds an offset and serves it from that
 * buffer, from the file or from the file's digest. It needs a build() that succeeded. One file at
 * a time is open; its descriptor, index, running digest and hashed length are reset together in
 * open_item().
 */
#include "transfer/tree_source.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "transfer/sink.h"

namespace corvane::transfer {
namespace {

// The name an argument's entries go under: its last component, or for "."
// and the like the last component of the directory it names.
std::string top_name_of(const char* arg) {
  // Trailing slashes go first, so "a/b//" gives "b"; the size check keeps a lone "/" from becoming
  // empty.
  std::string s(arg);
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  const std::size_t slash = s.rfind('/');
  std::string base = slash == std::string::npos ? s : s.substr(slash + 1);
  if (base.empty() || base == "." || base == "..") {
    // With a null buffer realpath allocates its result, which is copied and then freed here. When
    // it fails, the unusable base goes back as it is and add() refuses it through valid_tree_path.
    char* real = realpath(arg, nullptr);
    if (real == nullptr) return base;
    std::string r(real);
    std::free(real);
    const std::size_t at = r.rfind('/');
    base = at == std::string::npos ? r : r.substr(at + 1);
  }
  return base;
}

std::string joined(const std::string& dir, const char* name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

// Leaves path_len and data_len at 0: append() sets the first, add() the second where the type has
// data. A link's mode is 0 because the reader refuses any other.
TreeHeader header_of(TreeType type, const struct stat& st) {
  TreeHeader h{};
  h.type = type;
  h.mode = type == kTreeLink ? 0 : static_cast<std::uint16_t>(st.st_mode & 07777);
  h.mtime_sec = st.st_mtim.tv_sec;
  h.mtime_nsec = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
  return h;
}

}  // namespace

TreeSource::~TreeSource() {
  if (fd_ >= 0) close(fd_);
}

// The caller must have set data_len already, since both the encoded header and the entry's size
// depend on it. A first directory "a" takes 28 + 1 = 29 bytes, so a 5-byte file "a/b" after it
// starts at offset 29, takes 28 + 3 + 5 + 16 = 52, and the next entry starts at 81.
void TreeSource::append(TreeItem item, const std::string& path, const std::string& target) {
  item.h.path_len = static_cast<std::uint16_t>(path.size());
  item.offset = total_;
  // An index and not a pointer, because meta_ moves when it grows.
  item.meta_at = static_cast<std::uint32_t>(meta_.size());
  meta_.resize(meta_.size() + kTreeHeaderSize);
  encode_tree_header(item.h, meta_.data() + item.meta_at);
  meta_.insert(meta_.end(), path.begin(), path.end());
  meta_.insert(meta_.end(), target.begin(), target.end());
  item.meta_len = static_cast<std::uint32_t>(meta_.size() - item.meta_at);
  total_ += tree_entry_size(item.h);
  items_.push_back(std::move(item));
}

bool TreeSource::system_error(const std::string& source, int err) {
  error_ = source + ": " + std::strerror(err);
  error_errno_ = err;
  return false;
}

std::string TreeSource::path_of(const TreeItem& item) const {
  return std::string(reinterpret_cast<const char*>(meta_.data()) + item.meta_at + kTreeHeaderSize, item.h.path_len);
}

std::string TreeSource::target_of(const TreeItem& item) const {
  if (item.h.type != kTreeLink) return "";
  return std::string(reinterpret_cast<const char*>(meta_.data()) + item.meta_at + kTreeHeaderSize + item.h.path_len,
                     static_cast<std::size_t>(item.h.data_len));
}

// An argument itself is followed when it is a link (as a one-file send
// follows it); nothing beneath it is.
bool TreeSource::add(const std::string& source, const std::string& path, bool follow) {
  // Checked before anything else, so that append() can narrow the path's length to 16 bits without
  // loss.
  if (!valid_tree_path(path.data(), path.size())) {
    error_ = path.size() > kMaxTreePath
                 ? source + ": its path in the tree is longer than " + std::to_string(kMaxTreePath) + " bytes"
                 : source + ": its name cannot be stored (a listener takes names of valid UTF-8 without control "
                            "characters, up to 255 bytes)";
    return false;
  }
  struct stat st;
  if ((follow ? stat(source.c_str(), &st) : lstat(source.c_str(), &st)) != 0) return system_error(source, errno);
  TreeItem item{};
  if (S_ISREG(st.st_mode)) {
    item.h = header_of(kTreeFile, st);
    // This size becomes a promise: later offsets and the stream's length are built on it, so
    // open_item() and file_digest() fail the read if the file no longer has it.
    item.h.data_len = static_cast<std::uint64_t>(st.st_size);
    item.source = source;
    ++counts_.files;
    counts_.bytes += item.h.data_len;
    append(std::move(item), path, "");
    return true;
  }
  if (S_ISLNK(st.st_mode)) {
    // One byte more than the limit, so that a target that is too long shows as n > kMaxLinkTarget
    // instead of being cut unnoticed. readlink adds no NUL; n alone gives the length.
    char target[kMaxLinkTarget + 1];
    const ssize_t n = readlink(source.c_str(), target, sizeof target);
    if (n < 0) return system_error(source, errno);
    if (n == 0 || static_cast<std::size_t>(n) > kMaxLinkTarget) {
      error_ = source + ": its link's target is longer than " + std::to_string(kMaxLinkTarget) + " bytes";
      return false;
    }
    item.h = header_of(kTreeLink, st);
    item.h.data_len = static_cast<std::uint64_t>(n);
    ++counts_.links;
    append(std::move(item), path, std::string(target, static_cast<std::size_t>(n)));
    return true;
  }
  if (S_ISDIR(st.st_mode)) {
    item.h = header_of(kTreeDir, st);
    ++counts_.dirs;
    // The directory's own entry must go in before add_dir() adds its contents: the receiving side
    // creates directories in stream order.
    append(std::move(item), path, "");
    return add_dir(source, path);
  }
  skipped_.push_back(source);
  return true;
}

bool TreeSource::add_dir(const std::string& source, const std::string& path) {
  DIR* d = opendir(source.c_str());
  if (d == nullptr) return system_error(source, errno);
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error; only errno tells them apart, so it is
  // cleared before the loop and saved before closedir can change it.
  errno = 0;
  while (const dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  }
  const int err = errno;
  closedir(d);
  if (err != 0) return system_error(source, err);
  // readdir gives no fixed order; sorting makes the stream's order depend on the names alone. The
  // directory is closed by now, so the recursion below holds no descriptor for each level.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (!add(joined(source, name.c_str()), path + "/" + name, false)) return false;
  }
  return true;
}

// Expects a fresh object, as earlier entries are not cleared. Arguments such as "x/a" and "y/a"
// would both land at "a" in the tree, so the second is refused.
bool TreeSource::build(std::span<const char* const> args) {
  std::set<std::string> tops;
  for (const char* arg : args) {
    const std::string top = top_name_of(arg);
    if (!tops.insert(top).second) {
      error_ = std::string(arg) + ": another argument has the same name in the tree (" + top + ")";
      return false;
    }
    if (!add(arg, top, true)) return false;
  }
  top_ = args.size() == 1 ? top_name_of(args[0]) : "";
  TreeHeader end{};
  end.type = kTreeEnd;
  end.data_len = items_.size();
  encode_tree_header(end, end_);
  total_ += kTreeHeaderSize;
  return true;
}

// ---- serving the stream
// A fault may unwind through here: no objects with destructors.

bool TreeSource::failed(const TreeItem& item, const char* how, int err) {
  // Formats into a fixed buffer, cutting a long name short. errno is set last because snprintf may
  // change it.
  std::snprintf(failure_, sizeof failure_, "%s %s", item.source.c_str(), how);
  errno = err;
  return false;
}

std::size_t TreeSource::item_at(std::uint64_t offset) const {
  // The last entry that starts at or before offset.
  std::size_t lo = 0;
  // Needs at least one entry, which read() ensures. Entry lo starts at or before offset, and entry
  // hi, if there is one, after it. With entries at 0, 29 and 81, offset 40 moves lo to 1, then hi
  // to 2, and gives 1.
  std::size_t hi = items_.size();
  while (hi - lo > 1) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (items_[mid].offset <= offset) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return lo;
}

bool TreeSource::open_item(std::size_t i) {
  if (open_ == i) return true;
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  // Cleared before the open, so that after a failure no entry counts as open and a later call
  // tries again.
  open_ = static_cast<std::size_t>(-1);
  TreeItem& item = items_[i];
  const int fd = open(item.source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return failed(item, "cannot be opened any more", errno);
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != item.h.data_len) {
    close(fd);
    return failed(item, "changed while it was sent", EIO);
  }
  fd_ = fd;
  open_ = i;
  // A newly opened file starts its digest from nothing, even if part of it was hashed during an
  // earlier opening.
  hashed_ = 0;
  body_digest_init(&md_);
  return true;
}

// The file's bytes [at, at + n), taken into its running digest when they
// follow what it holds.
bool TreeSource::read_file(TreeItem& item, std::uint64_t at, std::size_t n, unsigned char* out) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t r = pread(fd_, out + done, n - done, static_cast<off_t>(at + done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return failed(item, "cannot be read", errno);
    if (r == 0) return failed(item, "changed while it was sent (it became shorter)", EIO);
    done += static_cast<std::size_t>(r);
  }
  // Bytes count only when they start exactly where the digest stands. After [0, 100), a read of
  // [50, 150) is served but not hashed, and hashed_ stays 100. Once the digest is known, md_ is
  // final and must not be fed again.
  if (at == hashed_ && !item.digest_known) {
    body_digest_update(&md_, out, n);
    hashed_ += n;
  }
  return true;
}

// The file's digest: from the running one when every byte went through it
// in order, else by reading the file again. A file that grew is caught here.
bool TreeSource::file_digest(std::size_t i) {
  TreeItem& item = items_[i];
  if (item.digest_known) return true;
  if (!open_item(i)) return false;
  // Bytes were skipped or came out of order, so hashing restarts at 0. An empty file has 0 == 0
  // and goes straight on.
  if (hashed_ != item.h.data_len) {
    body_digest_init(&md_);
    hashed_ = 0;
    unsigned char buf[16384];
    while (hashed_ < item.h.data_len) {
      const std::uint64_t left = item.h.data_len - hashed_;
      const std::size_t k = left < sizeof buf ? static_cast<std::size_t>(left) : sizeof buf;
      // Reading at hashed_ makes read_file() advance it, which is what ends this loop. A file of
      // 40000 bytes takes steps of 16384, 16384 and 7232.
      if (!read_file(item, hashed_, k, buf)) return false;
    }
  }
  struct stat st;
  if (fstat(fd_, &st) != 0 || static_cast<std::uint64_t>(st.st_size) != item.h.data_len) {
    return failed(item, "changed while it was sent", EIO);
  }
  body_digest_final(&md_);
  // Kept with the entry because md_ is reused for the next file; a repeated read of the digest
  // then needs no file.
  std::memcpy(item.digest, md_.digest, sizeof item.digest);
  item.digest_known = true;
  return true;
}

// Bytes of entry i from `offset` (inside it), at most n; its parts in
// stream order: header, path and target from memory, data, digest.
bool TreeSource::read_item(std::size_t i, std::uint64_t offset, std::size_t n, unsigned char* out) {
  TreeItem& item = items_[i];
  // For a 5-byte file "a/b", rel 0 to 30 is header and path, 31 to 35 data, 36 to 51 digest.
  // Directories and links lie wholly in meta_, so with n cut at the entry's end, as read() does,
  // the last branch sees files only.
  std::uint64_t rel = offset - item.offset;
  while (n > 0) {
    std::size_t k;
    if (rel < item.meta_len) {
      k = std::min<std::uint64_t>(n, item.meta_len - rel);
      std::memcpy(out, meta_.data() + item.meta_at + rel, k);
    } else if (item.h.type == kTreeFile && rel < item.meta_len + item.h.data_len) {
      const std::uint64_t at = rel - item.meta_len;
      k = std::min<std::uint64_t>(n, item.h.data_len - at);
      if (!open_item(i) || !read_file(item, at, k, out)) return false;
    } else {
      const std::uint64_t at = rel - item.meta_len - item.h.data_len;
      k = std::min<std::uint64_t>(n, kBodyDigestSize - at);
      if (!file_digest(i)) return false;
      std::memcpy(out, item.digest + at, k);
    }
    out += k;
    n -= k;
    rel += k;
  }
  return true;
}

bool TreeSource::read(std::uint64_t offset, std::size_t n, unsigned char* out) {
  const std::uint64_t end_at = total_ - kTreeHeaderSize;
  while (n > 0) {
    std::size_t k;
    if (offset >= end_at) {
      k = std::min<std::uint64_t>(n, total_ - offset);
      // At the stream's very end with bytes still wanted, no step could make progress, so the call
      // fails instead of looping.
      if (k == 0) {
        errno = EIO;
        return false;
      }
      std::memcpy(out, end_ + (offset - end_at), k);
    } else {
      const std::size_t i = item_at(offset);
      // The last entry has no successor; it ends where the end marker begins.
      const std::uint64_t item_end = i + 1 < items_.size() ? items_[i + 1].offset : end_at;
      k = std::min<std::uint64_t>(n, item_end - offset);
      if (!read_item(i, offset, k, out)) return false;
    }
    out += k;
    n -= k;
    offset += k;
  }
  return true;
}

}  // namespace corvane::transfer
