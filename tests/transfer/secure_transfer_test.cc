// Secure transfers end to end: `corvane listen --key --authorized` and
// `corvane send --key --peer` on loopback, with a relay in between that
// records, tampers with and replays what the sender sends, and initiations
// built by hand. Every refusal ends with nothing stored and nothing
// reported as received, and an honest transfer beside it arrives whole.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <dirent.h>
#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "program.h"
#include "raw_peer.h"
#include "secure/key_file.h"
#include "secure/tai64n.h"
#include "tool_run.h"
#include "transfer/secure_session.h"

namespace corvane::transfer {
namespace {

using corvane::test::has_line;
using corvane::test::listening_name;
using corvane::test::port_of;
using corvane::test::Program;
using corvane::test::ProgramResult;
using corvane::test::random_bytes;
using corvane::test::RawPeer;
using corvane::test::read_file;
using corvane::test::run_program;
using corvane::test::TempDir;
using corvane::test::write_file;
using Datagram = std::vector<unsigned char>;
namespace wire = corvane::rpc::wire;

const std::string kTool = CORVANE_TOOL;

std::string trimmed(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// Key files for the listener, an authorized sender and a stranger.
struct Keys {
  explicit Keys(const TempDir& dir) {
    for (const char* who : {"listener", "alice", "mallory"}) {
      const ProgramResult r = run_program({kTool, "keygen", "--comment", who, dir.file(std::string(who) + ".key")}, 10);
      EXPECT_EQ(r.status, 0) << r.err;
      write_file(dir.file(std::string(who) + ".pub"), r.out);
      line[who] = trimmed(r.out);
    }
    write_file(dir.file("authorized"), "# who may send\n" + line["alice"] + "\n");
  }
  std::map<std::string, std::string> line;
};

// The 44 characters of a key line.
std::string key_of(const std::string& line) { return line.substr(0, secure::kKeyTextLen); }

class SecureTransfer : public ::testing::Test {
 protected:
  SecureTransfer() : keys_(dir_), store_(dir_.file("store")) {
    EXPECT_EQ(mkdir(store_.c_str(), 0700), 0);
    listener_ = std::make_unique<Program>(std::vector<std::string>{
        kTool, "listen", "-q", "--stats", "--key", dir_.file("listener.key"), "--authorized", dir_.file("authorized"), "--dir",
        store_, "ip:#127.0.0.1[0]"});
    name_ = listening_name(*listener_);
    EXPECT_FALSE(name_.empty());
  }

  // A send to `to` (the listener by default) with the sender's key `who`
  // and the listener's public key of `peer`.
  ProgramResult send(const std::string& file, const std::string& who = "alice", const std::string& peer = "listener",
                     const std::string& to = "") {
    ProgramResult r = run_program({kTool, "send", "-q", "--key", dir_.file(who + ".key"), "--peer-file",
                                   dir_.file(peer + ".pub"), to.empty() ? name_ : to, file},
                                  60);
    if (r.status == 0) ++stored_sends_;
    return r;
  }

  std::string body_file(const std::string& name, std::size_t n, unsigned seed) {
    const std::string path = dir_.file(name);
    write_file(path, random_bytes(n, seed));
    return path;
  }

  // Ends the listener: what it printed. It answers a sender before it
  // prints the body's line, so the lines of the sends that succeeded are
  // waited for first.
  ProgramResult finish_listener() {
    if (stored_sends_ != 0) listener_->WaitForOutput("digest matches", stored_sends_);
    kill(listener_->pid(), SIGTERM);
    return listener_->Finish(20);
  }

  std::size_t received_lines(const std::string& out) {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = out.find("digest matches", at)) != std::string::npos; ++at) ++n;
    return n;
  }

  // The names stored, sorted, each followed by a space.
  std::string stored() const {
    std::vector<std::string> v;
    if (DIR* d = opendir(store_.c_str()); d != nullptr) {
      while (const dirent* e = readdir(d)) {
        if (e->d_name[0] != '.') v.push_back(e->d_name);
      }
      closedir(d);
    }
    std::sort(v.begin(), v.end());
    std::string s;
    for (const std::string& n : v) s += n + " ";
    return s;
  }

