// Socket buffer sizing for a transfer: buffers as large as the window needs,
// up to what the system allows, with the figure obtained so that a cap can
// be reported.
#ifndef CORVANE_TRANSFER_SOCKET_BUFFERS_H
#define CORVANE_TRANSFER_SOCKET_BUFFERS_H

#include <cstddef>

namespace corvane::transfer {

enum class BufferKind { kReceive, kSend };

struct BufferSize {
  std::size_t requested;
  // What the socket holds now, in the units asked for (the system reports
  // twice the figure it grants, for its own bookkeeping; halved here).
  std::size_t obtained;
  bool forced;  // granted beyond the system's limit, the process being privileged
  bool capped;  // obtained < requested
  int error;    // errno of a failed call (then obtained is what the socket had), else 0
};

// Sets the socket's receive or send buffer to `bytes`: beyond the system's
// limit (SO_RCVBUFFORCE/SO_SNDBUFFORCE) when the process may, otherwise up
// to the limit. Never shrinks a buffer that is already larger.
BufferSize size_socket_buffer(int fd, BufferKind kind, std::size_t bytes);

}  // namespace corvane::transfer

#endif
