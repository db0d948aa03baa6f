// Test helper: a peer of the transfer protocol built by hand on the packet
// layer, to speak to `corvane listen` (or to stand in for it) one packet at a
// time, and a per-test temporary directory with file helpers.
#ifndef CORVANE_TESTS_TRANSFER_RAW_PEER_H
#define CORVANE_TESTS_TRANSFER_RAW_PEER_H

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "rpc_util/wire.h"
#include "transfer/body_digest.h"
#include "transfer/codec.h"
#include "transfer/endpoint.h"

namespace corvane::test {

namespace tr = corvane::transfer;
namespace wire = corvane::rpc::wire;

// `ip` has to be a numeric IPv4 address, since inet_pton looks up no host names. Port 0 is useful
// for a local address: binding to it lets the kernel pick a free port.
inline rpc__addr_t inet_addr_of(const char* ip, int port) {
  rpc__addr_t a{};
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, ip, &sin.sin_addr);
  std::memcpy(&a.sa, &sin, sizeof sin);
  a.len = sizeof sin;
  return a;
}

// "ip:#127.0.0.1[5135]" -> the port.
inline int port_of(const std::string& name) {
  const std::size_t open = name.rfind('[');
  return open == std::string::npos ? -1 : std::atoi(name.c_str() + open + 1);
}

// The body digest the closing call and the response carry.
inline std::vector<unsigned char> body_digest_of(const std::string& s) {
  tr::BodyDigest d;
  tr::body_digest_init(&d);
  tr::body_digest_update(&d, s.data(), s.size());
  tr::body_digest_final(&d);
  return std::vector<unsigned char>(d.digest, d.digest + tr::kBodyDigestSize);
}

class RawPeer {
 public:
  // Talks to ip:port from a fresh socket on `from_ip`.
  RawPeer(const char* ip, int port, const char* from_ip = "127.0.0.1") : peer_(inet_addr_of(ip, port)) {
    rpc__addr_t bound;
    sock_ = tr::open_socket(inet_addr_of(from_ip, 0), &bound);
    local_port_ = ntohs(reinterpret_cast<const sockaddr_in*>(&bound.sa)->sin_port);
    uuid__gen(&act_);
    out_ = rpc__alloc_pkt(2048);
    in_ = rpc__alloc_pkt(2048);
  }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;
  ~RawPeer() {
    rpc__free_pkt(out_);
    rpc__free_pkt(in_);
    close(sock_);
  }

  const uuid_t& act() const { return act_; }
  int local_port() const { return local_port_; }
  // Lets a test alter header fields or the body between build() and send_built().
  rpc__pkt_t* out() { return out_; }

  // A request fragment with the fragment flag and `flags`, not yet sent.
  void build(std::uint32_t seq, std::uint16_t opnum, std::uint16_t fragnum, std::uint8_t flags, const void* body,
             std::uint16_t len, const uuid_t& if_id = tr::kTransferInterface) {
    tr::set_header(out_, rpc__request_ptype, act_, seq, opnum, len);
    std::memcpy(wire::bytes(out_) + wire::kIfId, &if_id, 16);
    wire::set8(out_, wire::kFlags, static_cast<std::uint8_t>(rpc__pf_frag | flags));
    wire::set16(out_, wire::kAhint, ++serial_);
    wire::set16(out_, wire::kFragnum, fragnum);
    wire::set32(out_, wire::kServerBoot, cookie_);
    if (len != 0) std::memcpy(wire::body(out_), body, len);
  }
  void request(std::uint32_t seq, std::uint16_t opnum, std::uint16_t fragnum, std::uint8_t flags, const void* body,
               std::uint16_t len, const uuid_t& if_id = tr::kTransferInterface) {
    build(seq, opnum, fragnum, flags, body, len, if_id);
    send_built();
  }
  void send_built() { ASSERT_EQ(rpc__sendto(sock_, out_, &peer_, nullptr), rpc__send_ok); }
  // Raw bytes, as they are.
  void send_raw(const void* p, std::size_t n) {
    ASSERT_EQ(sendto(sock_, p, n, 0, &peer_.sa, sizeof(sockaddr_in)), static_cast<ssize_t>(n));
  }