  TempDir dir_;
  Keys keys_;
  std::string store_;
  std::unique_ptr<Program> listener_;
  std::size_t stored_sends_ = 0;  // sends that reported success
  std::string name_;
};

// ---------------------------------------------------------------- a relay

// Forwards datagrams between a sender (who sends to its front port) and the
// listener, recording what the sender sent; `mutate` may change, repeat or
// drop each of them (the n-th one of the transfer, from 0) on its way.
class Relay {
 public:
  using Mutate = std::function<std::vector<Datagram>(const Datagram&, std::size_t)>;

  Relay(int listener_port, Mutate mutate) : mutate_(std::move(mutate)) {
    front_ = bound_socket(&front_port_);
    back_ = bound_socket(nullptr);
    to_listener_ = corvane::test::inet_addr_of("127.0.0.1", listener_port);
    thread_ = std::thread([this] { run(); });
  }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;
  ~Relay() {
    stop();
    close(front_);
    close(back_);
  }

  std::string name() const { return "ip:#127.0.0.1[" + std::to_string(front_port_) + "]"; }
  // What the sender sent, as it sent it; once the relay is stopped.
  const std::vector<Datagram>& recorded() {
    stop();
    return recorded_;
  }
  void stop() {
    if (!stop_.exchange(true)) thread_.join();
  }
  // Sends d to the listener from the relay's own socket (the sender's
  // source as the listener sees it).
  void inject(const Datagram& d) {
    sendto(back_, d.data(), d.size(), 0, &to_listener_.sa, sizeof(sockaddr_in));
  }

 private:
  static int bound_socket(int* port) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    if (port != nullptr) *port = ntohs(a.sin_port);
    return fd;
  }

  void run() {
    std::vector<unsigned char> buf(65536);
    sockaddr_in sender{};
    while (!stop_) {
      pollfd p[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
      if (poll(p, 2, 20) <= 0) continue;
      if (p[0].revents != 0) {
        socklen_t len = sizeof sender;
        const ssize_t n = recvfrom(front_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&sender), &len);
        if (n > 0) {
          const Datagram d(buf.begin(), buf.begin() + n);
          for (const Datagram& out : mutate_(d, recorded_.size())) inject(out);
          recorded_.push_back(d);
        }
      }
      if (p[1].revents != 0) {
        const ssize_t n = recv(back_, buf.data(), buf.size(), 0);
        if (n > 0) sendto(front_, buf.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&sender),
                          sizeof sender);
      }
    }
  }

  Mutate mutate_;
  int front_ = -1;
  int back_ = -1;
  int front_port_ = 0;
  rpc__addr_t to_listener_{};
  std::atomic<bool> stop_{false};
  std::vector<Datagram> recorded_;
  std::thread thread_;
};

// A datagram of body bytes (a data fragment), as opposed to call 0 and
// the bare packets.
bool is_data(const Datagram& d) { return d.size() > 80 + 512; }

// The number after `label` in a send summary ("3 resends").
long count_before(const std::string& out, const std::string& label) {
  const std::size_t at = out.find(" " + label);
  if (at == std::string::npos) return -1;
  std::size_t start = out.rfind(' ', at - 1);
  start = start == std::string::npos ? 0 : start + 1;
  return std::atol(out.c_str() + start);
}

// ---------------------------------------------------------------- in flight

struct InFlightCase {
  const char* name;
  // What reaches the listener in place of the 20th data datagram.
  std::vector<Datagram> (*change)(const Datagram& d);
};

