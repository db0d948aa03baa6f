// The corvane program's one command-line grammar. Every subcommand describes
// itself once, in a CommandSpec (its synopsis, its help text, its options
// and how many operands it takes); parse_args reads argv by that description
// and help_text prints it, so the help and the grammar cannot drift apart.
//
// The grammar:
//   --name VALUE and --name=VALUE for an option with a value, --name for a
//   flag (a flag given a value with = is an error); a short alias (-c) is
//   taken alone, its value, if any, in the next argument;
//   -h and --help anywhere before "--" ask for the help, whatever else the
//   line holds;
//   options and operands may stand in any order until "--", after which
//   everything is an operand; "-" alone is an operand (standard input);
//   an option given twice keeps its last value.
// Every error is reported as "corvane: COMMAND: ..." with exit status 2.
#ifndef CORVANE_TOOLS_OPTIONS_H
#define CORVANE_TOOLS_OPTIONS_H

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "commands.h"

namespace corvane::tool {

// What an option's value must be; parse_args checks it and keeps the number.
enum class ValueKind : std::uint8_t {
  kFlag,   // no value
  kText,   // any text, as given
  kSize,   // a byte count, optionally with k/K, m/M, g/G (binary multiples)
  kPort,   // a decimal port 0-65535
  kCount,  // a decimal count 0 to 2^32 - 1
};

struct OptionSpec {
  const char* name;        // the long name without its dashes: "size"
  char short_name;         // a one-letter alias ('c'), or 0
  ValueKind kind;
  const char* value_name;  // the value's name in the help ("N", "FILE"); null for a flag
  const char* help;        // one line of help
};

constexpr int kUnlimited = -1;

struct CommandSpec {
  const char* name;         // as typed after "corvane": "md4", "uuid gen"
  const char* synopsis;     // what follows the name in the usage line
  const char* description;  // the help's body: lines ending in '\n'
  std::span<const OptionSpec> options;
  int min_operands;
  int max_operands;  // or kUnlimited
};

// What a command line said, by the index of each option in the grammar.
class ParsedArgs {
 public:
  static constexpr std::size_t kMaxOptions = 24;

  bool has(std::size_t option) const { return option < kMaxOptions && given_[option]; }
  // The value as typed; null when the option was not given.
  const char* text(std::size_t option) const { return has(option) ? text_[option] : nullptr; }
  // The checked number of a size, port or count option; fallback when absent.
  std::uint64_t number(std::size_t option, std::uint64_t fallback) const {
    return has(option) ? number_[option] : fallback;
  }
  const std::vector<const char*>& operands() const { return operands_; }

 private:
  friend class ArgReader;
  bool given_[kMaxOptions] = {};
  const char* text_[kMaxOptions] = {};
  std::uint64_t number_[kMaxOptions] = {};
  std::vector<const char*> operands_;
};

enum class ParseResult { kOk, kHelp, kError };

// Parses argv[1..argc) by grammar. kError means the error was reported on
// standard error; kHelp means the caller prints help_text and succeeds.
ParseResult parse_args(const CommandSpec& grammar, int argc, char** argv, ParsedArgs* out);

// Writes the help of grammar: "usage: corvane NAME SYNOPSIS", the description,
// then the options, -h/--help among them.
void print_help(const CommandSpec& grammar, std::FILE* out);

// The value parsers behind the value kinds, for operands of the same kinds.
// (parse_port is in commands.h.)
bool parse_size_value(const char* text, std::uint64_t* out);
bool parse_count(const char* text, std::uint32_t* out);

// The messages shared by every command, so that the same error reads the
// same everywhere: "corvane: COMMAND: ...".
void complain_usage(const CommandSpec& grammar, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// A file that cannot be opened or read: "corvane: COMMAND: PATH: strerror",
// PATH quoted as by shell_quoted.
void complain_file(const char* command, const char* path, int error);

// The text as a shell would need it typed, quoted only where it must be:
// "a b" is 'a b', "it's" is "it's", a line break is 'new'$'\n''line'.
std::string shell_quoted(const char* text);

}  // namespace corvane::tool

#endif
