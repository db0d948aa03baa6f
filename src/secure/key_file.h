// Key texts and private key files.
//
// A key's text is its 32 bytes in base64 (the original alphabet, padded):
// 44 characters. A public key line is that text, optionally followed by one
// space and a comment (any characters but control characters), as keygen
// and pubkey print it and an authorized-keys file lists it.
//
// A private key file holds exactly one line: the X25519 private key's text
// and a line feed, 45 bytes, nothing else. It is created with mode 0600 and
// never over an existing file, and refused when group or others have any
// access to it.
#ifndef CORVANE_SECURE_KEY_FILE_H
#define CORVANE_SECURE_KEY_FILE_H

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace corvane::secure {

constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kKeyTextLen = 44;
constexpr std::size_t kKeyFileSize = kKeyTextLen + 1;

// out receives the text and a terminating NUL.
void key_text(const std::uint8_t key[kKeyBytes], char out[kKeyTextLen + 1]);

// The key of a text of exactly kKeyTextLen characters; false for anything
// else (a wrong length, a character outside the alphabet, bad padding, bits
// set past the 32 bytes).
bool parse_key_text(std::string_view text, std::uint8_t key[kKeyBytes]);

// A public key line without its line feed; *comment receives the comment
// (empty when there is none). False when the line is not one.
bool parse_key_line(std::string_view line, std::uint8_t key[kKeyBytes], std::string_view* comment);

enum class KeyFileError {
  kNone,
  kSystem,     // open, stat, read or write failed: errno tells
  kExists,     // keygen: the file exists
  kNotRegular, // not a regular file
  kOpenMode,   // group or others have access: the mode is in *mode
  kBadFormat,  // not one line of a key's text
};

// Writes a new private key file at path (O_CREAT | O_EXCL, mode 0600) that
// holds priv. A file left half written is removed.
KeyFileError write_private_key_file(const char* path, const std::uint8_t priv[kKeyBytes]);

// Reads the private key of the file at path into priv; *mode receives the
// file's permission bits once known. The text read is erased.
KeyFileError read_private_key_file(const char* path, std::uint8_t priv[kKeyBytes], unsigned* mode);

}  // namespace corvane::secure

#endif
