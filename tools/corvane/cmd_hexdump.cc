// corvane hexdump [FILE]: bytes in the packet layer's raw-dump format.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "commands.h"
#include "rpc_util/trace.h"

namespace corvane::tool {
namespace {

constexpr const char kHelp[] =
    "usage: corvane hexdump [FILE]\n"
    "Prints FILE (standard input when FILE is absent or -) as rows of 16 bytes:\n"
    "the offset in hex, a colon, then each byte in hex followed by a blank, with\n"
    "one more blank after the eighth. The same format as the library's raw packet\n"
    "dump; empty input gives one empty line.\n";

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// False when reading failed; the rows printed so far stand.
bool dump(std::FILE* in) {
  unsigned char buf[rpc::kRawRowBytes * 4096];
  char row[rpc::kRawRowSize];
  std::uint64_t offset = 0;
  std::size_t n;
  // fread fills the buffer unless the input ends, so only the last row is short.
  while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) {
    for (std::size_t i = 0; i < n; i += rpc::kRawRowBytes) {
      const std::size_t len = rpc::format_raw_row(row, offset + i, buf + i, n - i);
      row[len] = '\n';
      std::fwrite(row, 1, len + 1, stdout);
    }
    offset += n;
  }
  if (offset == 0) std::putchar('\n');
  return std::ferror(in) == 0;
}

}  // namespace

int cmd_hexdump(int argc, char** argv) {
  if (wants_help(argc, argv)) {
    std::fputs(kHelp, stdout);
    return kExitOk;
  }
  int first = 1;
  if (first < argc && std::strcmp(argv[first], "--") == 0) ++first;
  if (argc - first > 1) {
    complain("hexdump: one FILE at most (see 'corvane hexdump --help')");
    return kExitUsage;
  }
  const char* path = first < argc ? argv[first] : "-";
  FilePtr owned;
  std::FILE* in = stdin;
  if (std::strcmp(path, "-") != 0) {
    owned.reset(std::fopen(path, "rb"));
    if (!owned) {
      complain("hexdump: cannot open '%s': %s", path, std::strerror(errno));
      return kExitFailed;
    }
    in = owned.get();
  }
  if (!dump(in)) {
    complain("hexdump: error reading '%s': %s", path, std::strerror(errno));
    return kExitFailed;
  }
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    complain("hexdump: error writing the output: %s", std::strerror(errno));
    return kExitFailed;
  }
  return kExitOk;
}

}  // namespace corvane::tool
