#include "transfer/tree_unpack.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "transfer/file_meta.h"
#include "transfer/sink.h"

namespace corvane::transfer {
namespace {

constexpr std::size_t kReadChunk = 1 << 20;
constexpr char kHex[] = "0123456789abcdef";

// A temporary's name as the sink makes them (.corvane-HEX.part): no entry of
// a tree can have one (valid_body_name refuses it).
void temp_name(char* out, std::size_t size) {
  unsigned char r[16] = {};
  std::size_t got = 0;
  while (got < sizeof r) {
    const ssize_t n = getrandom(r + got, sizeof r - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // a counter-less fallback: O_EXCL still refuses a clash
    got += static_cast<std::size_t>(n);
  }
  char hex[33];
  for (std::size_t i = 0; i < sizeof r; ++i) {
    hex[2 * i] = kHex[r[i] >> 4];
    hex[2 * i + 1] = kHex[r[i] & 15];
  }
  hex[32] = '\0';
  std::snprintf(out, size, "%s%s%s", kTempPrefix, hex, kTempSuffix);
}

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset(int f = -1) {
    if (fd >= 0) close(fd);
    fd = f;
  }
};

// What a peer can make the unpack hold is bounded: the directories whose
// mode and time wait for their contents, by the stream offset of their entry
// (8 bytes each), and the log.
constexpr std::size_t kMaxPendingDirs = std::size_t{1} << 20;
constexpr std::size_t kMaxLog = std::size_t{1} << 20;

class Unpacker {
 public:
  Unpacker(const TreeUnpackJob& job, TreeTally* t) : job_(job), t_(t) {}
  int run();

 private:
  void entry();
  void data(const unsigned char* p, std::size_t n);
  void done();
  void fail(int err);
  void log(const char* text);
  int open_parent(const char* path, char* leaf);
  int place(const char* temp);
  void apply_dirs();
  void drop_temp();

