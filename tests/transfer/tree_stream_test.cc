// A tree send's stream: what the sender's walk serves by offset reads back
// as the same entries in chunks of any size, and the reader refuses every
// malformed stream before it says the stream is over.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "raw_peer.h"
#include "transfer/tree_source.h"
#include "transfer/tree_stream.h"
#include "tree_fixture.h"

namespace {

using namespace corvane::transfer;
using corvane::test::EntrySpec;
using corvane::test::TempDir;
using corvane::test::tree_end;
using corvane::test::tree_entry;
using corvane::test::tree_stream;
using corvane::test::write_file;

// What a reader made of a stream: one line an entry, and how it ended.
struct Parsed {
  std::vector<std::string> entries;  // "TYPE PATH DATA" (DATA: bytes, or target)
  bool end = false;
  const char* error = nullptr;
  bool digests_ok = true;
};

Parsed parse(const std::string& stream, std::size_t chunk) {
  TreeReader r;
  tree_reader_init(&r, stream.size());
  Parsed out;
  std::string data;
  std::size_t at = 0;
  for (;;) {
    const std::size_t take = std::min(chunk, stream.size() - at);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(stream.data()) + at;
    std::size_t n = take;
    at += take;
    for (bool more = true; more;) {
      switch (tree_read(&r, &p, &n)) {
        case TreeEvent::kMore:
          more = false;
          break;
        case TreeEvent::kEntry:
          data.clear();
          break;
        case TreeEvent::kData:
          data.append(reinterpret_cast<const char*>(r.data), r.data_len);
          break;
        case TreeEvent::kDone:
          if (r.entry.type == kTreeLink) data = r.target;
          if (r.entry.type == kTreeFile && !r.digest_ok) out.digests_ok = false;
          out.entries.push_back(std::to_string(r.entry.type) + " " + r.path + " " + data);
          break;
        case TreeEvent::kEnd:
          out.end = true;
          return out;
        case TreeEvent::kError:
          out.error = r.error;
          return out;
      }
    }
    if (take == 0) {
      // Nothing more to give: the reader must say what it makes of that.
      const unsigned char* q = nullptr;
      std::size_t zero = 0;
      const TreeEvent e = tree_read(&r, &q, &zero);
      if (e == TreeEvent::kError) out.error = r.error;
      if (e == TreeEvent::kEnd) out.end = true;
      return out;
    }
  }
}

// The walk of a real tree, read back through read() in the pieces a sender
// asks for, parses to the tree's entries in any chunking; the length it
// announced is the length it serves.
TEST(TreeStream, WalkReadsBackInAnyChunks) {
  TempDir dir;
  const std::string top = dir.file("top");
  ASSERT_EQ(mkdir(top.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((top + "/sub").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((top + "/empty").c_str(), 0755), 0);
  write_file(top + "/sub/a b \xc3\xbc.txt", "hello");
  write_file(top + "/zero", "");
  const std::string big = corvane::test::random_bytes(300000, 7);
  write_file(top + "/sub/big", big);
  ASSERT_EQ(symlink("../../outside", (top + "/sub/link").c_str()), 0);
  const std::string fifo = top + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

  TreeSource src;
  const char* args[] = {top.c_str()};
  ASSERT_TRUE(src.build(args)) << src.error();
  EXPECT_EQ(src.top_name(), "top");
  ASSERT_EQ(src.skipped().size(), 1u);
  EXPECT_EQ(src.skipped()[0], fifo);
  EXPECT_EQ(src.counts().files, 3u);
  EXPECT_EQ(src.counts().dirs, 3u);
  EXPECT_EQ(src.counts().links, 1u);
  EXPECT_EQ(src.counts().bytes, 5u + big.size());

  std::string stream(src.length(), '\0');
  for (std::size_t at = 0; at < stream.size();) {
    const std::size_t n = std::min<std::size_t>(1000, stream.size() - at);
    ASSERT_TRUE(src.read(at, n, reinterpret_cast<unsigned char*>(stream.data()) + at)) << src.failure();
    at += n;
  }
  const std::vector<std::string> want = {
      "2 top ",
      "2 top/empty ",
      "2 top/sub ",
      "1 top/sub/a b \xc3\xbc.txt hello",
      "1 top/sub/big " + big,
      "3 top/sub/link ../../outside",
      "1 top/zero ",
  };
  for (const std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{28}, std::size_t{4096}, stream.size()}) {
    const Parsed p = parse(stream, chunk);
    EXPECT_TRUE(p.end) << "chunk " << chunk << ": " << (p.error != nullptr ? p.error : "no end");
    EXPECT_TRUE(p.digests_ok) << "chunk " << chunk;
    EXPECT_EQ(p.entries, want) << "chunk " << chunk;
  }
}

// A file that changed size after the walk fails the read, naming the file.
TEST(TreeStream, FileThatChangedSizeFailsNamed) {
  TempDir dir;
  const std::string f = dir.file("f");
  write_file(f, "0123456789");
  write_file(dir.file("g"), "x");
  TreeSource src;
  const std::string g = dir.file("g");
  const char* args[] = {f.c_str(), g.c_str()};
  ASSERT_TRUE(src.build(args));
  EXPECT_EQ(src.top_name(), "");
  write_file(f, "0123456789abc");
  std::string stream(src.length(), '\0');
  EXPECT_FALSE(src.read(0, stream.size(), reinterpret_cast<unsigned char*>(stream.data())));
  EXPECT_NE(std::strstr(src.failure(), f.c_str()), nullptr) << src.failure();
  EXPECT_NE(std::strstr(src.failure(), "changed"), nullptr) << src.failure();
}

// Names the listener could not store are refused before anything is sent.
TEST(TreeStream, UnstorableNamesAreRefusedUpFront) {
  TempDir dir;
  const std::string top = dir.file("t");
  ASSERT_EQ(mkdir(top.c_str(), 0755), 0);
  write_file(top + "/bad\x01name", "x");
  TreeSource src;
  const char* args[] = {top.c_str()};
  EXPECT_FALSE(src.build(args));
  EXPECT_NE(src.error().find("bad\x01name"), std::string::npos) << src.error();
  EXPECT_EQ(src.error_errno(), 0);
}

struct Malformed {
  const char* what;
  std::string stream;
};

std::string with_byte(std::string s, std::size_t at, unsigned char v) {
  s[at] = static_cast<char>(v);
  return s;
}

// Every broken stream ends in an error, whether it comes whole or a byte
// at a time, and never in the end.
TEST(TreeStream, MalformedStreamsAreRefused) {
  const std::string file = tree_entry({kTreeFile, "a", "abc"});
  std::string long_path = tree_entry({kTreeFile, std::string(kMaxTreePath + 1, 'a'), "x"});
  const std::vector<Malformed> cases = {
      {"data past the end", tree_entry({kTreeFile, "a", std::string(100, 'x')}).substr(0, 60) + tree_end(1)},
      {"a length past the end", with_byte(file + tree_end(1), 27, 200)},
      {"bad type", with_byte(file + tree_end(1), 0, 7)},
      {"reserved byte set", with_byte(file + tree_end(1), 1, 1)},
      {"path too long", long_path + tree_end(1)},
      {"empty path", tree_entry({kTreeFile, "", "x"}) + tree_end(1)},
      {"zero-length component", tree_stream({{kTreeFile, "a//b", "x"}})},
      {"trailing slash", tree_stream({{kTreeDir, "a/", ""}})},
      {"absolute path", tree_stream({{kTreeFile, "/etc/x", "x"}})},
      {"dot-dot", tree_stream({{kTreeFile, "..", "x"}})},
      {"dot-dot inside", tree_stream({{kTreeFile, "a/../../x", "x"}})},
      {"dot", tree_stream({{kTreeFile, "./x", "x"}})},
      {"a NUL in the path", tree_stream({{kTreeFile, std::string("a\0b", 3), "x"}})},
      {"a control character", tree_stream({{kTreeFile, "a\x1b[2Jb", "x"}})},
      {"a temporary's name", tree_stream({{kTreeFile, ".corvane-00000000000000000000000000000000.part", "x"}})},
      {"mode out of range", tree_stream({{kTreeFile, "a", "x", 010000}})},
      {"nanoseconds out of range", tree_stream({{kTreeFile, "a", "x", 0644, 1, 1'000'000'000}})},
      {"a directory with data", with_byte(tree_entry({kTreeFile, "d", "xy"}), 0, kTreeDir) + tree_end(1)},
      {"an empty link target", tree_stream({{kTreeLink, "l", ""}})},
      {"a NUL in a link target", tree_stream({{kTreeLink, "l", std::string("a\0b", 3)}})},
      {"missing end marker", file},
      {"nothing at all", ""},
      {"end marker counting wrong", file + tree_end(2)},
      {"end marker with a field set", with_byte(file + tree_end(1), file.size() + 3, 1)},
      {"trailing bytes", file + tree_end(1) + "x"},
  };
  // The unbroken stream these are made from parses, so each case fails for
  // its own fault.
  ASSERT_TRUE(parse(file + tree_end(1), 1).end);
  for (const Malformed& c : cases) {
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{1} << 20}) {
      const Parsed p = parse(c.stream, chunk);
      EXPECT_FALSE(p.end) << c.what << ", chunk " << chunk;
      EXPECT_NE(p.error, nullptr) << c.what << ", chunk " << chunk;
    }
  }
}

// A file whose digest does not match its bytes is reported so, and the
// stream goes on.
TEST(TreeStream, DigestMismatchIsSaid) {
  EntrySpec bad{kTreeFile, "a", "abc"};
  bad.bad_digest = true;
  const Parsed p = parse(tree_stream({bad, {kTreeFile, "b", "d"}}), 5);
  EXPECT_TRUE(p.end);
  EXPECT_FALSE(p.digests_ok);
  EXPECT_EQ(p.entries.size(), 2u);
}

}  // namespace
