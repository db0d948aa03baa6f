// The one owner of a descriptor: move-only, closes in its destructor.
//
// Never let one live in a frame that a fault may leave by siglongjmp: no
// destructor runs there. Such code keeps a raw descriptor and releases it in
// the landing of its own cleanup handler.
#ifndef CORVANE_COMMON_UNIQUE_FD_H
#define CORVANE_COMMON_UNIQUE_FD_H

#include <unistd.h>

namespace corvane {

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor held, if any, and holds fd instead.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

}  // namespace corvane

#endif