std::vector<Datagram> flip_header(const Datagram& d) {
  Datagram t = d;
  t[wire::kFragnum] ^= 0x01;  // the fragment's place in its call
  return {t};
}
std::vector<Datagram> flip_body(const Datagram& d) {
  Datagram t = d;
  t[80 + 17] ^= 0x40;
  return {t};
}
std::vector<Datagram> cut_trailer(const Datagram& d) {
  Datagram t(d.begin(), d.end() - 5);
  return {t};
}
std::vector<Datagram> replay_thrice(const Datagram& d) { return {d, d, d}; }

constexpr InFlightCase kInFlight[] = {
    {"TamperedHeaderByte", flip_header},
    {"TamperedBodyByte", flip_body},
    {"TruncatedTrailer", cut_trailer},
    {"ReplayedPacket", replay_thrice},
};

class SecureInFlight : public SecureTransfer, public ::testing::WithParamInterface<InFlightCase> {};

// The changed datagram is dropped before the transfer sees it: the body
// arrives whole (the sender sends that fragment again, under a new
// counter), and a replay counts as no duplicate.
TEST_P(SecureInFlight, IsDroppedAndTheTransferArrivesWhole) {
  const auto change = GetParam().change;
  std::size_t nth_data = 0;
  bool changed = false;
  Relay relay(port_of(name_), [&](const Datagram& d, std::size_t) -> std::vector<Datagram> {
    if (!changed && is_data(d) && nth_data++ == 20) {
      changed = true;
      return change(d);
    }
    return {d};
  });
  const std::string file = body_file("body", 300000, 5);
  const ProgramResult s = send(file, "alice", "listener", relay.name());
  relay.stop();
  EXPECT_TRUE(changed);
  EXPECT_EQ(s.status, 0) << s.err;
  const long resends = count_before(s.out, "resends");
  const long dups = count_before(s.out, "duplicate");
  ASSERT_GE(resends, 0) << s.out;
  EXPECT_LE(dups, resends) << s.out;
  const ProgramResult l = finish_listener();
  EXPECT_EQ(received_lines(l.out), 1u) << l.out;
  EXPECT_EQ(read_file(store_ + "/body"), read_file(file));
}

INSTANTIATE_TEST_SUITE_P(Table, SecureInFlight, ::testing::ValuesIn(kInFlight),
                         [](const ::testing::TestParamInfo<InFlightCase>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------- refused senders

TEST_F(SecureTransfer, AnUnknownSenderKeyOpensNothing) {
  const ProgramResult bad = send(body_file("stranger", 5000, 1), "mallory");
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("no answer"), std::string::npos) << bad.err;
  EXPECT_EQ(stored(), "");
  const ProgramResult good = send(body_file("honest", 5000, 2));
  EXPECT_EQ(good.status, 0) << good.err;
  const ProgramResult l = finish_listener();
  EXPECT_EQ(received_lines(l.out), 1u) << l.out;
  EXPECT_TRUE(has_line(l.err, "corvane: listen: refused ip:#127.0.0.1[%d] (key " + key_of(keys_.line["mallory"]) +
                                  "): key not authorized"))
      << l.err;
  EXPECT_EQ(stored(), "honest ");
  EXPECT_EQ(read_file(store_ + "/honest"), read_file(dir_.file("honest")));
}

// With --json a refused initiation is a "refused" event that names the key.
TEST(SecureJson, ARefusedInitiationIsAnEventNamingTheKey) {
  TempDir dir;
  Keys keys(dir);
  Program listener({kTool, "listen", "-q", "--json", "--key", dir.file("listener.key"), "--authorized",
                    dir.file("authorized"), "--dir", dir.path(), "127.0.0.1:0"});
  const std::string first = listener.FirstLine();
  const std::size_t open = first.find('[');
  ASSERT_NE(open, std::string::npos) << first;
  const std::string port = first.substr(open + 1, first.find(']') - open - 1);
  const ProgramResult r = run_program({kTool, "send", "-q", "--key", dir.file("mallory.key"), "--peer-file",
                                       dir.file("listener.pub"), "--size", "1k", "127.0.0.1:" + port},
                                      30);
  EXPECT_EQ(r.status, 1);
  kill(listener.pid(), SIGTERM);
  const ProgramResult l = listener.Finish(20);
  const std::size_t at = l.out.find("{\"event\":\"refused\"");
  ASSERT_NE(at, std::string::npos) << l.out;
  const std::string line = l.out.substr(at, l.out.find('\n', at) - at);
  const std::string rest = line.substr(line.find(",\"peer\""));
  EXPECT_TRUE(corvane::test::like(rest.c_str(), (",\"peer\":\"ip:#127.0.0.1[%d]\",\"reason\":\"key not authorized\","
                                                 "\"key\":\"" + key_of(keys.line["mallory"]) + "\"}").c_str()))
      << line;
}

// The sender knows the wrong key for the listener: the listener cannot read
// the initiation, and answers nothing.
TEST_F(SecureTransfer, AWrongListenerKeyAtTheSenderGetsNoAnswer) {
  const ProgramResult bad = send(body_file("misdirected", 5000, 3), "alice", "mallory");
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("no answer"), std::string::npos) << bad.err;
  EXPECT_EQ(stored(), "");
  const ProgramResult good = send(body_file("honest", 5000, 4));
  EXPECT_EQ(good.status, 0) << good.err;
  const ProgramResult l = finish_listener();
  EXPECT_EQ(received_lines(l.out), 1u) << l.out;
  EXPECT_TRUE(has_line(l.err, "corvane: listen: refused ip:#127.0.0.1[%d]: not a valid handshake (a bad tag, or not "
                              "for this listener's key)"))
      << l.err;
  EXPECT_EQ(stored(), "honest ");
}

