// Running the built corvane program from the tool tests.
#ifndef CORVANE_TESTS_TOOL_TOOL_TESTING_H
#define CORVANE_TESTS_TOOL_TOOL_TESTING_H

#include <string>
#include <vector>

#include "tool_run.h"

namespace corvane::test {

// Puts the CORVANE_TOOL path first, because run_command takes args[0] as the program; args is a
// copy, so the caller's list is unchanged.
inline ToolResult corvane(std::vector<std::string> args, const std::string& input = "",
                          const char* stdout_path = nullptr) {
  args.insert(args.begin(), CORVANE_TOOL);
  ToolOptions opt;
  opt.input = input;
  opt.stdout_path = stdout_path;
  return run_command(args, opt);
}

// The brackets keep argument boundaries visible: {"a b", ""} gives " [a b] []".
inline std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& a : args) out += " [" + a + "]";
  return out;
}

}  // namespace corvane::test

#endif