  const TreeUnpackJob& job_;
  TreeTally* t_;
  TreeReader r_{};
  // The directory of the current entry, kept open for the next one.
  char parent_path_[kMaxTreePath + 1] = {};
  std::size_t parent_len_ = 0;
  bool parent_ok_ = false;  // parent_ describes parent_path_
  Fd parent_;
  int parent_err_ = 0;
  char leaf_[kMaxNameLen + 1] = {};
  Fd file_;
  char temp_[64] = {};
  bool entry_failed_ = false;
  int write_err_ = 0;
  bool length_set_ = false;  // the file's last byte was written
  std::uint64_t entry_at_ = 0;  // the current entry's offset in the stream
  bool log_full_ = false;
  std::vector<std::uint64_t> dirs_;  // entries' offsets in the stream
};

void Unpacker::log(const char* text) {
  if (log_full_) return;
  if (t_->log_len + std::strlen(text) > kMaxLog) {
    log_full_ = true;
    text = "(more entries left out of this log)\n";
  }
  const std::size_t add = std::strlen(text);
  if (t_->log_len + add + 1 > t_->log_cap) {
    std::size_t cap = t_->log_cap == 0 ? 4096 : t_->log_cap;
    while (cap < t_->log_len + add + 1) cap *= 2;
    auto* grown = static_cast<char*>(std::realloc(t_->log, cap));
    if (grown == nullptr) return;  // the log is a report only
    t_->log = grown;
    t_->log_cap = cap;
  }
  std::memcpy(t_->log + t_->log_len, text, add);
  t_->log_len += add;
  t_->log[t_->log_len] = '\0';
}

void Unpacker::fail(int err) {
  if (entry_failed_) return;
  entry_failed_ = true;
  ++t_->failed;
  if (t_->first_err == 0) {
    t_->first_err = err;
    std::snprintf(t_->first_failed, sizeof t_->first_failed, "%s", r_.path);
  }
  char line[kMaxTreePath + 128];
  std::snprintf(line, sizeof line, "cannot store %s: %s\n", r_.path, std::strerror(err));
  log(line);
  drop_temp();
}

void Unpacker::drop_temp() {
  if (file_.fd < 0 && temp_[0] == '\0') return;
  file_.reset();
  if (temp_[0] != '\0' && parent_.fd >= 0) unlinkat(parent_.fd, temp_, 0);
  temp_[0] = '\0';
}

// Opens the directory that holds path's last component, one component at a
// time from --dir, never following a link; 0 or errno. Kept open while the
// entries that follow share it.
int Unpacker::open_parent(const char* path, char* leaf) {
  const std::size_t len = std::strlen(path);
  const char* slash = std::strrchr(path, '/');
  const std::size_t dir_len = slash == nullptr ? 0 : static_cast<std::size_t>(slash - path);
  std::memcpy(leaf, path + (slash == nullptr ? 0 : dir_len + 1), len - (slash == nullptr ? 0 : dir_len + 1) + 1);
  if (parent_ok_ && parent_len_ == dir_len && std::memcmp(parent_path_, path, dir_len) == 0) return parent_err_;
  std::memcpy(parent_path_, path, dir_len);
  parent_len_ = dir_len;
  parent_ok_ = true;
  parent_.reset();
  parent_err_ = 0;
  Fd cur(dup(job_.dir_fd));
  if (cur.fd < 0) return parent_err_ = errno;
  std::size_t start = 0;
  char comp[kMaxNameLen + 1];
  while (start < dir_len) {
    const void* next_slash = std::memchr(path + start, '/', dir_len - start);
    const std::size_t end = next_slash != nullptr ? static_cast<std::size_t>(static_cast<const char*>(next_slash) - path) : dir_len;
    const std::size_t n = end - start;
    if (n > kMaxNameLen) return parent_err_ = ENAMETOOLONG;
    std::memcpy(comp, path + start, n);
    comp[n] = '\0';
    const int next = openat(cur.fd, comp, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return parent_err_ = errno;
    cur.reset(next);
    start = end + 1;
  }
  parent_.reset(cur.fd);
  cur.fd = -1;
  return 0;
}

// Renames the temporary onto the entry's place, unless the place holds
// something that is no regular file (or, for a link, no link): 0 or errno.
// A listener that keeps existing files refuses the place of one (EEXIST);
// one that keeps backups keeps the old file as NAME~, as for a single body.
int Unpacker::place(const char* temp) {
  if (job_.clobber != Clobber::kReplace) return place_file(parent_.fd, temp, leaf_, job_.clobber);
  // Most places are new: one call then.
  if (renameat2(parent_.fd, temp, parent_.fd, leaf_, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EEXIST && errno != EINVAL && errno != ENOSYS) return errno;
  struct stat st;
  if (fstatat(parent_.fd, leaf_, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    const bool link = r_.entry.type == kTreeLink;
    if (!(link && S_ISLNK(st.st_mode))) {
      if (const int e = refusal_for_type(st.st_mode); e != 0) return e;
    }
  } else if (errno != ENOENT) {
    return errno;
  }
  if (renameat(parent_.fd, temp, parent_.fd, leaf_) != 0) return errno;
  return 0;
}

void Unpacker::entry() {
  entry_at_ = r_.at - r_.entry.path_len - kTreeHeaderSize;
  entry_failed_ = false;
  write_err_ = 0;
  length_set_ = false;
  if (const int e = open_parent(r_.path, leaf_); e != 0) {
    fail(e);
    return;
  }
  if (r_.entry.type == kTreeDir) {
    if (dirs_.size() >= kMaxPendingDirs) {
      fail(E2BIG);
      return;
    }
    if (mkdirat(parent_.fd, leaf_, 0700) != 0) {
      const int e = errno;
      struct stat st;
      if (e != EEXIST || fstatat(parent_.fd, leaf_, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
        fail(e == EEXIST ? ENOTDIR : e);
        return;
      }
    }
    // Entries beneath it may now open it.
    parent_ok_ = false;
    return;
  }
  if (r_.entry.type == kTreeFile) {
    temp_name(temp_, sizeof temp_);
    file_.reset(openat(parent_.fd, temp_, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file_.fd < 0) {
      temp_[0] = '\0';
      fail(errno);
    }
  }
}

void Unpacker::data(const unsigned char* p, std::size_t n) {
  if (entry_failed_ || file_.fd < 0 || write_err_ != 0) return;
  // The reader counted these bytes off already.
  const std::uint64_t off = r_.entry.data_len - r_.need - n;
  write_err_ = write_sparse(file_.fd, p, n, off);
  if (r_.need == 0 && n != 0) {
    // The file's last bytes: written unless their block is all zeros, and
    // then the length is set apart.
    const std::size_t tail = static_cast<std::size_t>((off + n) % kHoleBlock);
    const std::size_t from = tail == 0 || tail > n ? 0 : n - tail;
    length_set_ = false;
    for (std::size_t i = from; i < n && !length_set_; ++i) length_set_ = p[i] != 0;
  }
}

void Unpacker::done() {
  if (entry_failed_) return;
  const TreeHeader& h = r_.entry;
  if (h.type == kTreeDir) {
    dirs_.push_back(entry_at_);
    ++t_->dirs;
    if (job_.log_all) {
      char line[kMaxTreePath + 32];
      std::snprintf(line, sizeof line, "stored %s/ (directory)\n", r_.path);
      log(line);
    }
    return;
  }
  if (h.type == kTreeLink) {
    temp_name(temp_, sizeof temp_);
    if (symlinkat(r_.target, parent_.fd, temp_) != 0) {
      temp_[0] = '\0';
      fail(errno);
      return;
    }
    timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(h.mtime_sec), static_cast<long>(h.mtime_nsec)}};
    utimensat(parent_.fd, temp_, times, AT_SYMLINK_NOFOLLOW);  // a time the link cannot take is no failure
    if (const int e = place(temp_); e != 0) {
      fail(e);
      return;
    }
    temp_[0] = '\0';
    ++t_->links;
    if (job_.log_all) {
      char line[kMaxTreePath + kMaxLinkTarget + 32];
      std::snprintf(line, sizeof line, "stored %s -> %s (link)\n", r_.path, r_.target);
      log(line);
    }
    return;
  }
  int e = write_err_;
  if (e == 0 && !r_.digest_ok) e = EBADMSG;
  if (e == 0 && !length_set_) e = set_file_length(file_.fd, h.data_len);
  if (e == 0) e = apply_file_meta(file_.fd, stored_mode(h.mode, job_.umask), h.mtime_sec, h.mtime_nsec);
  if (e == 0) e = place(temp_);
  if (e != 0) {
    fail(e);
    return;
  }
  file_.reset();
  temp_[0] = '\0';
  ++t_->files;
  t_->bytes += h.data_len;
  if (job_.log_all) {
    char line[kMaxTreePath + 48];
    std::snprintf(line, sizeof line, "stored %s (%llu bytes)\n", r_.path, static_cast<unsigned long long>(h.data_len));
    log(line);
  }
}

// Deepest first, so that setting a directory's time is the last change
// beneath its parent.
// Each directory's entry is read again from the stream (checked once
// already: its header and path read back as they were).
void Unpacker::apply_dirs() {
  unsigned char head[kTreeHeaderSize + kMaxTreePath + 1];
  for (auto it = dirs_.rbegin(); it != dirs_.rend(); ++it) {
    if (pread(job_.part_fd, head, kTreeHeaderSize, static_cast<off_t>(*it)) != static_cast<ssize_t>(kTreeHeaderSize)) {
      continue;
    }
    const TreeHeader h = decode_tree_header(head);
    char* path = reinterpret_cast<char*>(head + kTreeHeaderSize);
    if (h.path_len == 0 || h.path_len > kMaxTreePath ||
        pread(job_.part_fd, path, h.path_len, static_cast<off_t>(*it + kTreeHeaderSize)) != h.path_len) {
      continue;
    }
    path[h.path_len] = '\0';
    char leaf[kMaxNameLen + 1];
    if (!valid_tree_path(path, h.path_len) || open_parent(path, leaf) != 0) continue;
    Fd d(openat(parent_.fd, leaf, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (d.fd < 0) continue;
    const mode_t mode = stored_mode(h.mode, job_.umask);
    if (const int e = apply_file_meta(d.fd, mode, h.mtime_sec, h.mtime_nsec); e != 0 && t_->first_err == 0) {
      t_->first_err = e;
      std::snprintf(t_->first_failed, sizeof t_->first_failed, "%s", path);
    }
  }
}

int Unpacker::run() {
  tree_reader_init(&r_, job_.length);
  auto buf = std::unique_ptr<unsigned char[]>(new (std::nothrow) unsigned char[kReadChunk]);
  if (!buf) return ENOMEM;
  std::uint64_t offset = 0;
  bool over = false;
  int err = 0;
  while (!over && err == 0) {
    std::size_t n = 0;
    if (offset < job_.length) {
      const std::uint64_t left = job_.length - offset;
      const ssize_t got = pread(job_.part_fd, buf.get(), left < kReadChunk ? static_cast<std::size_t>(left) : kReadChunk,
                                static_cast<off_t>(offset));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        err = got < 0 ? errno : EIO;
        break;
      }
      n = static_cast<std::size_t>(got);
      offset += n;
    }
    const unsigned char* p = buf.get();
    for (bool more = true; more && !over;) {
      switch (tree_read(&r_, &p, &n)) {
        case TreeEvent::kMore:
          more = false;
          break;
        case TreeEvent::kEntry:
          if (job_.stop != nullptr && job_.stop(job_.stop_arg)) {
            err = ECANCELED;
            over = true;
            break;
          }
          entry();
          break;
        case TreeEvent::kData:
          data(r_.data, r_.data_len);
          break;
        case TreeEvent::kDone:
          done();
          break;
        case TreeEvent::kEnd:
          over = true;
          break;
        case TreeEvent::kError:
          std::snprintf(t_->malformed, sizeof t_->malformed, "%s", r_.error);
          log((std::string("the tree's stream is malformed: ") + r_.error + "\n").c_str());
          err = EBADMSG;
          over = true;
          break;
      }
    }
  }
  drop_temp();
  apply_dirs();
  if (err == 0 && syncfs(job_.dir_fd) != 0) err = errno;
  if (err == 0) err = t_->first_err;
  if (err != 0 && t_->first_err == 0) t_->first_err = err;
  return err;
}

}  // namespace

int unpack_tree(const TreeUnpackJob& job, TreeTally* out) {
  std::memset(static_cast<void*>(out), 0, sizeof *out);
  Unpacker u(job, out);
  return u.run();
}

void tree_tally_free(TreeTally* t) {
  char* log = t->log;
  t->log = nullptr;
  t->log_len = 0;
  t->log_cap = 0;
  std::free(log);
}

}  // namespace corvane::transfer
