// The profile readers on any file content, section and key, and the writer
// on any entry, all taken from the input.
//
// Input: a byte of switches (write an entry; a null default), a result
// buffer size, then section, key, default text and value, each ended by a
// NUL byte, then the file's content. What must hold: the line reader
// delivers every newline-ended line, cut to 511 characters; both readers
// give what the rules of sections, prefix-matched keys, the last "=" and
// the blank value give for this content (stated here independently, a CR
// before a newline left out); the string result is its text's length,
// within the buffer and terminated; a write with a line break in its
// section, key or value leaves the file as it was; after any other write
// the readers find the value just written.
//
// The writer's scratch file is pointed into the fuzzer's own directory, so
// the machine's shared one is never touched.
#include <corvane/profile.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "support/profile_internal.h"

namespace {

using corvane::fuzz::Block;
using corvane::fuzz::Input;

std::string dir;
std::string path;
std::string scratch;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool starts_ci(const std::string& line, const std::string& prefix) {
  if (line.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (lower(line[i]) != lower(prefix[i])) return false;
  }
  return true;
}

// The lines of the content as the readers see them: each newline-ended
// line cut to 511 characters (after its CR is left out, for the profile
// readers); what follows the last newline is no line.
struct Line {
  std::string text;
  bool cut;
};
std::vector<Line> reader_lines(const std::string& content, bool without_cr) {
  std::vector<Line> out;
  std::size_t at = 0;
  for (;;) {
    const std::size_t nl = content.find('\n', at);
    if (nl == std::string::npos) return out;
    std::string whole = content.substr(at, nl - at);
    if (without_cr && !whole.empty() && whole.back() == '\r') whole.pop_back();
    out.push_back({whole.substr(0, 511), whole.size() > 511});
    at = nl + 1;
  }
}

// The line of key in section, or null. whole_header: the header must be
// the whole line (the integer reader) rather than begin it.
const std::string* find_entry(const std::vector<Line>& lines, const std::string& section, const std::string& key,
                              bool whole_header) {
  if (section.size() > 509) return nullptr;
  const std::string header = "[" + section + "]";
  std::size_t i = 0;
  for (;; ++i) {
    if (i == lines.size()) return nullptr;
    const Line& l = lines[i];
    if (whole_header ? !l.cut && l.text.size() == header.size() && starts_ci(l.text, header)
                     : starts_ci(l.text, header)) {
      break;
    }
  }
  for (++i; i < lines.size() && !lines[i].text.empty(); ++i) {
    if (starts_ci(lines[i].text, key)) return &lines[i].text;
  }
  return nullptr;
}

// The value text of an entry line (after its last "="), as a C string.
bool value_of(const std::string* line, std::string* value) {
  if (line == nullptr) return false;
  const std::size_t eq = line->rfind('=');
  if (eq == std::string::npos) return false;
  const std::string v = line->substr(eq + 1);
  *value = std::string(v.c_str());
  return true;
}

std::string expected_string(const std::vector<Line>& lines, const std::string& section, const std::string& key,
                            const char* def, std::size_t size) {
  const std::string fallback = def == nullptr ? "" : std::string(def).substr(0, size - 1);
  std::string v;
  if (!value_of(find_entry(lines, section, key, false), &v)) return fallback;
  v = v.substr(0, size - 1);
  const bool blank = v.find_first_not_of(' ') == std::string::npos;
  return blank && def != nullptr ? fallback : v;
}

int expected_int(const std::vector<Line>& lines, const std::string& section, const std::string& key, int def) {
  std::string v;
  if (!value_of(find_entry(lines, section, key, true), &v)) return def;
  if (v.empty() || v.size() > 5) return def;
  int n = 0;
  for (std::size_t i = 0; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) n = n * 10 + (v[i] - '0');
  return n;
}

std::string read_file() {
  std::string s;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  FUZZ_CHECK(f != nullptr);
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  std::fclose(f);
  return s;
}

void write_file(const std::string& content) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  FUZZ_CHECK(f != nullptr);
  FUZZ_CHECK(std::fwrite(content.data(), 1, content.size(), f) == content.size());
  FUZZ_CHECK(std::fclose(f) == 0);
}

