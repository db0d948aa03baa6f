// The command-line grammar shared by every corvane subcommand.
#include "options.h"

#include <cstdarg>
#include <cstring>
#include <string>

#include "commands.h"

namespace corvane::tool {
namespace {

// What a value of each kind must be, by ValueKind.
constexpr const char* kKindWants[] = {
    "",  // kFlag
    "",  // kText
    "a size (a byte count, with k, M or G for binary multiples)",
    "a port number 0-65535",
    "a count 0 to 4294967295",
};
// Rows are picked by the numeric value of ValueKind, so their order must match the enum. A kind
// inserted before kCount without a row here stops the build. The two empty rows belong to kinds
// that check_value accepts whatever the value.
static_assert(sizeof kKindWants / sizeof kKindWants[0] == static_cast<std::size_t>(ValueKind::kCount) + 1);

bool is_help(const char* a) { return std::strcmp(a, "--help") == 0 || std::strcmp(a, "-h") == 0; }

}  // namespace

// Reads one command line into a ParsedArgs. The first error is kept, not
// reported, so that a --help later on the line still wins.
class ArgReader {
 public:
  // Both the grammar and the result are held by reference and the result is not cleared first, so
  // the caller passes a fresh ParsedArgs.
  ArgReader(const CommandSpec& grammar, ParsedArgs* out) : spec_(grammar), out_(out) {}

  // Returns kHelp as soon as a help request is met, and otherwise judges the line after the loop
  // has seen all of it. The result may be partly filled when the answer is kHelp or kError.
  ParseResult read(int argc, char** argv) {
    bool options_done = false;
    for (int i = 1; i < argc; ++i) {
      const char* a = argv[i];
      // An empty argument is an operand too: its first character is not a dash, and a[1] is then
      // not looked at.
      if (options_done || a[0] != '-' || a[1] == '\0') {
        out_->operands_.push_back(a);
        continue;
      }
      if (std::strcmp(a, "--") == 0) {
        options_done = true;
        continue;
      }
      if (is_help(a)) return ParseResult::kHelp;
      // The index moves past a value taken from the next argument: for "--size 4k" with the option
      // at 2, take_option returns 3 and the loop goes on at 4.
      i = take_option(argc, argv, i);
    }
    if (failed_) {
      report();
      return ParseResult::kError;
    }
    const int n = static_cast<int>(out_->operands_.size());
    if (n < spec_.min_operands) {
      complain_usage(spec_, "too few arguments");
      return ParseResult::kError;
    }
    // kUnlimited is -1, so without the first test every operand count would exceed it.
    if (spec_.max_operands != kUnlimited && n > spec_.max_operands) {
      complain_usage(spec_, "too many arguments");
      return ParseResult::kError;
    }
    return ParseResult::kOk;
  }

 private:
  // Takes the option at argv[i]; returns the index of its last argument.
  int take_option(int argc, char** argv, int i) {
    const char* a = argv[i];
    const char* inline_value = nullptr;
    // The position in the grammar is also the slot in the arrays of ParsedArgs; parse_args has
    // checked that it stays below kMaxOptions.
    const std::size_t index = find(a, &inline_value);
    if (index == kNotFound) {
      fail("unknown option '%s'", a);
      return i;
    }
    const OptionSpec& o = spec_.options[index];
    if (o.kind == ValueKind::kFlag) {
      // "--name=" with nothing after the sign is refused as well, since inline_value then points
      // to an empty text and is not null.
      if (inline_value != nullptr) fail("--%s takes no value", o.name);
      out_->given_[index] = true;
      return i;
    }
    const char* value = inline_value;
    if (value == nullptr) {
      // The next argument is the value, even when it starts with a dash, but
      // not a request for help.
      if (i + 1 >= argc || is_help(argv[i + 1])) {
        // Returning i leaves a following -h or --help unconsumed, so the loop in read meets it
        // next and answers with the help instead of this error.
        fail("--%s needs a value", o.name);
        return i;
      }
      value = argv[++i];
    }
    std::uint64_t number = 0;
    if (!check_value(o.kind, value, &number)) {
      // By now i stands on the value if it was a separate argument, so a bad value is skipped and
      // not read again as an option or operand.
      fail("--%s wants %s, not '%s'", o.name, kKindWants[static_cast<int>(o.kind)], value);
      return i;
    }
    // A repeated option overwrites its slot here. The text is a pointer into argv, for "--size=4k"
    // to the "4k" inside the argument, so argv must outlive the ParsedArgs.
    out_->given_[index] = true;
    out_->text_[index] = value;
    out_->number_[index] = number;
    return i;
  }

