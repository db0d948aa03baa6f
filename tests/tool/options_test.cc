// The option grammar in process, through a command line of the shape the
// transfer commands have: flags, valued options of each kind, and at most
// two operands.
#include "options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture.h"
#include "tool/tool_testing.h"

namespace {

using corvane::tool::CommandSpec;
using corvane::tool::kUnlimited;
using corvane::tool::OptionSpec;
using corvane::tool::ParsedArgs;
using corvane::tool::ParseResult;
using corvane::tool::ValueKind;

// Runs parse_args, print_help and parse_size_value against one made-up command whose table has
// flags, texts, sizes, counts and a port. The parse helper turns a list of words into an argv,
// captures standard error and returns the result, the parsed arguments and the messages together.
// The tests then look each option up by its enumerator, which is its index in the option table.
enum : std::size_t { kTrace, kLossy, kSize, kOutput, kMaxTransfers, kPcap, kPort };
// The rows stand in the order of the enumerators above, because has, number and text are given
// those as indexes; moving one row alone would make kSize or kPort read another option. The second
// value is the short letter, with 0 for none.
constexpr OptionSpec kOptions[] = {
    {"trace", 0, ValueKind::kFlag, nullptr, "trace"},
    {"lossy", 0, ValueKind::kFlag, nullptr, "lossy"},
    {"size", 0, ValueKind::kSize, "N", "size"},
    {"output", 'o', ValueKind::kText, "FILE", "output"},
    {"max-transfers", 0, ValueKind::kCount, "N", "at most N at once"},
    {"pcap", 0, ValueKind::kText, "FILE", "capture"},
    {"port", 0, ValueKind::kPort, "N", "port"},
};
// The last two numbers are the fewest and the most operands: an empty line is "too few arguments"
// and three operands are "too many arguments".
constexpr CommandSpec kSpec{"send", "[OPTIONS] NAME [FILE]", "Sends.\n", kOptions, 1, 2};

struct Parsed {
  // The words must live as long as args. Moving a Parsed keeps the vector's strings where they
  // are, so the pointers stay good; a copy's args would still point into the strings of the
  // original.
  std::vector<std::string> words;  // what the parsed texts point into
  ParseResult result;
  ParsedArgs args;
  std::string err;
};

Parsed parse(const std::vector<std::string>& line) {
  Parsed p;
  p.words = line;
  // The command's own name takes the place of argv[0]. It goes in before any pointer is taken,
  // since inserting can move the strings.
  p.words.insert(p.words.begin(), "send");
  std::vector<std::string>& words = p.words;
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  // The closing null follows the convention of main's argv and is not counted: the count passed
  // below is words.size(), not argv.size().
  argv.push_back(nullptr);
  p.err = corvane::test::capture_fd(2, [&] {
    p.result = corvane::tool::parse_args(kSpec, static_cast<int>(words.size()), argv.data(), &p.args);
  });
  return p;
}

TEST(ParseArgs, TakesTheTransferCommandsLines) {
  const Parsed p = parse({"--trace", "--size", "5M", "ip:#127.0.0.1[5135]", "--output=out.bin",
                          "--max-transfers", "8", "--pcap", "-", "--port=0", "--", "--lossy"});
  ASSERT_EQ(p.result, ParseResult::kOk) << p.err;
  EXPECT_EQ(p.err, "");
  EXPECT_TRUE(p.args.has(kTrace));
  EXPECT_FALSE(p.args.has(kLossy)) << "after --, --lossy is an operand";
  // "5M" is 5 * 1048576 = 5242880 as a number, while text gives back the word as it was typed.
  EXPECT_EQ(p.args.number(kSize, 0), 5u << 20);
  EXPECT_STREQ(p.args.text(kSize), "5M");
  EXPECT_STREQ(p.args.text(kOutput), "out.bin");
  EXPECT_EQ(p.args.number(kMaxTransfers, 1), 8u);
  EXPECT_STREQ(p.args.text(kPcap), "-") << "a value may start with a dash";
  EXPECT_TRUE(p.args.has(kPort));
  // The fallback 99 differs from the given 0, so this tells a port of 0 apart from an absent
  // option.
  EXPECT_EQ(p.args.number(kPort, 99), 0u);
  ASSERT_EQ(p.args.operands().size(), 2u);
  EXPECT_STREQ(p.args.operands()[0], "ip:#127.0.0.1[5135]");
  EXPECT_STREQ(p.args.operands()[1], "--lossy");

  const Parsed none = parse({"ip:"});
  ASSERT_EQ(none.result, ParseResult::kOk);
  EXPECT_FALSE(none.args.has(kSize));
  EXPECT_EQ(none.args.text(kOutput), nullptr);
  EXPECT_EQ(none.args.number(kSize, 1234), 1234u) << "the fallback of an absent option";
}

TEST(ParseArgs, ReportsEachErrorOnceInTheSameWords) {
  const struct {
    std::vector<std::string> words;
    ParseResult result;
    // Only the middle of the message; the prefix and the pointer to --help are added below. An
    // option given by its short letter is still reported by its long name, and a shortened name
    // such as --trac is unknown. Help wins over errors earlier on the line, and the --help after
    // --output asks for help instead of becoming the file name.
    const char* err;
  } cases[] = {
      {{"ip:", "-o", "f"}, ParseResult::kOk, ""},
      {{"ip:", "-o"}, ParseResult::kError, "--output needs a value"},
      {{"ip:", "--size", "5X"}, ParseResult::kError,
       "--size wants a size (a byte count, with k, M or G for binary multiples), not '5X'"},
      {{"ip:", "--max-transfers=-1"}, ParseResult::kError, "--max-transfers wants a count 0 to 4294967295, not '-1'"},
      {{"ip:", "--port", "65536"}, ParseResult::kError, "--port wants a port number 0-65535, not '65536'"},
      {{"ip:", "--trace=yes"}, ParseResult::kError, "--trace takes no value"},
      {{"ip:", "--tracer"}, ParseResult::kError, "unknown option '--tracer'"},
      {{"ip:", "--trac"}, ParseResult::kError, "unknown option '--trac'"},
      {{}, ParseResult::kError, "too few arguments"},
      {{"a", "b", "c"}, ParseResult::kError, "too many arguments"},
      {{"a", "b", "c", "--size", "x", "-h"}, ParseResult::kHelp, ""},
      {{"--output", "--help"}, ParseResult::kHelp, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(corvane::test::joined(c.words));
    const Parsed p = parse(c.words);
    EXPECT_EQ(p.result, c.result);
    // An empty text means that nothing may be printed at all, not a message with an empty middle.
    const std::string want =
        std::string(c.err).empty() ? "" : "corvane: send: " + std::string(c.err) + " (see 'corvane send --help')\n";
    EXPECT_EQ(p.err, want);
  }
}

TEST(ParseArgs, HelpListsEveryOption) {
  const std::string help = corvane::test::capture_fd(1, [] { corvane::tool::print_help(kSpec, stdout); });
  // The widest entry, "--max-transfers N", sets the column where the descriptions start, and
  // options without a short letter are indented so that the long names line up. The -h row is not
  // in kOptions; print_help adds it.
  EXPECT_EQ(help,
            "usage: corvane send [OPTIONS] NAME [FILE]\n"
            "Sends.\n"
            "\n"
            "options:\n"
            "      --trace            trace\n"
            "      --lossy            lossy\n"
            "      --size N           size\n"
            "  -o, --output FILE      output\n"
            "      --max-transfers N  at most N at once\n"
            "      --pcap FILE        capture\n"
            "      --port N           port\n"
            "  -h, --help             show this help and exit\n");
}

// The one size parser of the program: binary suffixes in either case.
TEST(ParseSize, BinarySuffixes) {
  // 17179869184G is 2^34 * 2^30 = 2^64, one more than the largest value, so it is refused as too
  // large. 16777215T would fit in 64 bits and is refused because T is not a suffix. The expected
  // value of "2g" is computed in 64 bits because 2 << 30 does not fit an int.
  const struct {
    const char* text;
    bool ok;
    std::uint64_t value;
  } cases[] = {{"0", true, 0},
               {"945", true, 945},
               {"5M", true, 5 << 20},
               {"2k", true, 2048},
               {"1G", true, 1 << 30},
               {"3m", true, 3 << 20},
               {"2g", true, std::uint64_t{2} << 30},
               {"16777215T", false, 0},
               {"5 M", false, 0},
               {"", false, 0},
               {"M", false, 0},
               {"5MB", false, 0},
               {"-1", false, 0},
               {"99999999999999999999", false, 0},
               {"17179869184G", false, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // No row expects 12345, so a call that succeeds without storing a value fails the check.
    std::uint64_t v = 12345;
    EXPECT_EQ(corvane::tool::parse_size_value(c.text, &v), c.ok);
    if (c.ok) {
      EXPECT_EQ(v, c.value);
    }
  }
}

}  // namespace