void check_line_reader(const std::string& content) {
  const std::vector<Line> want = reader_lines(content, false);
  std::FILE* f = std::fopen(path.c_str(), "rb");
  FUZZ_CHECK(f != nullptr);
  Block line(512);
  std::size_t got = 0;
  while (kalv_i_cfg_read_line(f, reinterpret_cast<char*>(line.data())) == 1) {
    FUZZ_CHECK(got < want.size());
    const std::string& w = want[got].text;
    FUZZ_CHECK(std::memcmp(line.data(), w.data(), w.size()) == 0 && line.data()[w.size()] == 0);
    ++got;
  }
  FUZZ_CHECK(got == want.size());
  std::fclose(f);
}

void check_readers(const std::string& content, const std::string& section, const std::string& key, const char* def,
                   int size) {
  const std::vector<Line> lines = reader_lines(content, true);
  Block result(static_cast<std::size_t>(size));
  std::memset(result.data(), 0x6B, result.size());
  const int n = kalv_cfg_get_private_profile_string(section.c_str(), key.c_str(), def,
                                                    reinterpret_cast<char*>(result.data()), size, path.c_str());
  const std::string want = expected_string(lines, section, key, def, static_cast<std::size_t>(size));
  FUZZ_CHECK(n == static_cast<int>(want.size()));
  FUZZ_CHECK(std::memcmp(result.data(), want.c_str(), want.size()) == 0);
  for (int i = n; i < size; ++i) FUZZ_CHECK(result.data()[i] == 0);

  const int def_int = -424242;
  FUZZ_CHECK(kalv_cfg_get_private_profile_int(section.c_str(), key.c_str(), def_int, path.c_str()) ==
             expected_int(lines, section, key, def_int));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char tmpl[] = "/tmp/fuzz_profile.XXXXXX";
  char* d = mkdtemp(tmpl);
  if (d == nullptr) std::abort();
  dir = d;
  path = dir + "/test.ini";
  scratch = dir + "/q5vt.tmp";
  corvane::support::profile_scratch_path = scratch.c_str();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  const std::uint8_t switches = in.byte();
  const int bufsize = 1 + in.byte() % 96;
  const std::vector<char> s = in.until('\0');
  const std::vector<char> k = in.until('\0');
  const std::vector<char> df = in.until('\0');
  const std::vector<char> v = in.until('\0');
  const std::vector<char> c = in.rest();
  const std::string section(s.begin(), s.end());
  const std::string key(k.begin(), k.end());
  const std::string def_text(df.begin(), df.end());
  const char* def = (switches & 2) ? nullptr : def_text.c_str();
  const std::string value(v.begin(), v.end());
  const std::string content(c.begin(), c.end());

  write_file(content);
  check_line_reader(content);
  check_readers(content, section, key, def, bufsize);

  if ((switches & 1) == 0) return 0;
  const int wrote = kalv_cfg_write_private_profile_string(section.c_str(), key.c_str(), value.c_str(), path.c_str());
  const std::string after = read_file();
  if (section.size() > 509 || (section + key + value).find_first_of("\r\n") != std::string::npos) {
    FUZZ_CHECK(wrote == 0 && after == content);
    return 0;
  }
  FUZZ_CHECK(wrote == 1);
  check_line_reader(after);
  check_readers(after, section, key, def, bufsize);

  // Unless the entry line is too long for the readers, they find the value
  // just written.
  if (key.size() + value.size() < 511) {
    const std::size_t eq = value.rfind('=');
    const std::string seen = eq == std::string::npos ? value : value.substr(eq + 1);
    int want = -1;
    if (!seen.empty() && seen.size() <= 5) {
      want = 0;
      for (std::size_t i = 0; i < seen.size() && seen[i] >= '0' && seen[i] <= '9'; ++i) want = want * 10 + (seen[i] - '0');
    }
    FUZZ_CHECK(kalv_cfg_get_private_profile_int(section.c_str(), key.c_str(), -1, path.c_str()) == want);
  }
  return 0;
}