  static constexpr std::size_t kNotFound = ~std::size_t{0};

  // Expects a dash followed by at least one more character, which read has ensured. The inline
  // value is set just when a long name matches and has an equals sign.
  std::size_t find(const char* a, const char** inline_value) const {
    if (a[1] != '-') {
      // Short options are neither bundled nor joined to a value: "-ab" and "-c5" are both unknown
      // options.
      if (a[2] != '\0') return kNotFound;
      for (std::size_t k = 0; k < spec_.options.size(); ++k) {
        if (spec_.options[k].short_name != 0 && spec_.options[k].short_name == a[1]) return k;
      }
      return kNotFound;
    }
    const char* name = a + 2;
    const char* eq = std::strchr(name, '=');
    const std::size_t len = eq != nullptr ? static_cast<std::size_t>(eq - name) : std::strlen(name);
    for (std::size_t k = 0; k < spec_.options.size(); ++k) {
      const char* n = spec_.options[k].name;
      // The lengths are compared first because strncmp over len characters alone would let "--si"
      // match "size".
      if (std::strlen(n) == len && std::strncmp(n, name, len) == 0) {
        if (eq != nullptr) *inline_value = eq + 1;
        return k;
      }
    }
    return kNotFound;
  }

  static bool check_value(ValueKind kind, const char* value, std::uint64_t* number) {
    switch (kind) {
      case ValueKind::kText:
      case ValueKind::kFlag:
        return true;
      case ValueKind::kSize:
        return parse_size_value(value, number);
      case ValueKind::kPort: {
        std::int32_t port = 0;
        if (!parse_port(value, &port)) return false;
        *number = static_cast<std::uint64_t>(port);
        return true;
      }
      case ValueKind::kCount: {
        std::uint32_t count = 0;
        if (!parse_count(value, &count)) return false;
        *number = count;
        return true;
      }
    }
    return false;
  }

  void fail(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    // Later errors are dropped, so the message names the leftmost mistake on the line.
    if (failed_) return;
    failed_ = true;
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(message_, sizeof message_, fmt, ap);
    va_end(ap);
  }

  // The message already contains text from the command line, so it goes through "%s"; used as the
  // format itself, a percent sign typed by the user would be interpreted.
  void report() const { complain_usage(spec_, "%s", message_); }

  const CommandSpec& spec_;
  ParsedArgs* out_;
  bool failed_ = false;
  char message_[512] = {};
};

ParseResult parse_args(const CommandSpec& grammar, int argc, char** argv, ParsedArgs* out) {
  // Without this limit a longer grammar would make take_option write past the fixed arrays of
  // ParsedArgs.
  if (grammar.options.size() > ParsedArgs::kMaxOptions) {
    complain("%s: the command describes more options than the parser holds", grammar.name);
    return ParseResult::kError;
  }
  return ArgReader(grammar, out).read(argc, argv);
}

void print_help(const CommandSpec& grammar, std::FILE* out) {
  std::fprintf(out, "usage: corvane %s%s%s\n", grammar.name, grammar.synopsis[0] != '\0' ? " " : "", grammar.synopsis);
  std::fputs(grammar.description, out);
  std::fputs("\noptions:\n", out);
  for (const OptionSpec& o : grammar.options) {
    char left[64];
    const char* value = o.value_name != nullptr ? o.value_name : "";
    const char* gap = o.value_name != nullptr ? " " : "";
    if (o.short_name != 0) {
      std::snprintf(left, sizeof left, "-%c, --%s%s%s", o.short_name, o.name, gap, value);
    } else {
      // The four blanks take the place of "-c, ", which keeps the long names in one column.
      std::snprintf(left, sizeof left, "    --%s%s%s", o.name, gap, value);
    }
    std::fprintf(out, "  %-22s %s\n", left, o.help);
  }
  // Help has no entry in the grammar's options, because is_help handles it before the lookup, so
  // its line is added by hand.
  std::fprintf(out, "  %-22s %s\n", "-h, --help", "show this help and exit");
}

// Reads digits and at most one unit letter, then shifts: "4k" gives 4 << 10, which is 4096. The
// output is left untouched on failure.
bool parse_size_value(const char* text, std::uint64_t* out) {
  const char* p = text;
  if (*p < '0' || *p > '9') return false;
  std::uint64_t v = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    const std::uint64_t digit = static_cast<std::uint64_t>(*p - '0');
    // Tests before multiplying, so v * 10 + digit cannot wrap. With v at 1844674407370955161 a
    // digit of 5 gives exactly UINT64_MAX and passes, while 6 is refused.
    if (v > (UINT64_MAX - digit) / 10) return false;
    v = v * 10 + digit;
  }
  unsigned shift = 0;
  switch (*p) {
    case '\0':
      break;
    case 'k':
    case 'K':
      shift = 10;
      break;
    case 'm':
    case 'M':
      shift = 20;
      break;
    case 'g':
    case 'G':
      shift = 30;
      break;
    default:
      return false;
  }
  // Nothing may follow the unit, so "4kb" is refused. The first half keeps p[1] from reading
  // beyond the terminator when there is no unit.
  if (*p != '\0' && p[1] != '\0') return false;
  // Refuses a value whose high bits the shift would lose: with G the largest is 17179869183, as
  // one more would be 2^64.
  if (shift != 0 && v > (UINT64_MAX >> shift)) return false;
  *out = v << shift;
  return true;
}

