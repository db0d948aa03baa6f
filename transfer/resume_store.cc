/*
 * Keeps the received part of an unfinished body as a file in the target directory, so that a later
 * transfer can continue from it. A key hashed from the body's name, length and sender gives the
 * file's name and is repeated whole in a trailer behind the data. Keeping writes and flushes that
 * trailer, makes room by sweeping, then renames the temporary to the key's name; taking checks the
 * trailer, renames the file back to a temporary and cuts the trailer off. The directory itself is
 * the shared state: nothing is cached between calls, so each sweep round scans it afresh.
 */
#include "transfer/resume_store.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/bytes.h"
#include "transfer/util.h"

namespace corvane::transfer {
namespace {

constexpr char kHex[] = "0123456789abcdef";
// Domain of the key's hash: nothing else hashed here shares it.
constexpr char kKeyDomain[] = "corvane resume key 1";
// Bytes read and digested at a time.
constexpr std::size_t kReadPiece = 128 << 10;
// A directory with more entries than this many rounds of removal is not
// swept to the end: every round is a whole scan.
constexpr std::uint32_t kMaxSweepRounds = 1024;

// The length is compared first, which keeps memcmp inside the name and lets scan copy
// kResumeNameSize bytes, the terminator included. With a 16-character prefix and 32 digits, a
// matching name has 48 characters.
bool is_candidate_name(const char* name) {
  const std::size_t n = std::strlen(name);
  return n == kResumeNameSize - 1 && std::memcmp(name, kResumePrefix, sizeof kResumePrefix - 1) == 0;
}

// Totals of one scan; oldest and oldest_time mean something only when count is not 0.
struct Scan {
  std::uint32_t count;
  std::uint64_t bytes;
  char oldest[kResumeNameSize];
  std::time_t oldest_time;
  bool removed;  // one that was no good or too old went
};

// One pass over dir_fd's entries with the system call itself (no
// allocation): candidates too old or too short go, the rest are counted.
void scan(int dir_fd, const ResumeLimits& lim, std::time_t now, Scan* out) {
  *out = Scan{};
  // Opening "." gives a separate directory position, so every scan starts at the first entry and
  // dir_fd's own position does not move.
  const int d = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d < 0) return;
  alignas(8) char buf[8192];
  for (;;) {
    const long n = syscall(SYS_getdents64, d, buf, sizeof buf);
    if (n <= 0) break;
    for (long at = 0; at < n;) {
      // struct linux_dirent64: u64 ino, s64 off, u16 reclen, u8 type, name.
      std::uint16_t reclen;
      std::memcpy(&reclen, buf + at + 16, sizeof reclen);
      const char* name = buf + at + 19;
      // Advanced before the checks below, so that each continue moves on to the next entry.
      at += reclen;
      if (!is_candidate_name(name)) continue;
      struct stat st;
      if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      const bool bad = !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) < kResumeTrailerSize;
      // The second test catches times far in the future, as after the clock was set back, which
      // would otherwise look young for too long. With a max_age_s of 86400, a file aged 86400
      // seconds stays and one aged 86401 goes.
      if (bad || now - st.st_mtime > lim.max_age_s || st.st_mtime > now + lim.max_age_s) {
        if (unlinkat(dir_fd, name, 0) == 0) out->removed = true;
        continue;
      }
      ++out->count;
      out->bytes += static_cast<std::uint64_t>(st.st_size);
      // The first candidate is taken whatever its time, because oldest_time starts at zero and
      // would compare as older than any ordinary file.
      if (out->count == 1 || st.st_mtime < out->oldest_time) {
        out->oldest_time = st.st_mtime;
        std::memcpy(out->oldest, name, kResumeNameSize);
      }
    }
  }
  close(d);
}

bool read_all_at(int fd, unsigned char* out, std::size_t n, std::uint64_t offset) {
  while (n > 0) {
    const ssize_t r = pread(fd, out, n, static_cast<off_t>(offset));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    if (r == 0) {
      // An early end of file leaves errno unset, and callers return errno as their error.
      errno = EIO;
      return false;
    }
    out += r;
    n -= static_cast<std::size_t>(r);
    offset += static_cast<std::uint64_t>(r);
  }
  return true;
}

}  // namespace

