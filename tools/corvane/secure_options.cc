/*
 * Turns the key options of listen, send and demo into filled ListenKeys or SendKeys, printing the
 * reason and returning an exit status when an option or a file is refused. A loader first checks
 * which options were given together, then reads the text key lines and the private key, and
 * registers the packet protection last, so a refused command line registers nothing. Key files
 * other than the private one are read whole into a string and walked line by line by a callback
 * that can stop early. The holders own the key material and erase it when destroyed.
 */
#include "secure_options.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "commands.h"
#include "secure/key_file.h"
#include "secure/noise_handshake.h"

namespace corvane::tool::transfer {
namespace {

namespace secure = corvane::secure;

// The most bytes of an authorized or peer file read.
constexpr off_t kMaxKeyListBytes = 1 << 20;

// The whole of a small text file; false with errno set (EFBIG when it is
// larger than kMaxKeyListBytes).
bool read_small_file(const char* path, std::string* out) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st{};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxKeyListBytes) {
    const int e = errno == 0 || S_ISREG(st.st_mode) ? EFBIG : EINVAL;
    close(fd);
    errno = e;
    return false;
  }
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    // A signal that arrives before any byte was read is no failure: the read is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may overwrite errno, which the callers print as the reason, so it is saved around
      // the call.
      const int e = errno;
      close(fd);
      errno = e;
      return false;
    }
    if (n == 0) break;
    out->append(buf, static_cast<std::size_t>(n));
    // The size is checked again because the file can grow after fstat. Exactly 1048576 bytes still
    // pass; at most one buffer beyond that is held before giving up.
    if (out->size() > static_cast<std::size_t>(kMaxKeyListBytes)) {
      close(fd);
      errno = EFBIG;
      return false;
    }
  }
  close(fd);
  return true;
}

// Only the first character counts: a line of blanks, or a # after a blank, is not skipped and goes
// to the visitor.
bool skipped_line(std::string_view line) { return line.empty() || line[0] == '#'; }

// Each line of text that is not skipped, with its number, until visit
// returns false; false then.
template <typename Visit>
bool each_line(std::string_view text, Visit visit) {
  std::size_t number = 0;
  while (!text.empty()) {
    ++number;
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    // Drops the CR of a CRLF ending before the skip test, so an empty line of such a file still
    // counts as empty.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (skipped_line(line)) continue;
    if (!visit(line, number)) return false;
  }
  return true;
}

int read_authorized(const char* path, std::vector<AuthorizedKey>* out) {
  std::string text;
  if (!read_small_file(path, &text)) {
    complain_file("listen", path, errno);
    return kExitUsage;
  }
  const std::string quoted = shell_quoted(path);
  const bool ok = each_line(text, [&](std::string_view line, std::size_t number) {
    AuthorizedKey k{};
    std::string_view comment;
    if (!secure::parse_key_line(line, k.key, &comment)) {
      complain("listen: %s, line %zu: not a public key line (44 characters of base64, then an optional comment)",
               quoted.c_str(), number);
      return false;
    }
    // Tested before the append: key number 4096 is taken and the next one refuses the whole file.
    // Skipped lines don't count.
    if (out->size() >= kMaxAuthorized) {
      complain("listen: %s: more than %zu keys", quoted.c_str(), kMaxAuthorized);
      return false;
    }
    // A longer comment is cut to kCommentMax bytes, not refused; the rest of the field keeps the
    // zeros from k{}.
    const std::size_t n = comment.size() < corvane::transfer::kCommentMax ? comment.size() : corvane::transfer::kCommentMax;
    std::memcpy(k.comment, comment.data(), n);
    out->push_back(k);
    return true;
  });
  if (!ok) return kExitUsage;
  // Reached by a file that is empty or holds only blank and # lines.
  if (out->empty()) {
    complain("listen: %s: no key lines: no sender could be served", quoted.c_str());
    return kExitUsage;
  }
  return kExitOk;
}

// A non-null peer wins and peer_file is then not looked at; with peer null, peer_file must be a
// path.
int read_peer_key(const char* peer, const char* peer_file, std::uint8_t key[secure::kDhLen]) {
  std::string_view comment;
  if (peer != nullptr) {
    if (secure::parse_key_line(peer, key, &comment)) return kExitOk;
    complain("send: --peer %s: not a public key (44 characters of base64)", shell_quoted(peer).c_str());
    return kExitUsage;
  }
  std::string text;
  if (!read_small_file(peer_file, &text)) {
    complain_file("send", peer_file, errno);
    return kExitUsage;
  }
  bool found = false;
  // The visitor returns false whatever it finds, so only the first line that is not skipped is
  // tried and later ones are ignored. each_line's own result therefore says nothing about success;
  // found does, and it stays false when no line was visited.
  each_line(text, [&](std::string_view line, std::size_t) {
    found = secure::parse_key_line(line, key, &comment);
    return false;
  });
  if (found) return kExitOk;
  complain("send: %s: its first line is not a public key line", shell_quoted(peer_file).c_str());
  return kExitUsage;
}

bool register_protection(const char* command) {
  if (const status_t st = corvane::transfer::register_secure(); st != 0) {
    char text[100];
    complain("%s: cannot register the packet protection: %s", command, error__c_text(&st, text, sizeof text));
    return false;
  }
  return true;
}

}  // namespace