bool parse_port(const char* text, std::int32_t* out) {
  if (*text == '\0') return false;
  long v = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + (*p - '0');
    // Checking after each digit keeps v small enough for any length of input. Leading zeros are
    // accepted, so "00080" is 80.
    if (v > 65535) return false;
  }
  *out = static_cast<std::int32_t>(v);
  return true;
}

bool parse_count(const char* text, std::uint32_t* out) {
  if (*text == '\0') return false;
  std::uint64_t n = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    n = n * 10 + static_cast<std::uint64_t>(*p - '0');
    // n is at most UINT32_MAX before each step, so ten times it plus a digit fits in 64 bits.
    if (n > UINT32_MAX) return false;
  }
  *out = static_cast<std::uint32_t>(n);
  return true;
}

void complain_usage(const CommandSpec& grammar, const char* fmt, ...) {
  char message[600];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(message, sizeof message, fmt, ap);
  va_end(ap);
  complain("%s: %s (see 'corvane %s --help')", grammar.name, message, grammar.name);
}

namespace {

// Characters a shell would read as more than themselves, and the colon,
// which in "COMMAND: PATH: reason" would make the path ambiguous.
bool shell_special(const char* s, std::size_t i, std::size_t len) {
  // Bytes of 0x80 and above must not look negative, or the test for control characters would catch
  // UTF-8 text.
  const unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x20 || c == 0x7f) return true;
  if (c == '#' || c == '~') return i == 0;
  if (c == '{' || c == '}') return len == 1;
  return std::strchr(" !\"$&'()*:;<=>?[\\^`|", c) != nullptr;
}

// Writes one control character as a $'...' piece: a letter escape where there is one, otherwise
// three octal digits, so 0x1b becomes $'\033'.
void append_control(std::string* out, unsigned char c) {
  static constexpr struct {
    unsigned char c;
    char letter;
  } kLetters[] = {{'\a', 'a'}, {'\b', 'b'}, {'\f', 'f'}, {'\n', 'n'}, {'\r', 'r'}, {'\t', 't'}, {'\v', 'v'}};
  *out += "$'\\";
  for (const auto& l : kLetters) {
    if (l.c == c) {
      *out += l.letter;
      *out += '\'';
      return;
    }
  }
  *out += static_cast<char>('0' + (c >> 6));
  *out += static_cast<char>('0' + ((c >> 3) & 7));
  *out += static_cast<char>('0' + (c & 7));
  *out += '\'';
}

}  // namespace

// Chooses between the bare text, double quotes and single quotes. An empty text counts as special,
// so it comes out as '' and remains an argument.
std::string shell_quoted(const char* s) {
  const std::size_t len = std::strlen(s);
  bool special = len == 0, quote = false, control = false;
  for (std::size_t i = 0; i < len; ++i) {
    // The scan runs to the end even after a special character, since the choice of form depends on
    // whether a quote or a control character occurs anywhere.
    if (!shell_special(s, i, len)) continue;
    special = true;
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) control = true;
    if (c == '\'') quote = true;
  }
  if (!special) return s;
  // A single quote and nothing a double-quoted text would expand: "it's".
  if (quote && !control && std::strpbrk(s, "$`\\\"!") == nullptr) return "\"" + std::string(s) + "\"";
  std::string out = "'";
  for (std::size_t i = 0; i < len; ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\'') {
      // A single quote cannot stand inside single quotes, so the quoting is closed, an escaped
      // quote added and the quoting reopened: it's $5 becomes 'it'\''s $5'.
      out += "'\\''";
    } else if (c < 0x20 || c == 0x7f) {
      out += '\'';
      append_control(&out, c);
      out += '\'';
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '\'';
  return out;
}

void complain_file(const char* command, const char* path, int error) {
  complain("%s: %s: %s", command, shell_quoted(path).c_str(), std::strerror(error));
}

}  // namespace corvane::tool
