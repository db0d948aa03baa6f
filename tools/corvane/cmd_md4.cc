// corvane md4 [-c] [FILE...]: the MD4 digest of each file as md5sum prints
// its digests, or the check of such a list as md5sum -c checks one.
#include <corvane/md4.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "commands.h"
#include "options.h"

namespace corvane::tool {
namespace {

// The enumerators are indexes into kOptions: has(kQuiet) asks about its second entry. An option
// added or moved in one must be added or moved in the other.
enum Option : std::size_t { kCheck, kQuiet, kStatus };
constexpr OptionSpec kOptions[] = {
    {"check", 'c', ValueKind::kFlag, nullptr, "read digests from the FILEs and check them"},
    {"quiet", 0, ValueKind::kFlag, nullptr, "with --check, print no OK lines"},
    {"status", 0, ValueKind::kFlag, nullptr, "with --check, print nothing: the exit status tells"},
};

constexpr CommandSpec kSpec{
    "md4", "[-c] [FILE...]",
    "Prints the MD4 digest of each FILE: 32 lower-case hexadecimal digits, two\n"
    "blanks and the name (a name holding a backslash or a line break is written\n"
    "with \\\\, \\n and \\r, and its line starts with a backslash). With no FILE, or\n"
    "where FILE is -, reads standard input. A file that cannot be read is\n"
    "reported on standard error; the others are still digested, and the exit\n"
    "status is then 1.\n"
    "With --check, each FILE is such a list: every file it names is digested and\n"
    "reported as 'NAME: OK' or 'NAME: FAILED' ('FAILED open or read' when it\n"
    "cannot be read), with warnings on standard error counting improperly\n"
    "formatted lines, unreadable files and mismatches. Blank lines and lines\n"
    "starting with # are skipped. The exit status is 1 when any file failed or\n"
    "could not be read, or a list holds no digest line at all.\n",
    kOptions, 0, kUnlimited};

constexpr std::size_t kDigestBytes = 16;
constexpr std::size_t kHexDigits = 2 * kDigestBytes;

// Digests everything readable from fd; false with errno on a read error.
bool digest_fd(int fd, MD4Context* context) {
  MD4Init(context);
  // Static keeps 64 KiB off the stack. Every call shares it, which suits files digested one after
  // another, but two calls must not overlap.
  static unsigned char buffer[1 << 16];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      // A signal that interrupts read before any byte arrives is no read error, so the read is
      // simply repeated.
      if (errno == EINTR) continue;
      return false;
    }
    MD4Update(context, buffer, static_cast<std::uint32_t>(n));
  }
  MD4Final(context);
  return true;
}

// The digest of the file name ("-": standard input); 0, or the errno.
int digest_file(const char* name, unsigned char digest[kDigestBytes]) {
  const bool from_stdin = std::strcmp(name, "-") == 0;
  const int fd = from_stdin ? 0 : open(name, O_RDONLY | O_CLOEXEC);
  MD4Context context;
  const bool ok = fd >= 0 && digest_fd(fd, &context);
  // Taken before close, which may overwrite the errno that open or read left.
  const int saved = errno;
  if (fd >= 0 && !from_stdin) close(fd);
  if (!ok) return saved;
  std::memcpy(digest, context.digest, kDigestBytes);
  return 0;
}

// The three characters looked for are the ones escaped() rewrites; the two must stay in step, or a
// line would carry the mark without an escape, or the reverse.
bool needs_escape(const std::string& name) { return name.find_first_of("\\\n\r") != std::string::npos; }

// Turns a\b into a\\b and a line break into the two characters \n, so that the name stays on one
// line and unescape() can restore it.
std::string escaped(const std::string& name) {
  std::string out;
  for (char c : name) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  return out;
}

// -------------------------------------------------------------- digesting

int print_digests(const std::vector<const char*>& names) {
  bool all_ok = true;
  for (const char* name : names) {
    unsigned char digest[kDigestBytes];
    // An unreadable file gets no digest line and costs only the exit status; the loop goes on to
    // the next name.
    if (const int e = digest_file(name, digest); e != 0) {
      complain_file("md4", name, e);
      all_ok = false;
      continue;
    }
    const std::string n(name);
    const bool escape = needs_escape(n);
    // The mark at the start of the line tells parse_check_line to run the name through unescape().
    if (escape) std::putchar('\\');
    for (unsigned char b : digest) std::printf("%02x", unsigned{b});
    // Of the two blanks, parse_check_line takes the first as the separator and the second as the
    // mode character.
    std::printf("  %s\n", escape ? escaped(n).c_str() : name);
  }
  return all_ok ? kExitOk : kExitFailed;
}

