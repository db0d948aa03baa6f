// Datagram send and receive over real UDP sockets on 127.0.0.1: acceptance
// results, decryption, interruption, lengths on the wire, the retry after a
// socket error, counters, traces and the lossy simulation.
#include <arpa/inet.h>
#include <corvane/pfm.h>
#include <corvane/rpc_util.h>
#include <corvane/socket.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "capture.h"
#include "rpc_util/sendrecv.h"
#include "rpc_util/sendrecv_testing.h"

namespace {

using corvane::test::capture_fd;
using corvane::test::kHeader;
using corvane::test::Packet;
using corvane::test::UdpSocket;

// Port in square brackets plus a newline, the ending the address traces use: port 9 gives "[9]\n".
std::string port_text(int port) { return "[" + std::to_string(port) + "]\n"; }

// What print_socket_info writes for an address, built from the socket layer.
std::string socket_info(const char* prefix, const rpc__addr_t& a) {
  char name[100];
  // Goes in as the capacity of name and is then used as the length of the name written, since the
  // string below is built from exactly len characters.
  std::uint32_t len = sizeof name;
  std::int32_t port = 0;
  // Starts nonzero so that the check for 0 below shows the call set the status itself.
  status_t st = 1;
  socket__to_name(&a.sa, 16, name, &len, &port, &st);
  EXPECT_EQ(st, 0u);
  return std::string(prefix) + " " + std::string(name, len) + port_text(port);
}

// Records what rpc__dump_pkt_hdr prints on descriptor 2, so the trace tests compare against the
// real dump and need no copy of its layout. The dump reads the packet as it stands now, so call
// this once the send or receive is done.
std::string header_dump(rpc__pkt_t* pkt) {
  return capture_fd(2, [&] { rpc__dump_pkt_hdr(pkt); });
}

// Turns tracing on for one scope. The destructor writes 0 and does not restore the earlier value,
// so an inner DebugOn would also end tracing for an outer one.
struct DebugOn {
  DebugOn() { rpc__debug = 1; }
  ~DebugOn() { rpc__debug = 0; }
};

// Shared fixture: tx_ sends and rx_ receives. The counters in rpc__stats are global and keep
// growing from test to test, so tests compare against the snapshot taken in SetUp and never
// against absolute values.
class SendRecv : public ::testing::Test {
 protected:
  void SetUp() override { stats_before_ = rpc__stats; }

  std::uint32_t rcvd_delta(int ptype) const {
    return rpc__stats.ptype_stats[ptype].rcvd - stats_before_.ptype_stats[ptype].rcvd;
  }
  std::uint32_t sent_delta(int ptype) const {
    return rpc__stats.ptype_stats[ptype].sent - stats_before_.ptype_stats[ptype].sent;
  }
  // Compares the whole structure, so a change in a counter that no test names is caught too.
  bool stats_unchanged() const { return std::memcmp(&rpc__stats, &stats_before_, sizeof rpc__stats) == 0; }

