// The command line shared by corvane send, listen and demo.
#include <cstring>

#include "commands.h"
#include "transfer.h"

namespace corvane::tool::transfer {

bool parse_command_line(const char* cmd, int argc, char** argv, unsigned accepted, int max_operands,
                        CommandLine* out) {
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    const bool option = !options_done && a[0] == '-' && a[1] != '\0';
    if (option && std::strcmp(a, "--") == 0) {
      options_done = true;
    } else if (option && (accepted & kSizeOption) != 0 && std::strcmp(a, "--size") == 0) {
      if (i + 1 >= argc || !parse_size(argv[++i], &out->size)) {
        complain("%s: --size wants a byte count such as 1048576 or 5M", cmd);
        return false;
      }
      out->sized = true;
    } else if (option && (accepted & kOutputOption) != 0 && std::strcmp(a, "--output") == 0) {
      if (i + 1 >= argc) {
        complain("%s: --output wants a file name", cmd);
        return false;
      }
      out->output = argv[++i];
    } else if (option && (accepted & kOnceOption) != 0 && std::strcmp(a, "--once") == 0) {
      out->once = true;
    } else if (option) {
      if (!take_option(a, &out->opt)) {
        complain("%s: unknown option '%s' (see 'corvane %s --help')", cmd, a, cmd);
        return false;
      }
    } else if (out->operand_count < max_operands) {
      out->operands[out->operand_count++] = a;
    } else {
      complain("%s: too many arguments (see 'corvane %s --help')", cmd, cmd);
      return false;
    }
  }
  return true;
}

}  // namespace corvane::tool::transfer
