/*
 * Converts 32-byte keys to and from base64 text and stores a private key as a one-line file. Both
 * file functions work on an open descriptor, go through the same text conversion as the public key
 * lines, and erase their text buffer before returning. System failures are reported through errno,
 * which is therefore saved around the cleanup calls.
 */
#include "secure/key_file.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "secure/sodium_ready.h"

namespace corvane::secure {
namespace {

constexpr int kVariant = sodium_base64_VARIANT_ORIGINAL;
// libsodium's length counts the terminating NUL: 32 bytes give 44 characters, so 45 in all.
static_assert(kKeyTextLen + 1 == sodium_base64_ENCODED_LEN(kKeyBytes, sodium_base64_VARIANT_ORIGINAL));
constexpr mode_t kPrivateMode = 0600;
constexpr mode_t kOthersBits = 0077;

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// write may accept only part of the data, so the loop goes on from where it stopped; a call that
// writes nothing ends it as a failure.
bool write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Reads at most cap bytes; the count, or -1 with errno.
long read_up_to(int fd, char* p, std::size_t cap) {
  std::size_t got = 0;
  while (got < cap) {
    const ssize_t r = read(fd, p + got, cap - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return static_cast<long>(got);
}

}  // namespace

void key_text(const std::uint8_t key[kKeyBytes], char out[kKeyTextLen + 1]) {
  sodium_bin2base64(out, kKeyTextLen + 1, key, kKeyBytes, kVariant);
}

bool parse_key_text(std::string_view text, std::uint8_t key[kKeyBytes]) {
  if (text.size() != kKeyTextLen || !sodium_ready()) return false;
  // Without an end pointer libsodium refuses anything but the whole text
  // decoding, padding included, with no bits set past the key.
  std::size_t n = 0;
  // A failed decode may have written part of the key, so key is zeroed. A wrong length returns
  // earlier and leaves key untouched.
  if (sodium_base642bin(key, kKeyBytes, text.data(), text.size(), nullptr, &n, nullptr, kVariant) != 0 ||
      n != kKeyBytes) {
    sodium_memzero(key, kKeyBytes);
    return false;
  }
  return true;
}

bool parse_key_line(std::string_view line, std::uint8_t key[kKeyBytes], std::string_view* comment) {
  *comment = {};
  // The comment is checked before the key is decoded. A line of 44 characters has no comment, one
  // of 45 is refused, and 46 is the shortest with a comment.
  if (line.size() > kKeyTextLen) {
    // One space, then a comment that is not empty.
    if (line[kKeyTextLen] != ' ' || line.size() == kKeyTextLen + 1) return false;
    for (char c : line.substr(kKeyTextLen + 1)) {
      if (is_control(static_cast<unsigned char>(c))) return false;
    }
  }
  if (!parse_key_text(line.substr(0, kKeyTextLen), key)) return false;
  if (line.size() > kKeyTextLen) *comment = line.substr(kKeyTextLen + 1);
  return true;
}

KeyFileError write_private_key_file(const char* path, const std::uint8_t priv[kKeyBytes]) {
  const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kPrivateMode);
  if (fd < 0) return errno == EEXIST ? KeyFileError::kExists : KeyFileError::kSystem;
  // key_text writes 44 characters and a NUL; the line feed then replaces that NUL, and 45 of the
  // 46 bytes go to the file.
  char text[kKeyFileSize + 1];
  key_text(priv, text);
  text[kKeyTextLen] = '\n';
  // The umask may have taken bits away; the owner needs read and write.
  bool ok = fchmod(fd, kPrivateMode) == 0 && write_all(fd, text, kKeyFileSize) && fsync(fd) == 0;
  sodium_memzero(text, sizeof text);
  // Taken before close and unlink, which may change errno.
  const int saved = errno;
  if (close(fd) != 0) ok = false;
  if (!ok) {
    unlink(path);
    errno = saved;
    return KeyFileError::kSystem;
  }
  return KeyFileError::kNone;
}

KeyFileError read_private_key_file(const char* path, std::uint8_t priv[kKeyBytes], unsigned* mode) {
  // Type and mode are read from the descriptor, not the path, so they describe the very file that
  // is read, even if the path is replaced meanwhile.
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return KeyFileError::kSystem;
  struct stat st = {};
  if (fstat(fd, &st) != 0) {
    const int saved = errno;
    close(fd);
    errno = saved;
    return KeyFileError::kSystem;
  }
  *mode = static_cast<unsigned>(st.st_mode & 07777);
  KeyFileError result = KeyFileError::kNone;
  // One byte more than a valid file holds: a longer file reads as 46 bytes and fails the size test
  // instead of being cut to fit.
  char text[kKeyFileSize + 1];
  long n = 0;
  if (!S_ISREG(st.st_mode)) {
    result = KeyFileError::kNotRegular;
  } else if ((st.st_mode & kOthersBits) != 0) {
    result = KeyFileError::kOpenMode;
  } else if ((n = read_up_to(fd, text, sizeof text)) < 0) {
    result = KeyFileError::kSystem;
  } else if (static_cast<std::size_t>(n) != kKeyFileSize || text[kKeyTextLen] != '\n' ||
             !parse_key_text(std::string_view(text, kKeyTextLen), priv)) {
    result = KeyFileError::kBadFormat;
  }
  const int saved = errno;
  sodium_memzero(text, sizeof text);
  close(fd);
  errno = saved;
  return result;
}

}  // namespace corvane::secure