// --------------------------------------------------------------- checking

struct CheckLine {
  unsigned char digest[kDigestBytes];
  std::string name;
};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Undoes escaped(); false for any other escape.
bool unescape(const std::string& in, std::string* out) {
  out->clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '\\') {
      *out += in[i];
      continue;
    }
    // Steps onto the character after the backslash; a backslash that ends the name has none and is
    // refused.
    if (++i == in.size()) return false;
    switch (in[i]) {
      case '\\':
        *out += '\\';
        break;
      case 'n':
        *out += '\n';
        break;
      case 'r':
        *out += '\r';
        break;
      default:
        return false;
    }
  }
  return true;
}

// Which separator the lists of this run use: a digest line is either
// "HEX  NAME" / "HEX *NAME" (a blank and a mode character) or "HEX NAME" (one
// blank), and once one form has been seen the other is improper, so that a
// name with a leading blank or '*' cannot be read two ways.
enum class Separator { kUnknown, kWithMode, kSingleBlank };

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// One line of a list, without its line end: "[\]HEX  NAME", "[\]HEX *NAME"
// or "[\]HEX NAME", leading blanks allowed.
bool parse_check_line(const std::string& line, Separator* separator, CheckLine* out) {
  std::size_t i = 0;
  while (i < line.size() && is_blank(line[i])) ++i;
  const bool escaped_name = i < line.size() && line[i] == '\\';
  if (escaped_name) ++i;
  // From here a line needs at least 34 characters: 32 digits, one blank and one character of name.
  // i is at most line.size(), so the subtraction cannot wrap, and the check keeps the reads below
  // in range.
  if (line.size() - i < kHexDigits + 2) return false;
  for (std::size_t k = 0; k < kDigestBytes; ++k) {
    const int hi = hex_value(line[i + 2 * k]), lo = hex_value(line[i + 2 * k + 1]);
    if (hi < 0 || lo < 0) return false;
    // The first digit is the high half: a3 gives 10 * 16 + 3 = 163.
    out->digest[k] = static_cast<unsigned char>(hi * 16 + lo);
  }
  i += kHexDigits;
  if (!is_blank(line[i])) return false;
  ++i;
  // i now stands just after the first blank. A single character left must be the name itself,
  // since a mode character would leave no name. Otherwise a blank or '*' here is the mode
  // character, unless the run has already settled on single blanks: then it is kept as the start
  // of the name. So 'HEX  a' names 'a' in a new run, but ' a' after a line 'HEX b'.
  if (line.size() - i == 1 || (line[i] != ' ' && line[i] != '*')) {
    if (*separator == Separator::kWithMode) return false;
    *separator = Separator::kSingleBlank;
  } else if (*separator != Separator::kSingleBlank) {
    *separator = Separator::kWithMode;
    ++i;
  }
  if (i >= line.size()) return false;
  const std::string raw = line.substr(i);
  if (!escaped_name) {
    out->name = raw;
    return true;
  }
  return unescape(raw, &out->name);
}

// proper counts every line that parsed, so unreadable and mismatched lines are counted in it as
// well; improper lines are not.
struct CheckCounts {
  unsigned long improper = 0;
  unsigned long unreadable = 0;
  unsigned long mismatched = 0;
  unsigned long proper = 0;
};

struct CheckMode {
  bool quiet;   // no OK lines
  bool status;  // nothing at all
};

void report_result(const std::string& name, const char* result, const CheckMode& mode) {
  if (mode.status) return;
  // Only a line break would break the result line.
  if (name.find('\n') != std::string::npos) {
    std::printf("\\%s: %s\n", escaped(name).c_str(), result);
  } else {
    std::printf("%s: %s\n", name.c_str(), result);
  }
}