  // A name by default: a nameless announcement is smaller than its grant,
  // which the listener then sends only for a second copy.
  void announce(std::uint64_t length, const char* name = "body", std::uint16_t frag = 944, std::uint16_t per_call = 32767) {
    tr::AnnounceBody a{};
    a.length = length;
    a.frag_size = frag;
    a.frags_per_call = per_call;
    a.name_len = static_cast<std::uint16_t>(std::strlen(name));
    std::memcpy(a.name, name, a.name_len);
    unsigned char b[tr::kAnnounceFixedSize + tr::kMaxNameLen];
    const std::size_t n = tr::encode_announce(a, b);
    request(0, tr::kOpAnnounce, 0, rpc__pf_last_frag | tr::kFlagWantAck, b, static_cast<std::uint16_t>(n));
  }

  // `digest` must hold at least 16 bytes, as md4_of() returns.
  void close_call(std::uint32_t seq, std::uint64_t length, const std::vector<unsigned char>& digest) {
    tr::CloseBody c{length, {}};
    std::memcpy(c.digest, digest.data(), 16);
    unsigned char b[tr::kCloseBodySize];
    tr::encode_close(c, b);
    request(seq, tr::kOpClose, 0, rpc__pf_last_frag | tr::kFlagWantAck, b, sizeof b);
  }

  void bare(std::uint8_t ptype, std::uint32_t seq) {
    tr::set_header(out_, ptype, act_, seq, tr::kOpClose, 0);
    wire::set32(out_, wire::kServerBoot, cookie_);
    rpc__sendto(sock_, out_, &peer_, nullptr);
  }

  // The next packet, or null after timeout_ms; *from gets its sender.
  const rpc__pkt_t* reply(int timeout_ms = 2000, rpc__addr_t* from = nullptr) {
    for (;;) {
      pollfd p = {sock_, POLLIN, 0};
      if (poll(&p, 1, timeout_ms) <= 0) return nullptr;
      rpc__addr_t f{};
      const int code = rpc__recvfrom(sock_, in_, 2048, &f, nullptr);
      if (from != nullptr) *from = f;
      if (code != rpc__unpack_ok) continue;
      // The listener's cookie, echoed from now on, as a sender does.
      if (wire::get8(in_, wire::kPtype) == rpc__fack_ptype && wire::get32(in_, wire::kSeq) == 0) {
        cookie_ = wire::get32(in_, wire::kServerBoot);
      }
      return in_;
    }
  }

  // The next reply, which must be of type ptype, answering call seq.
  const rpc__pkt_t* expect(std::uint8_t ptype, std::uint32_t seq) {
    // Nothing is skipped: a packet of another type or call fails the test, so replies have to be
    // taken in the order they arrive. The checks are EXPECTs because ASSERT cannot be used in a
    // function that returns a value; a mismatched packet is still returned.
    const rpc__pkt_t* r = reply();
    EXPECT_NE(r, nullptr) << "no reply";
    if (r == nullptr) return nullptr;
    EXPECT_EQ(wire::get8(r, wire::kPtype), ptype);
    EXPECT_EQ(wire::get32(r, wire::kSeq), seq);
    EXPECT_EQ(std::memcmp(wire::bytes(r) + wire::kActuid, &act_, 16), 0);
    return r;
  }

  tr::AckBody ack(std::uint32_t seq) {
    // Stays zeroed when no reply comes; expect() has already failed the test by then.
    tr::AckBody a{};
    const rpc__pkt_t* r = expect(rpc__fack_ptype, seq);
    if (r == nullptr) return a;
    EXPECT_TRUE(tr::decode_ack(wire::body(r), wire::body_len(r), wire::get8(r, wire::kDrep), &a));
    return a;
  }

  status_t reject_status(std::uint32_t seq) {
    const rpc__pkt_t* r = expect(rpc__reject_ptype, seq);
    status_t st = 0;
    if (r != nullptr) rpc__get_pkt_body_st(r, &st);
    return st;
  }

