// The listener's stored prefixes: a body whose transfer was abandoned
// (its sender fell silent or gave up, the link went, the listener was
// stopped) leaves what it had wholly written and flushed as a candidate, so
// that the same sender sending the same body again sends only the rest.
//
// A candidate is one file in the target directory, named kResumePrefix and
// the hexadecimal digits of the first 16 bytes of its key: a BLAKE2b hash
// of the body's announced name, its length and, for a secure transfer, the
// sender's public key, so that no other sender (and no other body) ever
// finds it. The file holds the prefix's bytes and, after them, a trailer of
// kResumeTrailerSize bytes:
//   0  8   kResumeMagic
//   8  u64 prefix length (little-endian)
//  16  16  the body digest (body_digest.h) of the prefix
//  32  32  the key
// The trailer is written before the file is flushed and renamed: a
// candidate is whole or absent. Its modification time is the time it was
// kept. Candidates are bounded (kResumeLimits): the oldest go first when
// there are more than max_count or they hold more than max_bytes together,
// and any older than max_age is removed at start-up and when looked for.
//
// Everything here makes plain system calls only (no allocation, no call
// into the library), so that a fault landing may keep a candidate.
#ifndef CORVANE_TRANSFER_RESUME_STORE_H
#define CORVANE_TRANSFER_RESUME_STORE_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "transfer/body_digest.h"

namespace corvane::transfer {

// Begins with the temporaries' prefix: no announced name is ever one.
constexpr char kResumePrefix[] = ".corvane-resume-";
constexpr std::size_t kResumeKeySize = 32;
constexpr std::size_t kResumeNameSize = sizeof kResumePrefix - 1 + 32 + 1;
constexpr std::size_t kResumeTrailerSize = 64;
constexpr unsigned char kResumeMagic[8] = {'c', 'v', 'r', 'e', 's', 'u', 'm', '1'};

struct ResumeLimits {
  std::uint32_t max_count;
  std::uint64_t max_bytes;  // of all candidates together
  std::int64_t max_age_s;
};
constexpr ResumeLimits kResumeLimits{8, std::uint64_t{64} << 30, 24 * 3600};

struct ResumeKey {
  unsigned char id[kResumeKeySize];
};

// A prefix: its length and digest.
struct ResumePrefix {
  std::uint64_t length;
  unsigned char digest[kBodyDigestSize];
};

// The key of a body: its announced name (name_len bytes), its length and,
// with keys, the sender's 32-byte public key (null without).
ResumeKey resume_key(const char* name, std::size_t name_len, std::uint64_t length, const unsigned char* sender);

// The candidate's file name for key: kResumePrefix and 32 hexadecimal digits.
void resume_file_name(const ResumeKey& key, char* out);

// The trailer of prefix p under key, and the reverse: false when the
// trailer is not one (magic) or names another key (compared in constant
// time).
void encode_resume_trailer(const ResumeKey& key, const ResumePrefix& p, unsigned char* out);
bool decode_resume_trailer(const unsigned char* in, const ResumeKey& key, ResumePrefix* out);

// Removes candidates older than max_age and those that are not candidates
// (too short for a trailer), then the oldest while more than max_count
// remain or they hold more than max_bytes; keep_bytes more are to be added
// (a candidate about to be kept: counted as one more). Not a candidate's name
// is never touched.
void resume_sweep(int dir_fd, const ResumeLimits& lim, std::time_t now, std::uint64_t keep_bytes);

// Takes key's candidate for a new transfer: when one exists, is younger
// than max_age and its trailer holds key, it is renamed to temp (replacing
// what is there), cut to its prefix and opened for reading and writing:
// returns 0 with *fd and *out. ENOENT when there is none; a candidate that
// is no good is removed (and ENOENT returned).
int resume_take(int dir_fd, const ResumeKey& key, const ResumeLimits& lim, std::time_t now, const char* temp,
                ResumePrefix* out, int* fd);

// Removes key's candidate, if any: a body sent whole makes it stale.
void resume_drop(int dir_fd, const ResumeKey& key);

// Keeps the file temp (open as fd) as key's candidate of prefix p: cut to
// p.length, the trailer after it, flushed, renamed; then the bounds are
// applied. Returns 0 (temp is gone) or errno (temp left for the caller to
// remove). fd stays open.
int resume_keep(int dir_fd, int fd, const char* temp, const ResumeKey& key, const ResumePrefix& p,
                const ResumeLimits& lim, std::time_t now);

// A candidate to keep off the receive path (the listener's commit worker
// runs it): the temporary, open, and what resume_keep takes. run_keep keeps
// it and closes fd; err says how it went (the temporary is left when it is
// not 0: the caller removes it).
struct ResumeKeepJob {
  int dir_fd;
  volatile int fd;  // -1 once closed
  char temp[48];
  ResumeKey key;
  ResumePrefix prefix;
  int err;
};
int run_keep(ResumeKeepJob* k);

// Feeds bytes [0, length) of fd to d; 0 or errno (EIO when the file ends
// first). For the store worker's thread: system calls only.
int resume_digest_prefix(int fd, std::uint64_t length, BodyDigest* d);

}  // namespace corvane::transfer

#endif