// A listener with keys serves no plain sender.
TEST_F(SecureTransfer, APlainSenderIsRefused) {
  const ProgramResult bad = run_program({kTool, "send", "-q", name_, body_file("plain", 5000, 6)}, 30);
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("invalid authentication type"), std::string::npos) << bad.err;
  const ProgramResult l = finish_listener();
  EXPECT_EQ(received_lines(l.out), 0u) << l.out;
  EXPECT_EQ(stored(), "");
}

// A whole recorded transfer played back, at once and again after many other
// activities and their lingers: nothing is stored again or reported.
TEST_F(SecureTransfer, AReplayedWholeTransferStoresNothing) {
  Relay relay(port_of(name_), [](const Datagram& d, std::size_t) { return std::vector<Datagram>{d}; });
  const std::string file = body_file("body", 200000, 7);
  ASSERT_EQ(send(file, "alice", "listener", relay.name()).status, 0);
  const std::vector<Datagram> recording = relay.recorded();
  ASSERT_GT(recording.size(), 10u);
  ASSERT_TRUE(listener_->WaitForOutput("digest matches", 1));
  // The stored body changes under the replay unless it is refused.
  write_file(store_ + "/body", "kept");
  for (const Datagram& d : recording) relay.inject(d);
  constexpr int kOthers = 12;
  for (int i = 0; i < kOthers; ++i) {
    const std::string name = "other" + std::to_string(i);
    ASSERT_EQ(send(body_file(name, 3000, 100 + i)).status, 0) << i;
  }
  // Past the linger of every activity: the listener holds none of them.
  sleep(4);
  for (const Datagram& d : recording) relay.inject(d);
  usleep(500000);
  const ProgramResult l = finish_listener();
  EXPECT_EQ(received_lines(l.out), 1u + kOthers) << l.out;
  // The replayed initiations opened no activity: one handshake a transfer.
  EXPECT_NE(l.err.find("listener: " + std::to_string(1 + kOthers) + " handshakes, "), std::string::npos) << l.err;
  EXPECT_EQ(read_file(store_ + "/body"), "kept");
  std::string expected = "body ";
  for (const std::string n : {"0", "1", "10", "11", "2", "3", "4", "5", "6", "7", "8", "9"}) expected += "other" + n + " ";
  EXPECT_EQ(stored(), expected);
}

