// The keys of a secure transfer from the command line: listen --key
// --authorized, send --key --peer (or --peer-file), demo --secure. Private
// keys are erased when their holder goes and are never printed.
#ifndef CORVANE_TOOLS_SECURE_OPTIONS_H
#define CORVANE_TOOLS_SECURE_OPTIONS_H

#include <cstdint>
#include <vector>

#include "options.h"
#include "transfer/secure_session.h"

namespace corvane::tool::transfer {

using corvane::transfer::AuthorizedKey;
using corvane::transfer::ListenSecure;
using corvane::transfer::SendSecure;

// What the help of listen and send says of secure transfers.
#define CORVANE_SECURE_TRANSFER_TEXT                                                   \
  "\n"                                                                                 \
  "With keys (listen --key FILE --authorized FILE; send --key FILE --peer KEY)\n"      \
  "both ends prove who they are in a Noise IK handshake (X25519, ChaCha20-\n"          \
  "Poly1305, BLAKE2b, from libsodium) that travels in the first round trip:\n"         \
  "the listener serves only senders whose public key is a line of its\n"               \
  "authorized file, and the sender talks only to a listener holding the private\n"     \
  "key of KEY. Every later packet's body (the file name too) is encrypted and\n"       \
  "every packet authenticated, header included; a packet changed, cut short or\n"      \
  "played again is dropped, and so is a handshake not newer than the last one\n"       \
  "accepted from its key. Not protected: the packet headers (readable in a\n"          \
  "capture), the sizes and times of packets and so the body's length, and the\n"      \
  "two ends' addresses and ports. A listener with --key answers no sender\n"           \
  "without keys. Keys for two hosts in three commands:\n"                              \
  "  listener$ corvane keygen listen.key    # prints the listener's key line\n"     \
  "  sender$   corvane keygen send.key      # prints the sender's key line\n"        \
  "  listener$ echo 'LINE THE SENDER PRINTED' >> authorized\n"                              \
  "then: corvane listen --key listen.key --authorized authorized NAME, and\n"          \
  "corvane send --key send.key --peer 'LINE THE LISTENER PRINTED' NAME FILE.\n"

// The most keys an authorized file may list.
constexpr std::size_t kMaxAuthorized = 4096;

inline constexpr OptionSpec kKeySpec{"key", 0, ValueKind::kText, "FILE",
                                     "this end's private key file (see keygen): with it the\n"
                                     "                         transfer is authenticated at both ends and every\n"
                                     "                         packet's body encrypted; not with --integrity"};
inline constexpr OptionSpec kAuthorizedSpec{"authorized", 0, ValueKind::kText, "FILE",
                                            "with --key: serve only senders whose public key is a\n"
                                            "                         line of FILE (key lines as keygen prints them;\n"
                                            "                         blank lines and lines starting with # are skipped)"};
inline constexpr OptionSpec kPeerSpec{"peer", 0, ValueKind::kText, "KEY",
                                      "with --key: the listener's public key, as keygen or\n"
                                      "                         pubkey printed it; only a listener holding its\n"
                                      "                         private key is answered"};
inline constexpr OptionSpec kPeerFileSpec{"peer-file", 0, ValueKind::kText, "FILE",
                                          "with --key: the listener's public key line, read from\n"
                                          "                         FILE (instead of --peer)"};

// A private key file read as keygen wrote it, its public key derived.
// Returns kExitOk, or the exit status after saying why.
int load_private_key(const char* command, const char* path, corvane::secure::KeyPair* out);

struct ListenKeys {
  ListenSecure secure{};
  std::vector<AuthorizedKey> keys;
  ListenKeys() = default;
  ListenKeys(const ListenKeys&) = delete;
  ListenKeys& operator=(const ListenKeys&) = delete;
  ~ListenKeys();
};

struct SendKeys {
  SendSecure secure{};
  SendKeys() = default;
  SendKeys(const SendKeys&) = delete;
  SendKeys& operator=(const SendKeys&) = delete;
  ~SendKeys();
};

// listen: --key FILE and --authorized FILE, both or neither; *on says
// whether keys were given. Registers the packet protection. kExitOk or the
// exit status after saying why.
int load_listen_keys(const CommandSpec& grammar, const char* key, const char* authorized, bool integrity, ListenKeys* out,
                     bool* on);

// send: --key FILE with --peer KEY or --peer-file FILE, or none of them.
int load_send_keys(const CommandSpec& grammar, const char* key, const char* peer, const char* peer_file, bool integrity,
                   SendKeys* out, bool* on);

// demo --secure: fresh key pairs for both ends, each knowing the other's
// public key, and the protection registered; false when it could not be.
bool fresh_demo_keys(ListenKeys* listener, SendKeys* sender);

}  // namespace corvane::tool::transfer

#endif