  UdpSocket rx_;
  UdpSocket tx_;
  rpc__stats_t stats_before_ = {};
};

// ------------------------------------------------------------------ receive

TEST_F(SendRecv, ReceivesAValidPacketAndCountsIt) {
  // The arguments are packet type, body length and sequence number. With the 80-byte header, a
  // body of 16 makes 96 bytes on the wire.
  Packet p(rpc__fack_ptype, 16, 42);
  tx_.send_raw(p.bytes.data(), p.wire_len(), rx_.addr());
  std::vector<unsigned char> buf(2048);
  rpc__addr_t from;
  // Filled with a pattern so that the length and address checked below must have been written by
  // the receive.
  std::memset(&from, 0xEE, sizeof from);
  rpc__encr_ctx_t junk = {};
  // Starts non-null, so finding nullptr afterwards proves the receive cleared it for a packet that
  // needed no decryption.
  rpc__encr_ctx_t* ctx = &junk;
  ASSERT_EQ(rpc__recvfrom(rx_.fd(), reinterpret_cast<rpc__pkt_t*>(buf.data()), buf.size(), &from, &ctx),
            rpc__unpack_ok);
  EXPECT_EQ(ctx, nullptr);
  EXPECT_EQ(from.len, 16u);
  // 16 bytes is the size of an IPv4 socket address, covering family, port, address and padding.
  EXPECT_EQ(std::memcmp(&from.sa, &tx_.addr_ref().sa, 16), 0);
  EXPECT_EQ(std::memcmp(buf.data(), p.bytes.data(), p.wire_len()), 0);
  EXPECT_EQ(rpc__stats.pkts_rcvd - stats_before_.pkts_rcvd, 1u);
  EXPECT_EQ(rcvd_delta(rpc__fack_ptype), 1u);
  EXPECT_EQ(rpc__stats.pkts_sent, stats_before_.pkts_sent);
}

// Each case breaks one 96-byte ping packet in its own way. Every rejection must leave all counters
// alone, and only the empty datagram may leave the sender's address unset.
TEST_F(SendRecv, RejectsBadDatagramsWithoutCounting) {
  struct Case {
    const char* name;
    std::vector<unsigned char> datagram;
    int result;
  };
  Packet good(rpc__ping_ptype, 16);
  auto bad_vers = good.wire();
  bad_vers[0] = 5;
  bad_vers[1] = 11;  // also a bad type: the version decides first
  auto bad_type = good.wire();
  bad_type[1] = 11;
  auto short_body = good.wire();
  // Leaves 95 bytes while the header still announces a body of 16, which needs 96.
  short_body.pop_back();
  const Case cases[] = {
      {"zero-length datagram", {}, rpc__recv_nothing},
      {"79 bytes", std::vector<unsigned char>(good.bytes.begin(), good.bytes.begin() + 79), rpc__unpack_too_short},
      {"one byte", std::vector<unsigned char>(1, 4), rpc__unpack_too_short},
      {"version 5", bad_vers, rpc__unpack_bad_vers},
      {"type 11", bad_type, rpc__unpack_bad_ptype},
      {"body one byte short", short_body, rpc__unpack_too_short},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // UDP allows an empty datagram and delivers it, so the first case returns at once with length
    // 0 and does not block.
    tx_.send_raw(c.datagram.data(), c.datagram.size(), rx_.addr());
    std::vector<unsigned char> buf(2048);
    rpc__addr_t from;
    std::memset(&from, 0xEE, sizeof from);
    const rpc__addr_t untouched = from;
    // Cleared first so that EINVAL below can only come from this receive.
    errno = 0;
    EXPECT_EQ(rpc__recvfrom(rx_.fd(), reinterpret_cast<rpc__pkt_t*>(buf.data()), buf.size(), &from, nullptr),
              c.result);
    if (c.result == rpc__recv_nothing) {
      EXPECT_EQ(std::memcmp(&from, &untouched, sizeof from), 0) << "from is not updated";
    } else {
      EXPECT_EQ(errno, EINVAL);
      EXPECT_EQ(from.len, 16u);
    }
    EXPECT_TRUE(stats_unchanged());
  }
}

// With recording on, a datagram shorter than what the log copies is logged
// without reading past it: the buffer here is exactly as long as the
// datagram, so a read beyond it shows under the address sanitizer.
TEST_F(SendRecv, ShortDatagramIsLoggedWithoutReadingPastIt) {
  Packet p(rpc__ping_ptype, 500);
  // The first three sizes cut the header short. 95 holds the full 80-byte header but only 15 of
  // the 500 body bytes, so it fails on the body length instead.
  for (std::size_t n : {std::size_t{1}, std::size_t{40}, std::size_t{79}, std::size_t{95}}) {
    SCOPED_TRACE(n);
    tx_.send_raw(p.bytes.data(), n, rx_.addr());
    auto* exact = static_cast<unsigned char*>(std::malloc(n));
    rpc__addr_t from;
    // Recording is switched on just around the receive, so the log copy is made from the
    // undersized buffer.
    rpc__max_debug = 1;
    const int r = rpc__recvfrom(rx_.fd(), reinterpret_cast<rpc__pkt_t*>(exact), n, &from, nullptr);
    rpc__max_debug = 0;
    EXPECT_EQ(r, rpc__unpack_too_short);
    std::free(exact);
  }
}

TEST_F(SendRecv, NormalisesAHeaderWrittenInTheOtherByteOrder) {
  Packet p(rpc__response_ptype, 20, 0x01020304);
  // Gives the field at offset 76 a value that differs from its byte-swapped form, so a missed swap
  // shows.
  p.put16(76, 5);
  p.put32(40, 0xCAFEF00D);  // actuid.time_high
  // Kept before the swap below, which reverses the fields of p in place.
  const Packet local = p;
  // Every multi-byte field reversed, and a drep naming the other order.
  rpc__swab_header(p.pkt());
  // The high four bits of the first drep byte give the integer order, so this picks whichever
  // value differs from the local one: a host with 0x10 sends 0x00, and the reverse.
  p.bytes[4] = (rpc__local_drep.int_char_rep & 0xF0) ? 0x00 : 0x10;
  // The size is given outright because the length field in p is now reversed: 20 (0x0014) would
  // read as 5120 (0x1400).
  tx_.send_raw(p.bytes.data(), kHeader + 20, rx_.addr());
  std::vector<unsigned char> buf(2048);
  rpc__addr_t from;
  ASSERT_EQ(rpc__recvfrom(rx_.fd(), reinterpret_cast<rpc__pkt_t*>(buf.data()), buf.size(), &from, nullptr),
            rpc__unpack_ok);
  Packet got;
  // Copied into a Packet only to use its accessors, which read fields in local order. Offset 64 is
  // the sequence number and 74 the body length.
  std::memcpy(got.bytes.data(), buf.data(), kHeader);
  EXPECT_EQ(got.get32(64), 0x01020304u);
  EXPECT_EQ(got.get16(74), 20u);
  EXPECT_EQ(got.get16(76), 5u);
  EXPECT_EQ(got.get32(40), 0xCAFEF00Du);
  EXPECT_EQ(got.get32(56), local.get32(56));
  // The fields are converted but the drep byte is not rewritten, so a reader of the buffer can
  // still tell how the sender encoded the body.
  EXPECT_EQ(got.bytes[4], p.bytes[4]) << "drep names the sender's order";
  EXPECT_EQ(rcvd_delta(rpc__response_ptype), 1u);
}

TEST_F(SendRecv, NothingReceivedWhenItWouldBlockOrIsInterrupted) {
  std::vector<unsigned char> buf(2048);
  rpc__addr_t from;
  // With no datagram queued, a nonblocking socket fails at once with EAGAIN or EWOULDBLOCK, which
  // is reported as nothing received and not as a failure.
  ASSERT_EQ(fcntl(rx_.fd(), F_SETFL, O_NONBLOCK), 0);
  errno = 0;
  EXPECT_EQ(rpc__recvfrom(rx_.fd(), reinterpret_cast<rpc__pkt_t*>(buf.data()), buf.size(), &from, nullptr),
            rpc__recv_nothing);
  EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << errno;

  // A real alarm, its action installed without restart, cuts a blocking
  // receive short.
  ASSERT_EQ(fcntl(rx_.fd(), F_SETFL, 0), 0);
  struct sigaction act = {}, old = {};
  // An empty handler is enough to interrupt the call. Without one, the default action of SIGALRM
  // would end the process.
  act.sa_handler = [](int) {};
  sigemptyset(&act.sa_mask);
  ASSERT_EQ(sigaction(SIGALRM, &act, &old), 0);
  // The interval is zero, so the timer fires once, 50000 microseconds (50 ms) from now, when the
  // receive below should already be blocked.
  itimerval timer = {{0, 0}, {0, 50000}};
  ASSERT_EQ(setitimer(ITIMER_REAL, &timer, nullptr), 0);
  errno = 0;
  EXPECT_EQ(rpc__recvfrom(rx_.fd(), reinterpret_cast<rpc__pkt_t*>(buf.data()), buf.size(), &from, nullptr),
            rpc__recv_nothing);
  EXPECT_EQ(errno, EINTR);
  // Puts the previous action back so that the handler does not outlive this test.
  sigaction(SIGALRM, &old, nullptr);
  EXPECT_TRUE(stats_unchanged());
}

TEST_F(SendRecv, FailedReceiveReportsOneWithItsCause) {
  int fds[2];
  // The read end of a pipe is a valid descriptor but not a socket, so recvfrom fails immediately
  // with ENOTSOCK.
  ASSERT_EQ(pipe(fds), 0);
  std::vector<unsigned char> buf(2048);
  rpc__addr_t from;
  int r = -1;
  const std::string err = capture_fd(2, [&] {
    DebugOn debug;
    r = rpc__recvfrom(fds[0], reinterpret_cast<rpc__pkt_t*>(buf.data()), buf.size(), &from, nullptr);
  });
  EXPECT_EQ(r, rpc__recv_failed);
  // Read after the trace was printed, so printing must not have replaced the cause.
  EXPECT_EQ(errno, ENOTSOCK);
  EXPECT_EQ(err, "(rpc__recvfrom) recvfrom failed s=" + std::to_string(fds[0]) + ": " + std::strerror(ENOTSOCK) +
                     "\n");
  close(fds[0]);
  close(fds[1]);
}

TEST_F(SendRecv, TracesAReceivedPacket) {
  Packet p(rpc__quack_ptype, 16, 3);
  tx_.send_raw(p.bytes.data(), p.wire_len(), rx_.addr());
  std::vector<unsigned char> buf(2048);
  rpc__addr_t from;
  int r = -1;
  int errno_after = 0;
  const std::string err = capture_fd(2, [&] {
    DebugOn debug;
    // A value a receive has no reason to set, so any write to errno during the call is noticed.
    errno = EDOM;
    r = rpc__recvfrom(rx_.fd(), reinterpret_cast<rpc__pkt_t*>(buf.data()), buf.size(), &from, nullptr);
    // Saved inside the lambda, before the work capture_fd does to end the capture can change
    // errno.
    errno_after = errno;
  });
  ASSERT_EQ(r, rpc__unpack_ok);
  EXPECT_EQ(errno_after, EDOM) << "an accepted receive leaves errno as it was, traced or not";
  // Built after the receive because the header dump is taken from the received buffer. The trace
  // is one line with socket, size and sender, followed by the dump.
  const std::string expected = "(rpc__recvfrom) s=" + std::to_string(rx_.fd()) + " received " +
                               std::to_string(p.wire_len()) + " bytes " + socket_info("from", tx_.addr()) +
                               header_dump(reinterpret_cast<rpc__pkt_t*>(buf.data()));
  EXPECT_EQ(err, expected);
}

TEST(PrintSocketInfo, NamesTheAddressOrSaysItHasNone) {
  UdpSocket s;
  const rpc__addr_t a = s.addr();
  EXPECT_EQ(capture_fd(2, [&] { corvane::rpc::print_socket_info("to", &a.sa, 16); }), socket_info("to", a));
  sockaddr bogus = {};
  bogus.sa_family = 9;  // no such family
  EXPECT_EQ(capture_fd(2, [&] { corvane::rpc::print_socket_info("from", &bogus, 16); }),
            "from < name not available >[0]\n");
}

// ------------------------------------------------------------------ encryption

// A toy cipher: XOR with a key byte, and a trailer of `overhead` bytes each
// holding the low byte of the sequence number. Counts its calls.
struct ToyCipher {
  rpc__encr_type_t type;
  rpc__encr_ctx_t ctx;
  int encrypts = 0;
  int decrypts = 0;
  // -1 means decrypt has not been called yet.
  long last_decrypt_len = -1;
  status_t decrypt_status = 0;
  status_t encrypt_status = 0;
};
// The callbacks are plain functions without a state argument, so they find their cipher here. It
// must be set before any send or receive that encrypts or decrypts.
ToyCipher* toy = nullptr;

// len covers header and body without the trailer. Only bytes from kHeader on are changed, so the
// header stays readable on the wire. The trailer must start directly after the body, so the buffer
// needs overhead more bytes behind len.
void toy_encrypt(rpc__encr_ctx_t* ctx, rpc__pkt_t* pkt, long len, std::uint32_t seq, unsigned char* trailer,
                 status_t* st) {
  ++toy->encrypts;
  EXPECT_EQ(ctx, &toy->ctx);
  auto* b = reinterpret_cast<unsigned char*>(pkt);
  EXPECT_EQ(trailer, b + len);
  for (long i = kHeader; i < len; ++i) b[i] ^= 0x5A;
  // The cast keeps the low byte only: sequence 0x1234 fills the trailer with 0x34.
  for (int i = 0; i < toy->type.overhead; ++i) trailer[i] = static_cast<unsigned char>(seq);
  *st = toy->encrypt_status;
}

// Applying the same XOR again restores the body. The context is returned even when the status
// reports a failure, which DecryptionFailureReturnsTwoWithTheContext relies on.
rpc__encr_ctx_t* toy_decrypt(rpc__pkt_t* pkt, long len, status_t* st) {
  ++toy->decrypts;
  toy->last_decrypt_len = len;
  auto* b = reinterpret_cast<unsigned char*>(pkt);
  for (long i = kHeader; i < len; ++i) b[i] ^= 0x5A;
  *st = toy->decrypt_status;
  return &toy->ctx;
}

// Registers the toy cipher in slot 5 for the length of each test, so received packets with
// auth_type 5 reach toy_decrypt.
class Encryption : public SendRecv {
 protected:
  void SetUp() override {
    SendRecv::SetUp();
    // The low byte of 0x305 is 5, the slot used below. A send stamps that low byte as auth_type,
    // so a receiver finds the same entry. The trailer is 8 bytes.
    cipher_.type = {0x305, 8, toy_encrypt, nullptr, nullptr, toy_decrypt};
    cipher_.ctx.etype = &cipher_.type;
    toy = &cipher_;
    status_t st = 1;
    rpc__register_encrtype(5, &cipher_.type, &st);
    ASSERT_EQ(st, 0u);
  }
  void TearDown() override {
    status_t st = 1;
    // cipher_ dies with the fixture, so its slot is emptied here; otherwise the registry would
    // keep a pointer to a destroyed object.
    rpc__register_encrtype(5, nullptr, &st);
    toy = nullptr;
  }
  ToyCipher cipher_;
};

TEST_F(Encryption, RoundTripThroughTheRegisteredType) {
  Packet p(rpc__request_ptype, 16, 0x1234);
  // Copied before the send because toy_encrypt changes the packet it is given.
  const Packet plain = p;
  ASSERT_EQ(rpc__sendto(tx_.fd(), p.pkt(), &rx_.addr_ref(), &cipher_.ctx), rpc__send_ok);
  EXPECT_EQ(cipher_.encrypts, 1);
  // On the wire: auth_type 5, the body encrypted, the trailer after it.
  const auto wire = rx_.recv_raw();
  // 80 header, 16 body and 8 trailer bytes make 104.
  ASSERT_EQ(wire.size(), kHeader + 16 + 8);
  EXPECT_EQ(wire[78], 5);
  EXPECT_EQ(wire[kHeader] ^ 0x5A, plain.bytes[kHeader]);
  EXPECT_EQ(wire[kHeader + 16], 0x34);

  // The captured bytes are sent back unchanged, so the receive half works on exactly what the send
  // half produced.
  tx_.send_raw(wire.data(), wire.size(), rx_.addr());
  std::vector<unsigned char> buf(2048);
  rpc__addr_t from;
  rpc__encr_ctx_t* ctx = nullptr;
  ASSERT_EQ(rpc__recvfrom(rx_.fd(), reinterpret_cast<rpc__pkt_t*>(buf.data()), buf.size(), &from, &ctx),
            rpc__unpack_ok);
  EXPECT_EQ(ctx, &cipher_.ctx);
  // 104 bytes arrived and the 8 trailer bytes are taken off, so decrypt sees 96.
  EXPECT_EQ(cipher_.last_decrypt_len, static_cast<long>(kHeader + 16)) << "length without the trailer";
  EXPECT_EQ(std::memcmp(buf.data() + kHeader, plain.bytes.data() + kHeader, 16), 0);

  // Without ctx_out the packet is taken as it came.
  tx_.send_raw(wire.data(), wire.size(), rx_.addr());
  ASSERT_EQ(rpc__recvfrom(rx_.fd(), reinterpret_cast<rpc__pkt_t*>(buf.data()), buf.size(), &from, nullptr),
            rpc__unpack_ok);
  // Still 1 from the first receive: a caller that passes no ctx_out gets the body still encrypted.
  EXPECT_EQ(cipher_.decrypts, 1);
  EXPECT_EQ(buf[kHeader], wire[kHeader]);
}

// An encryption type may rewrite the whole header, the packet type too; the
// packet is still counted under the type its caller built.
void toy_encrypt_rewriting_type(rpc__encr_ctx_t* ctx, rpc__pkt_t* pkt, long len, std::uint32_t seq,
                                unsigned char* trailer, status_t* st) {
  toy_encrypt(ctx, pkt, len, seq, trailer, st);
  // Byte 1 is the packet type. By the time the send is counted, the packet no longer says ping.
  reinterpret_cast<unsigned char*>(pkt)[1] = 0xC3;
}

TEST_F(Encryption, SentPacketIsCountedByTheTypeBeforeEncryption) {
  cipher_.type.encrypt = toy_encrypt_rewriting_type;
  Packet p(rpc__ping_ptype, 16, 7);
  ASSERT_EQ(rpc__sendto(tx_.fd(), p.pkt(), &rx_.addr_ref(), &cipher_.ctx), rpc__send_ok);
  ASSERT_EQ(rx_.recv_raw()[1], 0xC3) << "the cipher rewrote the type on the wire";
  EXPECT_EQ(rpc__stats.pkts_sent - stats_before_.pkts_sent, 1u);
  EXPECT_EQ(sent_delta(rpc__ping_ptype), 1u);
  // Walks all the other types, so a count filed under the wrong one is found.
  for (int t = 0; t <= rpc__max_ptype; ++t) {
    if (t != rpc__ping_ptype) {
      EXPECT_EQ(sent_delta(t), 0u) << t;
    }
  }
}

TEST_F(Encryption, DecryptionFailureReturnsTwoWithTheContext) {
  cipher_.decrypt_status = 0x1C010001;
  Packet p(rpc__request_ptype, 16);
  p.bytes[78] = 5;
  // Sends 8 bytes more than the packet so that there is room for the trailer; otherwise the
  // datagram would be refused before decrypt is called.
  tx_.send_raw(p.bytes.data(), p.wire_len() + 8, rx_.addr());
  std::vector<unsigned char> buf(2048);
  rpc__addr_t from;
  rpc__encr_ctx_t* ctx = nullptr;
  errno = 0;
  EXPECT_EQ(rpc__recvfrom(rx_.fd(), reinterpret_cast<rpc__pkt_t*>(buf.data()), buf.size(), &from, &ctx),
            rpc__recv_decrypt_bad);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(ctx, &cipher_.ctx) << "ctx_out holds what decrypt returned";
  EXPECT_TRUE(stats_unchanged());
}

// A datagram shorter than its type's trailer, or one that ends before its
// auth_type byte, is never handed to decrypt.
TEST_F(Encryption, ShortDatagramsAreNotDecrypted) {
  cipher_.type.overhead = 200;
  Packet p(rpc__request_ptype, 16);
  p.bytes[78] = 5;
  // With a 200-byte trailer, 96 bytes include auth_type but are too few to subtract the trailer
  // from. 78 bytes stop just before offset 78, and 10 stop far earlier.
  for (std::size_t n : {std::size_t{kHeader + 16}, std::size_t{78}, std::size_t{10}}) {
    SCOPED_TRACE(n);
    tx_.send_raw(p.bytes.data(), n, rx_.addr());
    std::vector<unsigned char> buf(2048);
    rpc__addr_t from;
    rpc__encr_ctx_t* ctx = nullptr;
    errno = 0;
    EXPECT_EQ(rpc__recvfrom(rx_.fd(), reinterpret_cast<rpc__pkt_t*>(buf.data()), buf.size(), &from, &ctx),
              rpc__unpack_too_short);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(ctx, nullptr);
  }
  EXPECT_EQ(cipher_.decrypts, 0);
  EXPECT_TRUE(stats_unchanged());
}

TEST_F(Encryption, UnregisteredAuthTypeIsAcceptedUndecrypted) {
  Packet p(rpc__request_ptype, 16);
  // This fixture fills only slot 5, so type 7 has no entry. The packet is accepted with a null
  // context, which is how a caller can tell that nothing was decrypted.
  p.bytes[78] = 7;
  tx_.send_raw(p.bytes.data(), p.wire_len(), rx_.addr());
  std::vector<unsigned char> buf(2048);
  rpc__addr_t from;
  rpc__encr_ctx_t* ctx = nullptr;
  EXPECT_EQ(rpc__recvfrom(rx_.fd(), reinterpret_cast<rpc__pkt_t*>(buf.data()), buf.size(), &from, &ctx),
            rpc__unpack_ok);
  EXPECT_EQ(ctx, nullptr);
  EXPECT_EQ(cipher_.decrypts, 0);
  EXPECT_EQ(std::memcmp(buf.data(), p.bytes.data(), p.wire_len()), 0);
}

TEST_F(Encryption, EncryptionFailureIsRaisedAsAFault) {
  cipher_.encrypt_status = 0x1C010077;
  Packet p(rpc__request_ptype, 16);
  pfm__crec_t rec;
  // volatile because it is changed after pfm__cleanup and read after control may have jumped back
  // there; an ordinary local could hold a stale value.
  volatile int reached = 0;
  // Returns twice when a fault is raised: first with pfm__cleanup_set, then with the status of the
  // fault, which sends control to the else branch.
  status_t st = pfm__cleanup(&rec);
  if (st == pfm__cleanup_set) {
    rpc__sendto(tx_.fd(), p.pkt(), &rx_.addr_ref(), &cipher_.ctx);
    reached = 1;
    // Runs only if the send came back normally; the handler must be released before rec goes out
    // of scope.
    pfm___rls_cleanup(&rec, &st);
  } else {
    pfm__enable();
  }
  EXPECT_EQ(reached, 0) << "rpc__sendto came back";
  EXPECT_EQ(st, 0x1C010077u);
  EXPECT_FALSE(rx_.has_datagram(100)) << "nothing was sent";
  EXPECT_TRUE(stats_unchanged());
}

TEST(RegisterEncrtype, RefusesTypesAbove255) {
  // Earlier tests may already have created the registry, so the refused call is checked against
  // its present value and not against null.
  rpc__encr_type_t** const before = rpc__encr_rgy;
  rpc__encr_type_t type = {};
  status_t st = 0;
  rpc__register_encrtype(256, &type, &st);
  EXPECT_EQ(st, 0x1C010019u);
  EXPECT_EQ(rpc__encr_rgy, before) << "no registry made";
  st = 1;
  rpc__register_encrtype(255, &type, &st);
  EXPECT_EQ(st, 0u);
  ASSERT_NE(rpc__encr_rgy, nullptr);
  EXPECT_EQ(rpc__encr_rgy[255], &type);
  // The other slots are known to be empty only if this test caused the registry to be made.
  if (before == nullptr) {
    for (int i = 0; i < 255; ++i) EXPECT_EQ(rpc__encr_rgy[i], nullptr) << i;
  }
  // type is a local variable, so its slot is cleared before the test returns.
  rpc__register_encrtype(255, nullptr, &st);
}

// ------------------------------------------------------------------ send

TEST_F(SendRecv, SendsTheLengthTheFlagsAndTrailerCallFor) {
  // Static storage keeps toy pointing at a live object even if a failed ASSERT leaves the test
  // before toy is reset. The cipher is not registered, since a send takes the type from the
  // context.
  static ToyCipher cipher;
  cipher.type = {0x1FE, 12, toy_encrypt, nullptr, nullptr, toy_decrypt};
  cipher.ctx.etype = &cipher.type;
  struct Case {
    const char* name;
    std::uint16_t len;
    std::uint8_t flags;
    bool encrypt;
    std::size_t wire;
  };
  // The expected size is 80 + len, plus 24 when rpc__pf_ext24 is set, plus 12 when encrypted: 180,
  // 204 and 216 for a body of 100. Other flags travel in the header without changing the length.
  const Case cases[] = {
      {"header only", 0, 0, false, 80},
      {"len 100", 100, 0, false, 180},
      {"len 100 with flag 0x01", 100, rpc__pf_ext24, false, 204},
      {"len 100 with flag 0x01, encrypted", 100, rpc__pf_ext24, true, 216},
      {"other flags carried", 100, rpc__pf_frag | rpc__pf_last_frag, false, 180},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    toy = &cipher;
    Packet p(rpc__working_ptype, c.len, 1, c.flags);
    // Fills the four drep bytes with a wrong value, so the check below passes only if the send
    // stamps them.
    std::memset(&p.bytes[4], 0x77, 4);
    ASSERT_EQ(rpc__sendto(tx_.fd(), p.pkt(), &rx_.addr_ref(), c.encrypt ? &cipher.ctx : nullptr), rpc__send_ok);
    ++n;
    const auto wire = rx_.recv_raw();
    EXPECT_EQ(wire.size(), c.wire);
    // Stops the test before the fixed offsets up to 78 are read from a datagram that is too small.
    ASSERT_GE(wire.size(), kHeader);
    EXPECT_EQ(std::memcmp(&wire[4], rpc__local_drep_packed, 4), 0) << "local drep stamped";
    EXPECT_EQ(wire[2], c.flags);
    // Only the low byte of the type number fits: 0x1FE goes out as 0xFE.
    EXPECT_EQ(wire[78], c.encrypt ? 0xFE : 0) << "auth_type from the context's type";
  }
  toy = nullptr;
  EXPECT_EQ(rpc__stats.pkts_sent - stats_before_.pkts_sent, static_cast<std::uint32_t>(n));
  EXPECT_EQ(sent_delta(rpc__working_ptype), static_cast<std::uint32_t>(n));
  EXPECT_EQ(rpc__stats.pkts_rcvd, stats_before_.pkts_rcvd);
}

TEST_F(SendRecv, TracesASentPacket) {
  Packet p(rpc__nocall_ptype, 16, 9);
  unsigned char r = 0;
  const std::string err = capture_fd(2, [&] {
    DebugOn debug;
    r = rpc__sendto(tx_.fd(), p.pkt(), &rx_.addr_ref(), nullptr);
  });
  ASSERT_EQ(r, rpc__send_ok);
  // The size is 80 + 16 = 96. The dump is taken from p after the send, so it includes the drep
  // stamped there.
  EXPECT_EQ(err, "(rpc__sendto) s=" + std::to_string(tx_.fd()) + " sent 96 bytes " + socket_info("to", rx_.addr()) +
                     header_dump(p.pkt()));
}

// The socket is connected to a port nobody listens on, so the kernel keeps
// "connection refused" pending on it once a datagram has bounced.
class PendingError : public SendRecv {
 protected:
  void SetUp() override {
    SendRecv::SetUp();
    {
      // Its destructor closes the socket at the end of the block, which leaves dead_ naming a port
      // that was just valid but has no listener.
      UdpSocket gone;
      dead_ = gone.addr();
    }
    // The kernel reports a bounced datagram only to a connected UDP socket, so without this step
    // no error would become pending.
    ASSERT_EQ(connect(tx_.fd(), &dead_.sa, sizeof dead_.sa), 0);
    ASSERT_EQ(send(tx_.fd(), "x", 1, 0), 1);
    // No events are requested because poll reports POLLERR regardless. Polling also leaves the
    // error pending, whereas reading SO_ERROR would clear it.
    pollfd p = {tx_.fd(), 0, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    ASSERT_TRUE(p.revents & POLLERR) << "the bounce arrived";
    stats_before_ = rpc__stats;
  }
  rpc__addr_t dead_ = {};
};

// The first send fails on the pending error; the retry goes out.
TEST_F(PendingError, FailedSendIsRetriedOnce) {
  Packet p(rpc__ack_ptype, 16);
  // The socket stays connected to dead_, but Linux lets sendto name another destination, so the
  // retry reaches rx_.
  EXPECT_EQ(rpc__sendto(tx_.fd(), p.pkt(), &rx_.addr_ref(), nullptr), rpc__send_ok);
  EXPECT_EQ(errno, 0) << "no error pending after the retry";
  EXPECT_EQ(rx_.recv_raw().size(), p.wire_len());
  EXPECT_FALSE(rx_.has_datagram(200)) << "sent exactly once";
  EXPECT_EQ(sent_delta(rpc__ack_ptype), 1u);
}

// Both sends fail (too long for a datagram); errno holds the pending error
// read after the retry, and nothing is counted.
TEST_F(PendingError, TwiceFailedSendTracesAndCountsNothing) {
  // 65500 + 80 = 65580 bytes, above the 65507 that a UDP datagram over IPv4 can carry, so a retry
  // cannot succeed either.
  Packet p(rpc__ack_ptype, 65500);
  unsigned char r = 1;
  int err_after = -1;
  const std::string err = capture_fd(2, [&] {
    DebugOn debug;
    r = rpc__sendto(tx_.fd(), p.pkt(), &rx_.addr_ref(), nullptr);
    // Saved inside the lambda, before ending the capture can change errno.
    err_after = errno;
  });
  EXPECT_EQ(r, rpc__send_failed);
  EXPECT_EQ(err_after, 0) << "the pending error after the retry, not the send's own";
  const std::string s = std::to_string(tx_.fd());
  // The order shows the steps: the first clearsockerr finds the refused connection, the one after
  // the retry finds 0, and that 0 is what the failure line prints. A failed send still names size
  // and address but gets no header dump.
  EXPECT_EQ(err, "(clearsockerr) s=" + s + " r=0 errno=" + std::to_string(ECONNREFUSED) + "\n" +
                     "(clearsockerr) s=" + s + " r=0 errno=0\n" + "(rpc__sendto) sendto failed: " + std::strerror(0) +
                     "\n" + "(rpc__sendto) s=" + s + " failed 65580 bytes " + socket_info("to", rx_.addr()));
  EXPECT_TRUE(stats_unchanged());
  EXPECT_FALSE(rx_.has_datagram(100));
}

TEST(ClearSockErr, ReportsWhyThePendingErrorCannotBeRead) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  int r = 0;
  const std::string err = capture_fd(2, [&] {
    DebugOn debug;
    // A pipe has no SO_ERROR to read, so the function returns the errno of the getsockopt call in
    // place of a pending error.
    r = corvane::rpc::clearsockerr(fds[0]);
  });
  EXPECT_EQ(r, ENOTSOCK);
  EXPECT_EQ(err, "(clearsockerr) getsockopt(SO_ERROR) failed s=" + std::to_string(fds[0]) + ": " +
                     std::strerror(ENOTSOCK) + "\n");
  close(fds[0]);
  close(fds[1]);
}

// ------------------------------------------------------------------ lossy

// What the simulation does, worked out from the same rand() draws: each
// send draws r = (rand() >> 4) % 10; 0 drops, 1 stashes a copy (when it fits
// with no trailer), 2 first sends the stash through the same rule.
struct LossyModel {
  // Already reduced to 0 through 9, in the order the simulation will draw them.
  std::vector<int> draws;
  std::size_t next = 0;
  bool stashed = false;
  std::uint32_t stash_seq = 0;
  std::size_t stash_len = 0;
  std::vector<std::pair<std::uint32_t, std::size_t>> wire;  // (seq, bytes)
  // What the simulation counts: drops, packets stashed, stashes sent again.
  std::uint64_t dropped = 0, held = 0, repeated = 0;