// ---------------------------------------------------------------- initiations by hand

// An initiation from alice's key for a fresh activity, stamped `stamp`.
Datagram initiation(RawPeer* peer, const SendSecure& keys, const std::uint8_t stamp[secure::kTai64nLen],
                    const char* name) {
  AnnounceBody a{};
  a.length = 1000;
  a.frag_size = kDefaultFragSize;
  a.frags_per_call = 64;
  a.name_len = static_cast<std::uint16_t>(std::strlen(name));
  std::memcpy(a.name, name, a.name_len);
  unsigned char plain[kAnnounceFixedSize + kMaxNameLen];
  const std::size_t n = encode_announce(a, plain);
  secure::Handshake hs{};
  unsigned char msg[512];
  const long m = write_initiation_at(&hs, keys, peer->act(), stamp, plain, n, msg, sizeof msg);
  secure::handshake_clear(&hs);
  EXPECT_GT(m, 0);
  peer->build(kAnnounceCall, kOpAnnounce, 0, rpc__pf_last_frag | kFlagWantAck, msg, static_cast<std::uint16_t>(m));
  wire::set8(peer->out(), wire::kAuthType, kHandshakeAuth);
  return Datagram(wire::bytes(peer->out()), wire::bytes(peer->out()) + 80 + m);
}

SendSecure alice_keys(const TempDir& dir, const std::string& listener_line) {
  SendSecure k{};
  unsigned mode = 0;
  EXPECT_EQ(secure::read_private_key_file(dir.file("alice.key").c_str(), k.local.priv, &mode),
            secure::KeyFileError::kNone);
  EXPECT_TRUE(secure::x25519_public(k.local.priv, k.local.pub));
  std::string_view comment;
  EXPECT_TRUE(secure::parse_key_line(listener_line, k.peer, &comment));
  return k;
}

// An initiation stamped before the last one the listener accepted from the
// key is refused unanswered, though its tag and key are good; one stamped
// later is granted.
TEST_F(SecureTransfer, AnOldTimestampIsRefusedUnanswered) {
  ASSERT_EQ(send(body_file("honest", 5000, 8)).status, 0);
  SendSecure keys = alice_keys(dir_, keys_.line["listener"]);
  const std::time_t now = std::time(nullptr);
  std::uint8_t old_stamp[secure::kTai64nLen];
  secure::tai64n_from_unix(static_cast<std::uint64_t>(now - 60), 0, old_stamp);
  {
    RawPeer old(("127.0.0.1"), port_of(name_));
    initiation(&old, keys, old_stamp, "old");
    old.send_built();
    EXPECT_EQ(old.reply(1000), nullptr) << "no answer to an old time stamp";
  }
  std::uint8_t new_stamp[secure::kTai64nLen];
  secure::tai64n_from_unix(static_cast<std::uint64_t>(now + 60), 0, new_stamp);
  {
    RawPeer fresh("127.0.0.1", port_of(name_));
    initiation(&fresh, keys, new_stamp, "fresh");
    fresh.send_built();
    const rpc__pkt_t* r = fresh.reply(2000);
    ASSERT_NE(r, nullptr) << "a fresh time stamp is granted";
    EXPECT_EQ(wire::get8(r, wire::kPtype), rpc__fack_ptype);
    EXPECT_EQ(wire::get8(r, wire::kAuthType), kHandshakeAuth);
  }
  sodium_memzero(&keys, sizeof keys);
  const ProgramResult l = finish_listener();
  EXPECT_TRUE(has_line(l.err, "corvane: listen: refused ip:#127.0.0.1[%d] (key alice): time stamp not newer than the "
                              "last accepted (a replay?)"))
      << l.err;
  EXPECT_EQ(received_lines(l.out), 1u) << l.out;
  EXPECT_EQ(stored(), "honest ");
}

// ---------------------------------------------------------------- under load

