// corvane's IK handshake and transport messages against an independent
// implementation of the Noise Protocol Framework: Debian's python3-dissononce,
// run by Debian's own /usr/bin/python3 as a child speaking hex lines over
// pipes (dissononce_peer.py), once in each role. Skipped where the package
// is missing.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "secure/noise_handshake.h"
#include "secure_testing.h"

namespace corvane::secure {
namespace {

using test::Bytes;
using test::from_hex;
using test::to_hex;

// Runs a whole handshake and then three transport exchanges with the child. SetUp makes both
// static key pairs, so a test can hand the child its private key and still know the public one.
// Peer carries the messages as lines; handshake_write and handshake_read work on hs_, and
// check_peer_report splits it into send_ and recv_ for seal and open_or_empty. Both ends take
// turns in a fixed order, so a step moved here needs its counterpart in the peer script.
constexpr const char kPython[] = "/usr/bin/python3";
constexpr const char kPeer[] = CORVANE_TEST_SOURCE_DIR "/secure/interop/dissononce_peer.py";
// Both ends must mix in the same prologue or decryption fails, and the peer is not passed it as an
// argument. The tests use sizeof less one, 15 bytes, to leave out the terminating zero.
constexpr const char kPrologue[] = "corvane interop";
constexpr int kRounds = 3;

// Tries the import in a child and takes exit status 0 as presence; a failed import, a failed exec
// (127) or death by a signal counts as absence.
bool dissononce_present() {
  if (access(kPython, X_OK) != 0) return false;
  const pid_t pid = fork();
  if (pid == 0) {
    execl(kPython, kPython, "-c", "import dissononce.processing.handshakepatterns.interactive.IK", nullptr);
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// The peer as a child process, its standard input and output on pipes.
class Peer {
 public:
  Peer(const char* role, const std::string& priv_hex, const std::string& remote_hex) {
    int to_child[2], from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(to_child[0], 0);
      dup2(from_child[1], 1);
      // With its own copy of this write end open, the child would not see end of file when the
      // parent closes its side.
      close(to_child[1]);
      close(from_child[0]);
      // In IK an initiator must know the responder's static key beforehand, while a responder
      // learns the other's from the first message, so it is started without this argument.
      if (remote_hex.empty()) {
        execl(kPython, kPython, kPeer, role, priv_hex.c_str(), nullptr);
      } else {
        execl(kPython, kPython, kPeer, role, priv_hex.c_str(), remote_hex.c_str(), nullptr);
      }
      _exit(127);
    }
    close(to_child[0]);
    close(from_child[1]);
    out_.reset(fdopen(to_child[1], "w"));
    in_.reset(fdopen(from_child[0], "r"));
  }
  // Closing the pipes first lets a child that waits for input end, so that waitpid returns. After
  // finish() pid_ is -1 and there is nothing left to wait for.
  ~Peer() {
    out_.reset();
    in_.reset();
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }

  void send(const Bytes& b) {
    std::fprintf(out_.get(), "%s\n", to_hex(b).c_str());
    // A stream on a pipe is fully buffered; unflushed, the line would stay here while both ends
    // wait for each other.
    std::fflush(out_.get());
  }
  std::string line() {
    char buf[70000];
    if (std::fgets(buf, sizeof buf, in_.get()) == nullptr) return {};
    std::string s(buf);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  Bytes receive() { return from_hex(line()); }
  // "NAME HEX": the hex, after checking the name.
  std::string field(const char* name) {
    const std::string s = line();
    const std::string prefix = std::string(name) + " ";
    EXPECT_EQ(s.compare(0, prefix.size(), prefix), 0) << s;
    return s.size() > prefix.size() ? s.substr(prefix.size()) : std::string();
  }
  // The exit status once its output is closed.
  int finish() {
    out_.reset();
    in_.reset();
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  File out_;
  File in_;
};

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes seal(CipherState* cs, const Bytes& pt) {
  Bytes ct(pt.size() + kTagLen);
  EXPECT_TRUE(cipher_encrypt(cs, nullptr, 0, pt.data(), pt.size(), ct.data()));
  return ct;
}

Bytes open_or_empty(CipherState* cs, const Bytes& ct) {
  // Keeps the unsigned subtraction below from wrapping. Short input, a failed tag and an empty
  // plaintext all give an empty result, so the texts the tests compare must not be empty.
  if (ct.size() < kTagLen) return {};
  Bytes pt(ct.size() - kTagLen);
  if (!cipher_decrypt(cs, nullptr, 0, ct.data(), ct.size(), pt.data())) return {};
  return pt;
}

class NoiseInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!dissononce_present()) GTEST_SKIP() << "python3-dissononce is not installed for " << kPython;
    x25519_generate(&ours_);
    x25519_generate(&theirs_);
  }
  void TearDown() override {
    handshake_clear(&hs_);
    cipher_clear(&send_);
    cipher_clear(&recv_);
  }

  // After both handshake messages: the peer's report and Split.
  void check_peer_report(Peer* peer, const std::string& our_payload) {
    EXPECT_EQ(peer->field("payload"), to_hex(text(our_payload)));
    // The hash covers the prologue and both messages, so equal values show that the two
    // transcripts agree.
    EXPECT_EQ(peer->field("hash"), to_hex(handshake_hash(hs_), kHashLen));
    EXPECT_EQ(peer->field("remote"), to_hex(ours_.pub, kDhLen));
    ASSERT_TRUE(handshake_split(&hs_, &send_, &recv_));
  }

  KeyPair ours_;
  KeyPair theirs_;
  Handshake hs_;
  CipherState send_;
  CipherState recv_;
};

TEST_F(NoiseInterop, CorvaneInitiatesDissononceResponds) {
  Peer peer("responder", to_hex(theirs_.priv, kDhLen), "");
  handshake_init(&hs_, Role::kInitiator, reinterpret_cast<const std::uint8_t*>(kPrologue), sizeof kPrologue - 1,
                 ours_, theirs_.pub);
  const Bytes hello = text("hello from corvane");
  // The 18 bytes of text grow by a 32-byte ephemeral key, the encrypted static key with its tag
  // (48) and the payload's tag (16), to 114.
  Bytes msg(hello.size() + kFirstMessageOverhead);
  ASSERT_GT(handshake_write(&hs_, hello.data(), hello.size(), msg.data(), msg.size()), 0);
  peer.send(msg);
  const Bytes reply = peer.receive();
  Bytes payload(reply.size());
  const long n = handshake_read(&hs_, reply.data(), reply.size(), payload.data(), payload.size());
  ASSERT_GE(n, 0);
  payload.resize(static_cast<std::size_t>(n));
  EXPECT_EQ(payload, text("hello from responder"));
  check_peer_report(&peer, "hello from corvane");
  // Several rounds make the nonce counter of each direction advance, from 0 to 2.
  for (int i = 0; i < kRounds; ++i) {
    SCOPED_TRACE(i);
    std::string m = "transport message " + std::to_string(i);
    peer.send(seal(&send_, text(m)));
    const std::string reversed(m.rbegin(), m.rend());
    EXPECT_EQ(open_or_empty(&recv_, peer.receive()), text(reversed));
  }
  EXPECT_EQ(peer.finish(), 0);
}

TEST_F(NoiseInterop, DissononceInitiatesCorvaneResponds) {
  Peer peer("initiator", to_hex(theirs_.priv, kDhLen), to_hex(ours_.pub, kDhLen));
  handshake_init(&hs_, Role::kResponder, reinterpret_cast<const std::uint8_t*>(kPrologue), sizeof kPrologue - 1,
                 ours_, nullptr);
  const Bytes first = peer.receive();
  Bytes payload(first.size());
  const long n = handshake_read(&hs_, first.data(), first.size(), payload.data(), payload.size());
  ASSERT_GE(n, 0);
  payload.resize(static_cast<std::size_t>(n));
  EXPECT_EQ(payload, text("hello from initiator"));
  EXPECT_EQ(to_hex(handshake_remote_static(hs_), kDhLen), to_hex(theirs_.pub, kDhLen));
  const Bytes hello = text("hello from corvane");
  // The whole of msg is sent, untrimmed, so the overhead has to be exact: 32 for the ephemeral key
  // and 16 for the payload's tag.
  Bytes msg(hello.size() + kSecondMessageOverhead);
  ASSERT_GT(handshake_write(&hs_, hello.data(), hello.size(), msg.data(), msg.size()), 0);
  peer.send(msg);
  check_peer_report(&peer, "hello from corvane");
  for (int i = 0; i < kRounds; ++i) {
    SCOPED_TRACE(i);
    const Bytes m = open_or_empty(&recv_, peer.receive());
    EXPECT_EQ(m, text("transport message " + std::to_string(i)));
    peer.send(seal(&send_, Bytes(m.rbegin(), m.rend())));
  }
  // The peer checks each reply and exits 1 on a wrong one.
  EXPECT_EQ(peer.finish(), 0);
}

}  // namespace
}  // namespace corvane::secure