void check_one(const CheckLine& l, const CheckMode& mode, CheckCounts* counts) {
  ++counts->proper;
  unsigned char digest[kDigestBytes];
  if (const int e = digest_file(l.name.c_str(), digest); e != 0) {
    // The message comes before the result line, as the results so far do.
    std::fflush(stdout);
    complain_file("md4", l.name.c_str(), e);
    report_result(l.name, "FAILED open or read", mode);
    ++counts->unreadable;
    return;
  }
  if (std::memcmp(digest, l.digest, kDigestBytes) != 0) {
    report_result(l.name, "FAILED", mode);
    ++counts->mismatched;
  } else if (!mode.quiet) {
    report_result(l.name, "OK", mode);
  }
}

void warn_counts(const CheckCounts& c) {
  // Results still buffered go out first, so that the warnings follow them when both streams end in
  // the same place.
  std::fflush(stdout);
  if (c.improper != 0)
    complain("md4: WARNING: %lu line%s improperly formatted", c.improper, c.improper == 1 ? " is" : "s are");
  if (c.unreadable != 0)
    complain("md4: WARNING: %lu listed file%s could not be read", c.unreadable, c.unreadable == 1 ? "" : "s");
  if (c.mismatched != 0)
    complain("md4: WARNING: %lu computed checksum%s did NOT match", c.mismatched, c.mismatched == 1 ? "" : "s");
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;
// The buffer getline grows.
struct LineBuffer {
  // Null with capacity 0 makes getline allocate the buffer itself.
  char* data = nullptr;
  std::size_t capacity = 0;
  LineBuffer() = default;
  LineBuffer(const LineBuffer&) = delete;
  LineBuffer& operator=(const LineBuffer&) = delete;
  ~LineBuffer() { std::free(data); }
};

// Checks one list; true when every file it names matched.
bool check_list(const char* list, const CheckMode& mode, Separator* separator) {
  // Stays empty for standard input, so stdin is not closed on return and FileCloser runs only for
  // a file opened here.
  FilePtr owned;
  std::FILE* in = stdin;
  if (std::strcmp(list, "-") != 0) {
    owned.reset(std::fopen(list, "r"));
    if (!owned) {
      complain_file("md4", list, errno);
      return false;
    }
    in = owned.get();
  }
  CheckCounts counts;
  LineBuffer buffer;
  ssize_t n;
  // One buffer serves the whole list. getline returns -1 at the end of input and on an error
  // alike; ferror below tells them apart.
  while ((n = getline(&buffer.data, &buffer.capacity, in)) >= 0) {
    std::string line(buffer.data, static_cast<std::size_t>(n));
    // Looks at the first column only: a '#' after blanks goes on to parse_check_line and is
    // counted as improper.
    if (!line.empty() && line[0] == '#') continue;
    if (!line.empty() && line.back() == '\n') line.pop_back();
    // Runs after the line feed is gone, so lists with CR LF line ends parse as well.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    CheckLine l;
    if (!parse_check_line(line, separator, &l)) {
      ++counts.improper;
      continue;
    }
    check_one(l, mode, &counts);
  }
  if (std::ferror(in)) {
    complain_file("md4", list, errno);
    return false;
  }
  if (counts.proper == 0) {
    complain("md4: %s: no properly formatted checksum lines found", shell_quoted(list).c_str());
    return false;
  }
  if (!mode.status) warn_counts(counts);
  // Improper lines lead to a warning but do not fail a list that has at least one proper line.
  return counts.unreadable == 0 && counts.mismatched == 0;
}

int run(const ParsedArgs& args) {
  std::vector<const char*> names = args.operands();
  if (names.empty()) names.push_back("-");
  if (!args.has(kCheck)) {
    if (args.has(kQuiet) || args.has(kStatus)) {
      complain_usage(kSpec, "--quiet and --status go with --check");
      return kExitUsage;
    }
    return print_digests(names);
  }
  const CheckMode mode{args.has(kQuiet), args.has(kStatus)};
  bool all_ok = true;
  // Shared by all lists, so the form settled in the first holds for the later ones.
  Separator separator = Separator::kUnknown;
  // check_list stands before && so that a failure in one list does not keep the next from being
  // checked.
  for (const char* list : names) all_ok = check_list(list, mode, &separator) && all_ok;
  return all_ok ? kExitOk : kExitFailed;
}

}  // namespace

extern const Command kMd4Command{"md4", "print or check MD4 digests of files", &kSpec, run};

}  // namespace corvane::tool