// Bogus initiations (random bodies of an initiation's size) from `sources`
// addresses 127.0.2.1 onwards, about `rate` a second, until stopped.
class InitiationFlood {
 public:
  InitiationFlood(int port, int sources, int rate) {
    for (int i = 0; i < sources; ++i) {
      const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(0x7f000201u + static_cast<std::uint32_t>(i));
      EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      fds_.push_back(fd);
    }
    to_ = corvane::test::inet_addr_of("127.0.0.1", port);
    thread_ = std::thread([this, rate] { run(rate); });
  }
  InitiationFlood(const InitiationFlood&) = delete;
  InitiationFlood& operator=(const InitiationFlood&) = delete;
  ~InitiationFlood() {
    stop_ = true;
    thread_.join();
    for (const int fd : fds_) close(fd);
  }
  std::uint64_t sent() const { return sent_; }

 private:
  void run(int rate) {
    constexpr std::size_t kBody = secure::kFirstMessageOverhead + secure::kTai64nLen + kAnnounceFixedSize + 8;
    alignas(8) unsigned char buf[80 + kBody];
    auto* pkt = reinterpret_cast<rpc__pkt_t*>(buf);
    std::uint64_t n = 0;
    const auto start = std::chrono::steady_clock::now();
    while (!stop_) {
      const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (static_cast<double>(n) > t * rate) {
        usleep(200);
        continue;
      }
      uuid_t act;
      randombytes_buf(&act, sizeof act);
      set_header(pkt, rpc__request_ptype, act, kAnnounceCall, kOpAnnounce, kBody);
      wire::set8(pkt, wire::kFlags, rpc__pf_frag | rpc__pf_last_frag | kFlagWantAck);
      wire::set8(pkt, wire::kAuthType, kHandshakeAuth);
      wire::set8(pkt, wire::kDrep, rpc__local_drep.int_char_rep);
      randombytes_buf(buf + 80, kBody);
      sendto(fds_[n % fds_.size()], buf, sizeof buf, 0, &to_.sa, sizeof(sockaddr_in));
      ++n;
    }
    sent_ = n;
  }

  std::vector<int> fds_;
  rpc__addr_t to_{};
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> sent_{0};
  std::thread thread_;
};

// A flood of bogus initiations from more sources than the rate of all
// sources serves: the listener answers with cookies, and an honest sender,
// echoing its own, is served beside it.
// A flood the listener cannot drain drops honest datagrams with the bogus
// ones in its socket: that measures the machine (a sanitized build, a
// loaded host), not the cookie. The flood runs at a rate a listener drains
// even so, three times what the rate of all sources serves, so that the
// cookies are what lets the honest sender in.
constexpr int kFloodRate = 6000;
static_assert(kFloodRate > 2 * kHandshakeGlobalRate, "the flood runs the global rate dry");

TEST_F(SecureTransfer, AnHonestSenderGetsInThroughAFloodOfInitiations) {
  {
    InitiationFlood flood(port_of(name_), 250, kFloodRate);
    usleep(500000);
    for (int i = 0; i < 3; ++i) {
      const std::string name = "honest" + std::to_string(i);
      const ProgramResult s = send(body_file(name, 100000, 20 + i));
      EXPECT_EQ(s.status, 0) << s.err;
      // In at the first cookie: the initiation went again once, not
      // after time-out upon time-out.
      EXPECT_LE(count_before(s.out, "resends"), 3) << s.out;
    }
  }
  const ProgramResult l = finish_listener();
  EXPECT_EQ(received_lines(l.out), 3u) << l.out;
  EXPECT_TRUE(has_line(l.err, "corvane: listen: listener: 3 handshakes, %d refused, %d over the rate, %d cookies under load"))
      << l.err;
  EXPECT_EQ(l.err.find(", 0 cookies under load"), std::string::npos) << l.err;
  EXPECT_EQ(stored(), "honest0 honest1 honest2 ");
}

// ---------------------------------------------------------------- the wire

