// Test helper: linklab's emulated link (link.sh: two network namespaces, a
// delaying switch between them, loss drawn at each end) under a name of the
// test process's own, taken down when the test is done.
#ifndef CORVANE_TESTS_TRANSFER_LINKLAB_H
#define CORVANE_TESTS_TRANSFER_LINKLAB_H

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "program.h"

namespace corvane::test {

// linklab beside the project (as CI lays it out), or where LINKLAB names.
inline std::string link_script() {
  const char* dir = std::getenv("LINKLAB");
  return dir != nullptr && *dir != 0 ? std::string(dir) + "/link.sh"
                                     : std::string(CORVANE_TEST_SOURCE_DIR) + "/../../shared/linklab/link.sh";
}
inline const std::string kLink = link_script();

inline bool have(const std::string& tool) { return run_program({"sh", "-c", "command -v " + tool}, 10).status == 0; }

// Why this machine cannot make the link, or "" when it may.
inline std::string link_unavailable() {
  if (geteuid() != 0) return "making network namespaces needs root";
  if (access(kLink.c_str(), R_OK) != 0) return "no linklab at " + kLink;
  if (!have("vde_switch") || !have("wirefilter") || !have("nft") || !have("gcc")) {
    return "the emulated link needs vde2, nftables and gcc (scripts/setup.sh)";
  }
  return "";
}

// One link under a name of this process's own, taken down on exit.
class Link {
 public:
  Link(int delay_ms, int loss_permille) : prefix_("cvl" + std::to_string(getpid())) {
    const ProgramResult r = run_program(
        {"bash", kLink, "-p", prefix_, "up", std::to_string(delay_ms), std::to_string(loss_permille)}, 60);
    up_ = r.status == 0;
    error_ = r.err;
    if (!up_) down();  // whatever part of it was made
  }
  ~Link() { down(); }
  bool up() const { return up_; }
  // The link drops everything (on) until it carries again (off).
  bool outage(bool on) const {
    return run_program({"bash", kLink, "-p", prefix_, "outage", on ? "on" : "off"}, 30).status == 0;
  }
  const std::string& error() const { return error_; }
  // A command in side a (198.51.100.1) or b (198.51.100.2), ended after
  // limit seconds whatever happens.
  std::vector<std::string> in(const std::string& side, int limit, std::vector<std::string> args) const {
    args.insert(args.begin(), {"bash", kLink, "-p", prefix_, side, "timeout", std::to_string(limit)});
    return args;
  }

 private:
  void down() { run_program({"bash", kLink, "-p", prefix_, "down"}, 60); }
  std::string prefix_;
  bool up_ = false;
  std::string error_;
};

}  // namespace corvane::test

#endif
