// Internals of the datagram send and receive path.
#ifndef CORVANE_RPC_UTIL_SENDRECV_H
#define CORVANE_RPC_UTIL_SENDRECV_H

#include <corvane/rpc_util.h>

#include <cstdint>

namespace corvane::rpc {

// Bytes of the lossy simulation's stash: the Internet family's largest packet.
inline constexpr std::size_t kStashSize = 1024;

// Reads, and so clears, the socket's pending error. Returns it, or errno when
// it cannot be read; traces either when rpc__debug is set.
int clearsockerr(int s);

// Writes "<prefix> <socket name>[<port>]\n" to descriptor 2 in one write;
// "< name not available >" and port 0 when the address has no name.
void print_socket_info(const char* prefix, const struct sockaddr* addr, std::uint32_t len);

}  // namespace corvane::rpc

#endif
