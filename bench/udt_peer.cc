// A file mover over UDT, the link benchmark's UDT peer (its own rate control,
// one stream socket):
//
//   udt_peer recv PORT OUTFILE     takes one file, writes it, fsyncs it, and
//                                  prints "udt_peer: received N bytes in S s"
//   udt_peer send HOST PORT FILE   sends FILE and returns once the receiver
//                                  has it on disk
//
// The sender first sends the body's length (8 bytes, big-endian), then the
// body through UDT's file call; the receiver answers one byte once the file is
// synced, so the sender's wall time covers the whole transfer, as corvane's
// send does. Both ends raise UDT's and UDP's buffers to 32 MiB, as the TCP
// references do.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <udt/udt.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int kBuffer = 32 << 20;

int fail(const char* what) {
  std::fprintf(stderr, "udt_peer: %s: %s\n", what, UDT::getlasterror().getErrorMessage());
  return 1;
}

void set_buffers(UDTSOCKET s) {
  UDT::setsockopt(s, 0, UDT_SNDBUF, &kBuffer, sizeof kBuffer);
  UDT::setsockopt(s, 0, UDT_RCVBUF, &kBuffer, sizeof kBuffer);
  UDT::setsockopt(s, 0, UDP_SNDBUF, &kBuffer, sizeof kBuffer);
  UDT::setsockopt(s, 0, UDP_RCVBUF, &kBuffer, sizeof kBuffer);
}

bool recv_all(UDTSOCKET s, char* p, int n) {
  while (n > 0) {
    int got = UDT::recv(s, p, n, 0);
    if (got == UDT::ERROR) return false;
    p += got;
    n -= got;
  }
  return true;
}

bool send_all(UDTSOCKET s, const char* p, int n) {
  while (n > 0) {
    int put = UDT::send(s, p, n, 0);
    if (put == UDT::ERROR) return false;
    p += put;
    n -= put;
  }
  return true;
}

int receive(const char* port, const char* path) {
  addrinfo hints{}, *ai = nullptr;
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  if (getaddrinfo(nullptr, port, &hints, &ai) != 0) {
    std::fprintf(stderr, "udt_peer: bad port %s\n", port);
    return 2;
  }
  UDTSOCKET ls = UDT::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
  set_buffers(ls);
  int rc = UDT::bind(ls, ai->ai_addr, static_cast<int>(ai->ai_addrlen));
  freeaddrinfo(ai);
  if (rc == UDT::ERROR) return fail("bind");
  if (UDT::listen(ls, 1) == UDT::ERROR) return fail("listen");
  std::printf("udt_peer: listening on %s\n", port);
  std::fflush(stdout);
  sockaddr_storage from{};
  int fromlen = sizeof from;
  UDTSOCKET s = UDT::accept(ls, reinterpret_cast<sockaddr*>(&from), &fromlen);
  if (s == UDT::INVALID_SOCK) return fail("accept");
  auto t0 = std::chrono::steady_clock::now();
  unsigned char len[8];
  if (!recv_all(s, reinterpret_cast<char*>(len), 8)) return fail("length");
  int64_t size = 0;
  for (unsigned char b : len) size = (size << 8) | b;
  int64_t offset = 0;
  if (UDT::recvfile2(s, path, &offset, size) != size) return fail("recvfile");
  int fd = open(path, O_WRONLY);
  if (fd < 0 || fsync(fd) != 0) {
    std::perror("udt_peer: fsync");
    return 1;
  }
  close(fd);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!send_all(s, "k", 1)) return fail("answer");
  std::printf("udt_peer: received %lld bytes in %.3f s\n", static_cast<long long>(size), secs);
  UDT::close(s);
  UDT::close(ls);
  return 0;
}

int send(const char* host, const char* port, const char* path) {
  int fd = open(path, O_RDONLY);
  if (fd < 0) {
    std::perror(path);
    return 2;
  }
  int64_t size = lseek(fd, 0, SEEK_END);
  close(fd);
  addrinfo hints{}, *ai = nullptr;
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  if (getaddrinfo(host, port, &hints, &ai) != 0) {
    std::fprintf(stderr, "udt_peer: bad address %s port %s\n", host, port);
    return 2;
  }
  UDTSOCKET s = UDT::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
  set_buffers(s);
  int rc = UDT::connect(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen));
  freeaddrinfo(ai);
  if (rc == UDT::ERROR) return fail("connect");
  unsigned char len[8];
  for (int i = 0; i < 8; ++i) len[i] = static_cast<unsigned char>(static_cast<uint64_t>(size) >> (56 - 8 * i));
  if (!send_all(s, reinterpret_cast<const char*>(len), 8)) return fail("length");
  int64_t offset = 0;
  if (UDT::sendfile2(s, path, &offset, size) != size) return fail("sendfile");
  char ok = 0;
  if (!recv_all(s, &ok, 1) || ok != 'k') return fail("answer");
  UDT::close(s);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  int rc = 2;
  UDT::startup();
  if (mode == "recv" && argc == 4) {
    rc = receive(argv[2], argv[3]);
  } else if (mode == "send" && argc == 5) {
    rc = send(argv[2], argv[3], argv[4]);
  } else {
    std::fprintf(stderr, "usage: udt_peer recv PORT OUTFILE | udt_peer send HOST PORT FILE\n");
  }
  UDT::cleanup();
  return rc;
}
