#include "transfer_end.h"

#include <cerrno>
#include <cstring>

#include "commands.h"
#include "transfer/endpoint.h"

namespace corvane::tool::transfer {

int open_udp(const char* command, const rpc__addr_t& at, rpc__addr_t* bound, const char* failure) {
  const int fd = open_socket(at, bound);
  if (fd < 0) complain("%s: %s: %s", command, failure, std::strerror(errno));
  return fd;
}

bool TransferEnd::open(const rpc__addr_t& at, const char* failure) {
  if (!open_capture(command_, opt_.pcap, &capture_)) return false;
  sock_.reset(open_udp(command_, at, &bound_, failure));
  if (sock_.get() < 0) return false;
  numeric_name(bound_, name_, sizeof name_);
  return true;
}

bool TransferEnd::apply() {
  const status_t st = apply_options(opt_);
  if (st == 0) return true;
  char text[100];
  complain("%s: cannot register the integrity check: %s", command_, error__c_text(&st, text, sizeof text));
  return false;
}

int TransferEnd::finish(int rc, const char* flush_what) {
  if (!close_capture(command_, opt_.pcap, &capture_)) rc = kExitFailed;
  if (flush_what != nullptr && !flush_results(flush_what)) return kExitFailed;
  return rc;
}

}  // namespace corvane::tool::transfer