  // With draws 1, 2, 5 for packets 1 and 2, packet 1 is stashed and sent; packet 2 draws 2, so the
  // stash goes first with its own draw of 5, then packet 2. The wire holds 1, 1, 2. A stash that
  // draws 2 itself sends the stash once more.
  unsigned char send(std::uint32_t seq, std::size_t len, bool is_stash) {
    // at() throws if the recorded draws run out, so the model cannot read past them.
    const int r = draws.at(next++);
    if (r == 0) {
      ++dropped;
      return rpc__send_dropped;
    }
    // A repeated stash is not stashed or counted again. A newer packet replaces the stash, and
    // sending it does not empty it, so one packet may be repeated many times.
    if (r == 1 && !is_stash && len <= corvane::rpc::kStashSize) {
      stashed = true;
      stash_seq = seq;
      stash_len = len;
      ++held;
    } else if (r == 2 && stashed) {
      ++repeated;
      // The result is ignored on purpose of the rule: even if the stashed copy is dropped, the
      // current packet still goes out.
      send(stash_seq, stash_len, true);
    }
    wire.emplace_back(seq, len);
    return rpc__send_ok;
  }
};

TEST_F(SendRecv, LossySimulationFollowsItsRuleDeterministically) {
  LossyModel model;
  const unsigned kSeed = 20240607;
  std::srand(kSeed);
  // Records the draws in advance; seeding again below rewinds the generator so that the simulation
  // meets the same sequence.
  for (int i = 0; i < 4000; ++i) model.draws.push_back((std::rand() >> 4) % 10);

  std::srand(kSeed);
  const corvane::rpc::LossyCounts counts_before = corvane::rpc::lossy_counts;
  rpc__lossy = 1;
  int dropped = 0;
  for (std::uint32_t seq = 1; seq <= 300; ++seq) {
    SCOPED_TRACE(seq);
    // Every seventh packet is too long to keep in the stash.
    const std::uint16_t len = seq % 7 == 3 ? 1000 : static_cast<std::uint16_t>(seq % 50);
    Packet p(rpc__request_ptype, len, seq);
    const std::size_t before = model.wire.size();
    // The model runs first, giving both the expected result and the new wire entries to read back
    // after the real send.
    const unsigned char expected = model.send(seq, p.wire_len(), false);
    ASSERT_EQ(rpc__sendto(tx_.fd(), p.pkt(), &rx_.addr_ref(), nullptr), expected);
    // Counts only drops reported to the caller; model.dropped also includes repeated stashes that
    // were dropped.
    if (expected == rpc__send_dropped) ++dropped;
    // One call can put zero, one or several datagrams on the wire, with repeats ahead of the
    // packet itself, so each is read and matched in order.
    for (std::size_t i = before; i < model.wire.size(); ++i) {
      const auto got = rx_.recv_raw();
      ASSERT_EQ(got.size(), model.wire[i].second);
      std::uint32_t got_seq;
      std::memcpy(&got_seq, &got[64], 4);
      EXPECT_EQ(got_seq, model.wire[i].first);
    }
  }
  rpc__lossy = 0;
  EXPECT_FALSE(rx_.has_datagram(200)) << "nothing beyond what the rule sends";
  EXPECT_GT(dropped, 0);
  // 300 - dropped packets went out once on their own account, so anything above that must be a
  // repeat.
  EXPECT_GT(model.wire.size(), 300u - dropped) << "some stashed packets were sent again";
  EXPECT_EQ(rpc__stats.pkts_sent - stats_before_.pkts_sent, model.wire.size()) << "drops are not counted";
  EXPECT_EQ(corvane::rpc::lossy_counts.dropped - counts_before.dropped, model.dropped);
  EXPECT_EQ(corvane::rpc::lossy_counts.held - counts_before.held, model.held);
  EXPECT_EQ(corvane::rpc::lossy_counts.repeated - counts_before.repeated, model.repeated);
  EXPECT_GT(model.held, 0u);
  EXPECT_GT(model.repeated, 0u);
  // Takes the next value after the simulation's draws. Replaying the seed and skipping model.next
  // values must lead to the same one, which fails if the simulation drew more or fewer times.
  const int after = std::rand();
  std::srand(kSeed);
  for (std::size_t i = 0; i < model.next; ++i) std::rand();
  EXPECT_EQ(after, std::rand()) << "one draw per send, no more";
}

TEST_F(SendRecv, LossyOffNeverCallsRand) {
  std::srand(99);
  const int first = std::rand();
  std::srand(99);
  Packet p;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(rpc__sendto(tx_.fd(), p.pkt(), &rx_.addr_ref(), nullptr), rpc__send_ok);
  // The generator still gives its first value for this seed, so the three sends took none.
  EXPECT_EQ(std::rand(), first);
}

// The drop and stash traces name the packet; the send goes on after a stash.
TEST_F(SendRecv, LossyTracesNameThePacket) {
  // Seeds whose first draw drops, and whose first draw stashes.
  auto seed_for = [](int wanted) {
    // Tries seeds 1, 2, 3 and so on until the first draw matches. The search uses up that draw, so
    // the caller must seed again with the result before sending.
    for (unsigned seed = 1;; ++seed) {
      std::srand(seed);
      if ((std::rand() >> 4) % 10 == wanted) return seed;
    }
  };
  Packet p(rpc__request_ptype, 16, 17);
  // Taken before the sends, so the expected text comes from the packet as built.
  const std::string name = rpc__act_seq_string(p.pkt());
  unsigned char r = 0;
  std::srand(seed_for(0));
  rpc__lossy = 1;
  std::string err = capture_fd(2, [&] {
    DebugOn debug;
    r = rpc__sendto(tx_.fd(), p.pkt(), &rx_.addr_ref(), nullptr);
  });
  EXPECT_EQ(r, rpc__send_dropped);
  EXPECT_EQ(err, "(rpc__sendto) Drop pkt [" + name + "]\n");
  EXPECT_TRUE(stats_unchanged());

  // Lossy mode is still on from the first half; only the generator is seeded again, so that the
  // next draw is 1.
  std::srand(seed_for(1));
  err = capture_fd(2, [&] {
    DebugOn debug;
    r = rpc__sendto(tx_.fd(), p.pkt(), &rx_.addr_ref(), nullptr);
  });
  rpc__lossy = 0;
  EXPECT_EQ(r, rpc__send_ok);
  // The stash line comes first, then the normal trace of a 96-byte send, since stashing only keeps
  // a copy.
  EXPECT_EQ(err, "(rpc__sendto) Stash pkt [" + name + "]\n(rpc__sendto) s=" + std::to_string(tx_.fd()) +
                     " sent 96 bytes " + socket_info("to", rx_.addr()) + header_dump(p.pkt()));
}

}  // namespace