  // The response to closing call seq, after the acknowledgements of that
  // call that may come first.
  tr::ResponseBody response(std::uint32_t seq) {
    tr::ResponseBody b{};
    const rpc__pkt_t* r = reply();
    while (r != nullptr && wire::get8(r, wire::kPtype) == rpc__fack_ptype && wire::get32(r, wire::kSeq) == seq) {
      r = reply();
    }
    EXPECT_NE(r, nullptr) << "no response";
    if (r == nullptr) return b;
    EXPECT_EQ(wire::get8(r, wire::kPtype), rpc__response_ptype);
    EXPECT_EQ(wire::get32(r, wire::kSeq), seq);
    if (r == nullptr) return b;
    EXPECT_TRUE(tr::decode_response(wire::body(r), wire::body_len(r), wire::get8(r, wire::kDrep), &b));
    rpc__get_pkt_body_st(r, &b.status);
    return b;
  }

  // A whole body in one data call of 944-byte fragments, and the close.
  void send_body(const std::string& body, bool want_each = false) {
    // Rounds up: 2000 bytes give (2000 + 943) / 944 = 3 fragments of 944, 944 and 112 bytes. An
    // empty body still needs one fragment of length 0 to carry the last-fragment flag.
    const std::size_t frags = body.empty() ? 1 : (body.size() + 943) / 944;
    for (std::size_t f = 0; f < frags; ++f) {
      const std::size_t off = f * 944;
      const std::size_t len = body.size() - off < 944 ? body.size() - off : 944;
      const bool last = f + 1 == frags;
      // Without want_each no fragment asks for an acknowledgement, not even the last. The close is
      // sent separately, with close_call().
      request(1, tr::kOpData, static_cast<std::uint16_t>(f),
              static_cast<std::uint8_t>((last ? rpc__pf_last_frag : 0) | (want_each ? tr::kFlagWantAck : 0)),
              body.data() + off, static_cast<std::uint16_t>(len));
    }
  }

 private:
  int sock_ = -1;
  int local_port_ = 0;
  rpc__addr_t peer_{};
  uuid_t act_{};
  std::uint32_t cookie_ = 0;
  std::uint16_t serial_ = 0;
  rpc__pkt_t* out_;
  rpc__pkt_t* in_;
};

// A per-test temporary directory.
// A UDP port on 127.0.0.1 that is bound (so nobody else takes it) but never read.
class SilentPort {
 public:
  // The port stays 0 for bind, so the kernel picks one and getsockname reads it back. Because the
  // port is bound, datagrams to it meet silence rather than a port-unreachable error.
  SilentPort() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;
  ~SilentPort() { close(fd_); }
  std::string name() const { return "ip:#127.0.0.1[" + std::to_string(port_) + "]"; }

 private:
  int fd_;
  int port_;
};

class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the final name over the X's, so this has to be a writable array.
    char tmpl[] = "/tmp/corvane-transfer-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // The names in it, sorted, joined by spaces.
  std::string listing() const {
    // -A lists dot files too, so hidden leftovers show up. Every name is followed by a space, the
    // last one included: files a and b give "a b ", an empty directory gives "".
    const std::string cmd = "ls -A '" + path_ + "' | sort | tr '\\n' ' '";
    FILE* p = popen(cmd.c_str(), "r");
    std::string s;
    char buf[512];
    while (p != nullptr && std::fgets(buf, sizeof buf, p) != nullptr) s += buf;
    if (p != nullptr) pclose(p);
    return s;
  }

 private:
  std::string path_;
};

// The same n and seed give the same bytes in every run, since the standard fixes the mt19937
// sequence. The result may contain NUL bytes, so use its size() and not strlen.
inline std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

inline void write_file(const std::string& path, const std::string& data) {
  // The temporary stream is destroyed at the end of the statement, so the data is flushed and the
  // file closed before returning. An existing file is replaced.
  std::ofstream(path, std::ios::binary) << data;
}

inline std::string read_file(const std::string& path) {
  // A file that cannot be opened reads as "", just like an empty one; use listing() to tell them
  // apart.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace corvane::test

#endif