// The fixed-size head carries the name's length and whether a sender follows, so the variable
// parts cannot run into each other and give two bodies the same input. The name's length is stored
// in two bytes, low first: 300 becomes 0x2C, 0x01.
ResumeKey resume_key(const char* name, std::size_t name_len, std::uint64_t length, const unsigned char* sender) {
  unsigned char head[8 + 2 + 1];
  corvane::bytes::store64_le(head, length);
  head[8] = static_cast<unsigned char>(name_len & 0xFF);
  head[9] = static_cast<unsigned char>(name_len >> 8);
  head[10] = sender != nullptr ? 1 : 0;
  crypto_generichash_state st;
  crypto_generichash_init(&st, nullptr, 0, kResumeKeySize);
  crypto_generichash_update(&st, reinterpret_cast<const unsigned char*>(kKeyDomain), sizeof kKeyDomain);
  crypto_generichash_update(&st, head, sizeof head);
  crypto_generichash_update(&st, reinterpret_cast<const unsigned char*>(name), name_len);
  if (sender != nullptr) crypto_generichash_update(&st, sender, 32);
  ResumeKey k;
  crypto_generichash_final(&st, k.id, sizeof k.id);
  sodium_memzero(&st, sizeof st);
  return k;
}

// out needs kResumeNameSize bytes. Half of the key goes into the name; the trailer holds all of it
// for the full comparison. A byte 0xa7 gives "a7".
void resume_file_name(const ResumeKey& key, char* out) {
  std::memcpy(out, kResumePrefix, sizeof kResumePrefix - 1);
  char* hex = out + sizeof kResumePrefix - 1;
  for (std::size_t i = 0; i < 16; ++i) {
    hex[2 * i] = kHex[key.id[i] >> 4];
    hex[2 * i + 1] = kHex[key.id[i] & 15];
  }
  hex[32] = '\0';
}

void encode_resume_trailer(const ResumeKey& key, const ResumePrefix& p, unsigned char* out) {
  std::memcpy(out, kResumeMagic, sizeof kResumeMagic);
  corvane::bytes::store64_le(out + 8, p.length);
  std::memcpy(out + 16, p.digest, kBodyDigestSize);
  std::memcpy(out + 32, key.id, kResumeKeySize);
}

// out is written only on success. The length is taken as stored; resume_take compares it with the
// file's size.
bool decode_resume_trailer(const unsigned char* in, const ResumeKey& key, ResumePrefix* out) {
  if (std::memcmp(in, kResumeMagic, sizeof kResumeMagic) != 0) return false;
  if (sodium_memcmp(in + 32, key.id, kResumeKeySize) != 0) return false;
  out->length = corvane::bytes::load64_le(in + 8);
  std::memcpy(out->digest, in + 16, kBodyDigestSize);
  return true;
}

void resume_sweep(int dir_fd, const ResumeLimits& lim, std::time_t now, std::uint64_t keep_bytes) {
  const std::uint32_t adding = keep_bytes != 0 ? 1 : 0;
  for (std::uint32_t round = 0; round < kMaxSweepRounds; ++round) {
    Scan s;
    scan(dir_fd, lim, now, &s);
    // Also reached when the directory could not be opened, since the counts then stay zero.
    if (s.count == 0) return;
    // With max_count 8 and one file to add, 8 candidates give 9 and the oldest goes; 7 give 8 and
    // the sweep ends.
    if (s.count + adding <= lim.max_count && s.bytes + keep_bytes <= lim.max_bytes) return;
    // Stops on failure, as the next scan could pick the same file again.
    if (unlinkat(dir_fd, s.oldest, 0) != 0) return;
  }
}

