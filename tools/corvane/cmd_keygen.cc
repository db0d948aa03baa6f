// corvane keygen FILE and corvane pubkey FILE: a new private key file and
// its public key line, and the public key line of an existing one. The key
// texts and the file format are secure/key_file.h's.
#include <sodium.h>

#include <cerrno>
#include <cstdio>

#include "commands.h"
#include "options.h"
#include "secure/key_file.h"
#include "secure/noise_handshake.h"
#include "secure_options.h"

namespace corvane::tool {
namespace {

namespace secure = corvane::secure;

// Both commands share one option table, one comment check and one printer. Each checks the comment
// before it touches a key, so a bad one leaves no new file behind. run_keygen then generates a
// pair and writes its private half, while run_pubkey loads a pair from an existing file. Both wipe
// the private half before the public line is printed, and print only once the file step has
// succeeded.
enum Option : std::size_t { kComment };
constexpr OptionSpec kOptions[] = {
    {"comment", 0, ValueKind::kText, "TEXT", "print TEXT after the key, as the key line's comment"},
};

#define CORVANE_KEY_FILE_FORMAT                                                   \
  "A private key file holds one line: the 32-byte X25519 private key in base64\n" \
  "(44 characters) and a line feed, nothing else. A public key line is the\n"     \
  "public key in base64 (44 characters), then, optionally, one space and a\n"     \
  "comment.\n"

constexpr CommandSpec kKeygenSpec{
    "keygen", "[--comment TEXT] FILE",
    "Makes a new X25519 key pair, writes its private key to FILE and prints its\n"
    "public key line on standard output. FILE is created with mode 0600 and\n"
    "never over an existing file.\n" CORVANE_KEY_FILE_FORMAT,
    kOptions, 1, 1};

constexpr CommandSpec kPubkeySpec{
    "pubkey", "[--comment TEXT] FILE",
    "Prints the public key line of the private key file FILE. A file that group\n"
    "or others may access is refused (exit status 2), as is one that is not a\n"
    "private key file.\n" CORVANE_KEY_FILE_FORMAT,
    kOptions, 1, 1};

#undef CORVANE_KEY_FILE_FORMAT

// Null means the option was not given and passes, but an empty text is refused. Refusing control
// characters keeps a line feed from splitting the key line in two; bytes from 0x80 up pass, so
// UTF-8 text is accepted.
bool comment_ok(const char* text) {
  if (text == nullptr) return true;
  if (*text == '\0') return false;
  for (const char* p = text; *p != '\0'; ++p) {
    // Plain char may be signed: without the cast a UTF-8 byte such as 0xC3 could turn negative and
    // fall under the 0x20 test.
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

void print_key_line(const std::uint8_t pub[secure::kKeyBytes], const char* comment) {
  char text[secure::kKeyTextLen + 1];
  secure::key_text(pub, text);
  if (comment != nullptr) {
    std::printf("%s %s\n", text, comment);
  } else {
    std::printf("%s\n", text);
  }
}

int run_keygen(const ParsedArgs& args) {
  const char* comment = args.text(kComment);
  if (!comment_ok(comment)) {
    complain_usage(kKeygenSpec, "a comment is text without control characters");
    return kExitUsage;
  }
  const char* path = args.operands()[0];
  secure::KeyPair kp;
  secure::x25519_generate(&kp);
  const secure::KeyFileError e = secure::write_private_key_file(path, kp.priv);
  // Kept before the wipe and the messages, since a later call may change errno.
  const int saved = errno;
  // Wiped before the result is looked at, so the failure returns below leave no private key in kp
  // either.
  sodium_memzero(kp.priv, sizeof kp.priv);
  if (e == secure::KeyFileError::kExists) {
    complain("keygen: %s: the file exists; a key file is never overwritten", shell_quoted(path).c_str());
    return kExitFailed;
  }
  if (e != secure::KeyFileError::kNone) {
    complain_file("keygen", path, saved);
    return kExitFailed;
  }
  print_key_line(kp.pub, comment);
  return kExitOk;
}

int run_pubkey(const ParsedArgs& args) {
  const char* comment = args.text(kComment);
  if (!comment_ok(comment)) {
    complain_usage(kPubkeySpec, "a comment is text without control characters");
    return kExitUsage;
  }
  secure::KeyPair kp;
  if (const int rc = transfer::load_private_key("pubkey", args.operands()[0], &kp); rc != kExitOk) return rc;
  sodium_memzero(kp.priv, sizeof kp.priv);
  print_key_line(kp.pub, comment);
  return kExitOk;
}

}  // namespace

// A const object at namespace scope has internal linkage by default; extern lets other files refer
// to it.
extern const Command kKeygenCommand{"keygen", "make a private key file and print its public key", &kKeygenSpec,
                                    run_keygen};
extern const Command kPubkeyCommand{"pubkey", "print the public key of a private key file", &kPubkeySpec,
                                    run_pubkey};

}  // namespace corvane::tool