int load_private_key(const char* command, const char* path, secure::KeyPair* out) {
  const std::string quoted = shell_quoted(path);
  unsigned mode = 0;
  const secure::KeyFileError e = secure::read_private_key_file(path, out->priv, &mode);
  // Saved at once, since deriving the public key and wiping the pair come before errno is
  // reported.
  const int saved = errno;
  const bool ok = e == secure::KeyFileError::kNone && secure::x25519_public(out->priv, out->pub);
  // Any failure leaves the caller a zeroed pair, never a private key without its public half.
  if (!ok) sodium_memzero(out, sizeof *out);
  switch (e) {
    case secure::KeyFileError::kNone:
      break;
    case secure::KeyFileError::kSystem:
    case secure::KeyFileError::kExists:
      complain_file(command, path, saved);
      return kExitFailed;
    case secure::KeyFileError::kNotRegular:
      complain("%s: %s: not a regular file", command, quoted.c_str());
      return kExitUsage;
    case secure::KeyFileError::kOpenMode:
      complain("%s: %s: the private key is accessible by group or others (mode %04o); "
               "it must be readable by its owner only (chmod 600 %s)",
               command, quoted.c_str(), mode, quoted.c_str());
      return kExitUsage;
    case secure::KeyFileError::kBadFormat:
      complain("%s: %s: not a private key file (one line: 44 characters of base64)", command, quoted.c_str());
      return kExitUsage;
  }
  // Only kNone leaves the switch, so failing here means the file was read but x25519_public
  // refused the key.
  if (!ok) {
    complain("%s: %s: the key has no usable public key", command, quoted.c_str());
    return kExitUsage;
  }
  return kExitOk;
}

// The body runs before the members are destroyed, so the vector's memory is still owned while it
// is wiped.
ListenKeys::~ListenKeys() {
  sodium_memzero(&secure, sizeof secure);
  if (!keys.empty()) sodium_memzero(keys.data(), keys.size() * sizeof(AuthorizedKey));
}

SendKeys::~SendKeys() { sodium_memzero(&secure, sizeof secure); }

int load_listen_keys(const CommandSpec& grammar, const char* key, const char* authorized, bool integrity, ListenKeys* out,
                     bool* on) {
  *on = key != nullptr;
  if (key == nullptr && authorized == nullptr) return kExitOk;
  if (key == nullptr || authorized == nullptr) {
    complain_usage(grammar, "--key and --authorized go together: the listener's key and the senders it serves");
    return kExitUsage;
  }
  if (integrity) {
    complain_usage(grammar, "--key authenticates every packet already: give --key or --integrity, not both");
    return kExitUsage;
  }
  if (const int rc = load_private_key("listen", key, &out->secure.local); rc != kExitOk) return rc;
  if (const int rc = read_authorized(authorized, &out->keys); rc != kExitOk) return rc;
  // Borrows the vector's storage, so this must follow the last append: a later change to out->keys
  // could reallocate it and leave the pointer dangling.
  out->secure.keys = out->keys.data();
  out->secure.count = static_cast<std::uint32_t>(out->keys.size());
  return register_protection("listen") ? kExitOk : kExitFailed;
}

int load_send_keys(const CommandSpec& grammar, const char* key, const char* peer, const char* peer_file, bool integrity,
                   SendKeys* out, bool* on) {
  *on = key != nullptr;
  if (key == nullptr && peer == nullptr && peer_file == nullptr) return kExitOk;
  // The comparison is true when both peer options are given or neither is; exactly one must
  // accompany --key.
  if (key == nullptr || (peer == nullptr) == (peer_file == nullptr)) {
    complain_usage(grammar, "--key goes with one of --peer KEY or --peer-file FILE: this end's key and the listener's");
    return kExitUsage;
  }
  if (integrity) {
    complain_usage(grammar, "--key authenticates every packet already: give --key or --integrity, not both");
    return kExitUsage;
  }
  // The public key comes first, so a mistyped peer is reported before the private key is read into
  // memory.
  if (const int rc = read_peer_key(peer, peer_file, out->secure.peer); rc != kExitOk) return rc;
  if (const int rc = load_private_key("send", key, &out->secure.local); rc != kExitOk) return rc;
  return register_protection("send") ? kExitOk : kExitFailed;
}

bool fresh_demo_keys(ListenKeys* listener, SendKeys* sender) {
  secure::KeyPair client;
  secure::x25519_generate(&listener->secure.local);
  secure::x25519_generate(&client);
  AuthorizedKey k{};
  std::memcpy(k.key, client.pub, sizeof k.key);
  // sizeof counts the terminating NUL, so 12 bytes are copied.
  std::memcpy(k.comment, "demo sender", sizeof "demo sender");
  listener->keys.assign(1, k);
  listener->secure.keys = listener->keys.data();
  listener->secure.count = 1;
  sender->secure.local = client;
  std::memcpy(sender->secure.peer, listener->secure.local.pub, sizeof sender->secure.peer);
  // The sender holds its own copy by now; this erases the private key left on the stack.
  sodium_memzero(&client, sizeof client);
  return register_protection("demo");
}

}  // namespace corvane::tool::transfer
