// A capture file writer: datagrams as a classic capture file (magic
// a1b2c3d4 in the writer's byte order, microsecond time stamps, link type
// LINKTYPE_RAW: each record is an IPv4 packet), with IPv4 and UDP headers
// made up around each payload from the real addresses and ports, so that
// the usual capture readers show the datagrams as they were on the wire.
//
// Records are buffered and written in large writes. The first failure is
// kept; what follows it is dropped, and close() reports it. Not for use from
// a signal handler: record() may write.
#ifndef CORVANE_TOOLS_PCAP_H
#define CORVANE_TOOLS_PCAP_H

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace corvane::tool::pcap {

constexpr std::uint32_t kMagic = 0xa1b2c3d4;
constexpr std::uint32_t kLinkTypeRaw = 101;
constexpr std::size_t kFileHeaderSize = 24;
constexpr std::size_t kRecordHeaderSize = 16;
constexpr std::size_t kIpv4HeaderSize = 20;
constexpr std::size_t kUdpHeaderSize = 8;
// The largest UDP payload an IPv4 packet can carry.
constexpr std::size_t kMaxPayload = 65535 - kIpv4HeaderSize - kUdpHeaderSize;
constexpr std::uint32_t kSnapLength = 65535;

// The Internet checksum (one's complement of the one's complement sum of
// 16-bit big-endian words) of bytes, continuing from sum.
std::uint16_t internet_checksum(const unsigned char* bytes, std::size_t len, std::uint32_t sum = 0);

// Writes the IPv4 and UDP headers of a datagram of len payload bytes from
// src to dst into out (kIpv4HeaderSize + kUdpHeaderSize bytes), checksums
// included. id is the IPv4 identification.
void make_headers(const sockaddr_in& src, const sockaddr_in& dst, const unsigned char* payload, std::size_t len,
                  std::uint16_t id, unsigned char* out);

class Writer {
 public:
  Writer() = default;
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  // Writes what is buffered (ignoring a failure: call close() to see it) and
  // closes the file.
  ~Writer();

  // Creates (or truncates) path, mode 0644 before the umask, and writes the
  // file header into the buffer. 0, or the errno of the failure.
  int open(const char* path);
  // Takes over fd (closed by close() or the destructor).
  void adopt(int fd);

  // Adds one datagram. False when it is not written: a payload longer than
  // kMaxPayload (EMSGSIZE, the file stays usable), or an earlier or present
  // write failure (kept for close()).
  bool record(std::uint64_t timestamp_us, const sockaddr_in& src, const sockaddr_in& dst, const void* bytes,
              std::size_t len);

  // Writes what is buffered and closes the file. 0, or the errno of the first
  // failure of this writer's life.
  int close();

  std::uint64_t records() const { return records_; }

 private:
  bool flush();
  void append(const unsigned char* bytes, std::size_t len);

  int fd_ = -1;
  int error_ = 0;
  std::uint16_t next_id_ = 1;
  std::uint64_t records_ = 0;
  std::vector<unsigned char> buffer_;
};

}  // namespace corvane::tool::pcap

#endif