// A capture of a secure transfer holds no 16-byte run of the body.
TEST(SecureCapture, HoldsNoRunOfTheBody) {
  TempDir dir;
  const std::string body = random_bytes(200000, 9);
  write_file(dir.file("body"), body);
  const ProgramResult r = run_program({kTool, "demo", "-q", "--secure", "--pcap", dir.file("send.pcap"),
                                       "--listen-pcap", dir.file("listen.pcap"), "--output", dir.file("out"),
                                       dir.file("body")},
                                      60);
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(read_file(dir.file("out")), body);
  for (const char* cap : {"send.pcap", "listen.pcap"}) {
    const std::string wire_bytes = read_file(dir.file(cap));
    ASSERT_GT(wire_bytes.size(), body.size()) << cap;
    std::unordered_set<std::string_view> runs;
    for (std::size_t i = 0; i + 16 <= wire_bytes.size(); ++i) runs.insert(std::string_view(wire_bytes).substr(i, 16));
    std::size_t found = 0;
    for (std::size_t i = 0; i + 16 <= body.size(); ++i) found += runs.count(std::string_view(body).substr(i, 16));
    EXPECT_EQ(found, 0u) << cap;
  }
}

// ---------------------------------------------------------------- usage

TEST(SecureUsage, KeysGoTogetherAndNotWithIntegrity) {
  TempDir dir;
  Keys keys(dir);
  const std::string key = dir.file("alice.key");
  const std::string auth = dir.file("authorized");
  const std::string peer = dir.file("listener.pub");
  const std::vector<std::vector<std::string>> refused = {
      {kTool, "listen", "--key", key, "ip:#127.0.0.1[0]"},
      {kTool, "listen", "--authorized", auth, "ip:#127.0.0.1[0]"},
      {kTool, "listen", "--key", key, "--authorized", auth, "--integrity", "ip:#127.0.0.1[0]"},
      {kTool, "send", "--key", key, "--size", "1", "ip:#127.0.0.1[9]"},
      {kTool, "send", "--peer-file", peer, "--size", "1", "ip:#127.0.0.1[9]"},
      {kTool, "send", "--key", key, "--peer-file", peer, "--peer", key_of(keys.line["listener"]), "--size", "1",
       "ip:#127.0.0.1[9]"},
      {kTool, "send", "--key", key, "--peer-file", peer, "--integrity", "--size", "1", "ip:#127.0.0.1[9]"},
      {kTool, "send", "--key", key, "--peer", "not-a-key", "--size", "1", "ip:#127.0.0.1[9]"},
      {kTool, "listen", "--key", key, "--authorized", peer + ".missing", "ip:#127.0.0.1[0]"},
      {kTool, "demo", "--secure", "--integrity"},
  };
  for (const auto& args : refused) {
    const ProgramResult r = run_program(args, 10);
    std::string line;
    for (const std::string& a : args) line += a + " ";
    EXPECT_EQ(r.status, 2) << line << "\n" << r.err;
    EXPECT_FALSE(r.err.empty()) << line;
  }
  // A private key that others may read is refused at either end.
  chmod(key.c_str(), 0644);
  const ProgramResult open_key =
      run_program({kTool, "send", "--key", key, "--peer-file", peer, "--size", "1", "ip:#127.0.0.1[9]"}, 10);
  EXPECT_EQ(open_key.status, 2);
  EXPECT_NE(open_key.err.find("accessible by group or others"), std::string::npos) << open_key.err;
}

TEST(SecureDemo, RunsTheHandshakeWithFreshKeys) {
  const ProgramResult r = run_program({kTool, "demo", "-q", "--secure", "--stats", "--size", "3M"}, 60);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has_line(r.out, "received 3145728 bytes in %d fragments from ip:#127.0.0.1[%d], activity %x.%x.%x.%x.%x.%x.%x.%x.%x: digest matches")) << r.out;
  EXPECT_NE(r.err.find("listener: 1 handshakes, 0 refused, 0 over the rate, 0 cookies under load"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace corvane::transfer
