// corvane hexdump [FILE]: bytes in the packet layer's raw-dump format.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "commands.h"
#include "options.h"
#include "rpc_util/trace.h"

namespace corvane::tool {
namespace {

constexpr CommandSpec kSpec{
    "hexdump", "[FILE]",
    "Prints FILE (standard input when FILE is absent or -) as rows of 16 bytes:\n"
    "the offset in hex, a colon, then each byte in hex followed by a blank, with\n"
    "one more blank after the eighth. The same format as the library's raw packet\n"
    "dump; empty input gives one empty line.\n",
    {}, 0, 1};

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
    if (std::ferror(stdout)) return true;  // main reports the lost output
  }
  if (std::ferror(in)) return false;
  if (offset == 0) std::putchar('\n');
  return true;
}

int run(const ParsedArgs& args) {
  const char* path = args.operands().empty() ? "-" : args.operands()[0];
  FilePtr owned;
  std::FILE* in = stdin;
  if (std::strcmp(path, "-") != 0) {
    owned.reset(std::fopen(path, "rb"));
    if (!owned) {
      complain_file("hexdump", path, errno);
      return kExitFailed;
    }
    in = owned.get();
  }
  if (!dump(in)) {
    complain_file("hexdump", path, errno);
    return kExitFailed;
  }
  return kExitOk;
}

}  // namespace

extern const Command kHexdumpCommand{"hexdump", "print a file in the raw packet dump format", &kSpec, run};

}  // namespace corvane::tool