int resume_take(int dir_fd, const ResumeKey& key, const ResumeLimits& lim, std::time_t now, const char* temp,
                ResumePrefix* out, int* fd) {
  char name[kResumeNameSize];
  resume_file_name(key, name);
  const int f = openat(dir_fd, name, O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (f < 0) return ENOENT;
  struct stat st;
  unsigned char trailer[kResumeTrailerSize];
  ResumePrefix p{};
  // The order matters: the size test comes before the subtraction that finds the trailer, which
  // would wrap on a shorter file. The last test ties the stored length to the file: a prefix of
  // 1000 bytes needs a file of exactly 1064.
  const bool good = fstat(f, &st) == 0 && S_ISREG(st.st_mode) &&
                    static_cast<std::uint64_t>(st.st_size) >= kResumeTrailerSize &&
                    now - st.st_mtime <= lim.max_age_s && st.st_mtime <= now + lim.max_age_s &&
                    read_all_at(f, trailer, sizeof trailer, static_cast<std::uint64_t>(st.st_size) - kResumeTrailerSize) &&
                    decode_resume_trailer(trailer, key, &p) &&
                    p.length + kResumeTrailerSize == static_cast<std::uint64_t>(st.st_size);
  // Renamed before it is cut, so a file without its trailer never stands under a candidate's name.
  if (!good || renameat(dir_fd, name, dir_fd, temp) != 0 || ftruncate(f, static_cast<off_t>(p.length)) != 0) {
    close(f);
    unlinkat(dir_fd, name, 0);
    return ENOENT;
  }
  // Blocking again: the sink writes it as it writes any temporary.
  fcntl(f, F_SETFL, fcntl(f, F_GETFL) & ~O_NONBLOCK);
  *out = p;
  *fd = f;
  return 0;
}

void resume_drop(int dir_fd, const ResumeKey& key) {
  char name[kResumeNameSize];
  resume_file_name(key, name);
  unlinkat(dir_fd, name, 0);
}

int resume_keep(int dir_fd, int fd, const char* temp, const ResumeKey& key, const ResumePrefix& p,
                const ResumeLimits& lim, std::time_t now) {
  if (p.length == 0 || p.length + kResumeTrailerSize > lim.max_bytes) return EFBIG;
  unsigned char trailer[kResumeTrailerSize];
  encode_resume_trailer(key, p, trailer);
  // Drops whatever was written past the prefix, which p.digest does not cover, and puts the
  // trailer directly behind it.
  if (ftruncate(fd, static_cast<off_t>(p.length)) != 0) return errno;
  if (!pwrite_all(fd, trailer, sizeof trailer, p.length)) return errno;
  // Flushed before the rename, so that the candidate's name never points to data or a trailer
  // still waiting to be written.
  if (fdatasync(fd) != 0) return errno;
  // Room first: the oldest go while the new one would pass a bound.
  resume_sweep(dir_fd, lim, now, p.length + kResumeTrailerSize);
  char name[kResumeNameSize];
  resume_file_name(key, name);
  if (renameat(dir_fd, temp, dir_fd, name) != 0) return errno;
  // Flushes the directory entry, which fdatasync on the file does not cover.
  fsync(dir_fd);
  return 0;
}

int run_keep(ResumeKeepJob* k) {
  k->err = resume_keep(k->dir_fd, k->fd, k->temp, k->key, k->prefix, kResumeLimits, std::time(nullptr));
  // The temporary's name no longer exists after the rename; an empty temp records that nothing is
  // left to remove.
  if (k->err == 0) k->temp[0] = '\0';
  release_fd(&k->fd);
  return k->err;
}

// Continues d without starting or finishing it, which is the caller's part. The piece buffer lies
// on the stack, so the calling thread needs over 128 KiB of it. Reads are positioned and leave
// fd's offset alone; 300 KiB are fed as 128, 128 and 44.
int resume_digest_prefix(int fd, std::uint64_t length, BodyDigest* d) {
  alignas(64) unsigned char buf[kReadPiece];
  for (std::uint64_t at = 0; at < length;) {
    const std::size_t n = length - at < kReadPiece ? static_cast<std::size_t>(length - at) : kReadPiece;
    if (!read_all_at(fd, buf, n, at)) return errno;
    body_digest_update(d, buf, n);
    at += n;
  }
  return 0;
}

}  // namespace corvane::transfer
