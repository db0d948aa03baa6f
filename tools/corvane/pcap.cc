/*
 * Wraps UDP payloads in made-up IPv4 and UDP headers and collects them as capture records in a
 * buffer that is written to a descriptor the Writer owns. open() or adopt() comes first and queues
 * the file header; record() then adds packets, flushing when the next one would not fit, and
 * close() writes the rest. The first write or close error stays in error_, which makes later
 * records fail and is what close() returns.
 */
#include "pcap.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/bytes.h"
#include "common/write_all.h"

namespace corvane::tool::pcap {
namespace {

namespace bytes = corvane::bytes;

// Enough for several full-size records between writes.
constexpr std::size_t kBufferSize = 1 << 18;

// File header fields (in the writer's byte order).
constexpr std::size_t kOffMagic = 0, kOffVersionMajor = 4, kOffVersionMinor = 6, kOffThisZone = 8,
                      kOffSigFigs = 12, kOffSnapLen = 16, kOffLinkType = 20;
// Record header fields.
constexpr std::size_t kOffSeconds = 0, kOffMicros = 4, kOffInclLen = 8, kOffOrigLen = 12;
// IPv4 header fields (network order).
constexpr std::size_t kIpVersionIhl = 0, kIpTos = 1, kIpTotalLength = 2, kIpId = 4, kIpFragment = 6, kIpTtl = 8,
                      kIpProtocol = 9, kIpChecksum = 10, kIpSource = 12, kIpDestination = 16;
// UDP header fields, after the IPv4 header.
constexpr std::size_t kUdpSourcePort = 0, kUdpDestinationPort = 2, kUdpLength = 4, kUdpChecksum = 6;
constexpr unsigned char kProtocolUdp = 17;

// Adds without folding, so calls can be chained. An odd last byte is padded with a zero on its
// right, so every piece but the last must have an even length.
std::uint32_t sum_words(const unsigned char* p, std::size_t len, std::uint32_t sum) {
  std::size_t i = 0;
  for (; i + 1 < len; i += 2) sum += bytes::load16_be(p + i);
  if (i < len) sum += std::uint32_t{p[i]} << 8;
  return sum;
}

// The address as its four bytes on the wire.
void store_address(unsigned char* out, const in_addr& a) { std::memcpy(out, &a.s_addr, 4); }
// The port is already in network order in the sockaddr, so its bytes are copied as they are; a
// big-endian store would swap them on a little-endian machine.
void store_port(unsigned char* out, in_port_t p) { std::memcpy(out, &p, 2); }

}  // namespace

// Folding repeats because adding the carry can produce another: 0x1FFFF becomes 0x10000, then 1.
std::uint16_t internet_checksum(const unsigned char* p, std::size_t len, std::uint32_t sum) {
  sum = sum_words(p, len, sum);
  while ((sum >> 16) != 0) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// len must not exceed kMaxPayload, or the 16-bit length fields would wrap; record() checks this
// before calling. For 100 payload bytes the UDP length is 108 and the IPv4 total length 128.
void make_headers(const sockaddr_in& src, const sockaddr_in& dst, const unsigned char* payload, std::size_t len,
                  std::uint16_t id, unsigned char* out) {
  unsigned char* ip = out;
  unsigned char* udp = out + kIpv4HeaderSize;
  // Both checksums are computed over headers whose own checksum field is still zero, which this
  // clearing provides.
  std::memset(out, 0, kIpv4HeaderSize + kUdpHeaderSize);
  const auto udp_length = static_cast<std::uint16_t>(kUdpHeaderSize + len);
  ip[kIpVersionIhl] = 0x45;  // version 4, five 32-bit words
  ip[kIpTos] = 0;
  bytes::store16_be(ip + kIpTotalLength, static_cast<std::uint16_t>(kIpv4HeaderSize + udp_length));
  bytes::store16_be(ip + kIpId, id);
  bytes::store16_be(ip + kIpFragment, 0);
  ip[kIpTtl] = 64;
  ip[kIpProtocol] = kProtocolUdp;
  store_address(ip + kIpSource, src.sin_addr);
  store_address(ip + kIpDestination, dst.sin_addr);
  // Comes after the other IPv4 fields are set, since the checksum covers them all.
  bytes::store16_be(ip + kIpChecksum, internet_checksum(ip, kIpv4HeaderSize));

  store_port(udp + kUdpSourcePort, src.sin_port);
  store_port(udp + kUdpDestinationPort, dst.sin_port);
  bytes::store16_be(udp + kUdpLength, udp_length);
  // The UDP checksum covers a pseudo header (addresses, protocol, length),
  // the UDP header with a zero checksum and the payload.
  unsigned char pseudo[12];
  // Source and destination are adjacent in the IPv4 header, so one copy of eight bytes takes both.
  std::memcpy(pseudo, ip + kIpSource, 8);
  pseudo[8] = 0;
  pseudo[9] = kProtocolUdp;
  bytes::store16_be(pseudo + 10, udp_length);
  std::uint32_t sum = sum_words(pseudo, sizeof pseudo, 0);
  sum = sum_words(udp, kUdpHeaderSize, sum);
  std::uint16_t check = internet_checksum(payload, len, sum);
  if (check == 0) check = 0xFFFF;  // 0 would mean "no checksum"
  bytes::store16_be(udp + kUdpChecksum, check);
}

Writer::~Writer() {
  // After close() the descriptor is -1, so the destructor does not close it a second time.
  if (fd_ < 0) return;
  flush();
  ::close(fd_);
}

void Writer::adopt(int fd) {
  fd_ = fd;
  buffer_.reserve(kBufferSize);
  unsigned char h[kFileHeaderSize];
  bytes::store32(h + kOffMagic, kMagic);
  bytes::store16(h + kOffVersionMajor, 2);
  bytes::store16(h + kOffVersionMinor, 4);
  bytes::store32(h + kOffThisZone, 0);
  bytes::store32(h + kOffSigFigs, 0);
  bytes::store32(h + kOffSnapLen, kSnapLength);
  bytes::store32(h + kOffLinkType, kLinkTypeRaw);
  append(h, sizeof h);
}

int Writer::open(const char* path) {
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  adopt(fd);
  return 0;
}

void Writer::append(const unsigned char* p, std::size_t len) { buffer_.insert(buffer_.end(), p, p + len); }

// The buffer is emptied even when the write fails, and errno is saved before that. After a failure
// the calls return false without writing.
bool Writer::flush() {
  if (error_ != 0 || fd_ < 0) return false;
  const bool ok = corvane::write_all(fd_, buffer_.data(), buffer_.size());
  if (!ok) error_ = errno;
  buffer_.clear();
  return ok;
}

bool Writer::record(std::uint64_t timestamp_us, const sockaddr_in& src, const sockaddr_in& dst, const void* data,
                    std::size_t len) {
  if (fd_ < 0 || error_ != 0) return false;
  if (len > kMaxPayload) {
    // Sets errno but not error_, so an oversized datagram does not stop later ones from being
    // recorded.
    errno = EMSGSIZE;
    return false;
  }
  const auto* payload = static_cast<const unsigned char*>(data);
  const std::size_t packet = kIpv4HeaderSize + kUdpHeaderSize + len;
  // The largest record is 65551 bytes, so it fits in the buffer once that has been flushed.
  if (buffer_.size() + kRecordHeaderSize + packet > kBufferSize && !flush()) return false;
  unsigned char h[kRecordHeaderSize + kIpv4HeaderSize + kUdpHeaderSize];
  bytes::store32(h + kOffSeconds, static_cast<std::uint32_t>(timestamp_us / 1000000));
  bytes::store32(h + kOffMicros, static_cast<std::uint32_t>(timestamp_us % 1000000));
  bytes::store32(h + kOffInclLen, static_cast<std::uint32_t>(packet));
  bytes::store32(h + kOffOrigLen, static_cast<std::uint32_t>(packet));
  // The identification is 16 bits wide and wraps from 65535 to 0.
  make_headers(src, dst, payload, len, next_id_++, h + kRecordHeaderSize);
  append(h, sizeof h);
  append(payload, len);
  ++records_;
  return true;
}

int Writer::close() {
  if (fd_ >= 0) {
    flush();
    // A close failure is kept just when nothing failed earlier. The descriptor is given up either
    // way, and a repeated close() returns the same result.
    if (::close(fd_) != 0 && error_ == 0) error_ = errno;
    fd_ = -1;
  }
  return error_;
}

}  // namespace corvane::tool::pcap
