// The listener's stored prefixes: keyed by name, length and sender, kept
// whole with their trailer, taken only by their own key, and bounded in
// count, bytes and age.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "raw_peer.h"
#include "transfer/body_digest.h"
#include "transfer/resume_store.h"

namespace {

using corvane::test::read_file;
using corvane::test::TempDir;
using corvane::test::write_file;
using namespace corvane::transfer;

const std::time_t kNow = 1'800'000'000;

struct Dir {
  TempDir tmp;
  int fd = open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ~Dir() { close(fd); }
};

ResumeKey key_of(const std::string& name, std::uint64_t length = 1000, const unsigned char* sender = nullptr) {
  return resume_key(name.data(), name.size(), length, sender);
}

std::string name_of(const ResumeKey& k) {
  char n[kResumeNameSize];
  resume_file_name(k, n);
  return n;
}

// A temporary of `bytes` bytes kept as k's candidate of its first `prefix`
// bytes, its time set `age` seconds before kNow.
int keep(const Dir& d, const ResumeKey& k, std::uint64_t prefix, std::int64_t age, const ResumeLimits& lim = kResumeLimits,
         const std::string& bytes = std::string(4096, 'p')) {
  write_file(d.tmp.file("t.part"), bytes);
  const int fd = openat(d.fd, "t.part", O_RDWR);
  ResumePrefix p{prefix, {}};
  std::memset(p.digest, 0x5a, sizeof p.digest);
  const int e = resume_keep(d.fd, fd, "t.part", k, p, lim, kNow - age);
  close(fd);
  if (e == 0) {
    const timespec t[2] = {{kNow - age, 0}, {kNow - age, 0}};
    utimensat(d.fd, name_of(k).c_str(), t, 0);
  }
  return e;
}

TEST(ResumeStore, KeyTellsNameLengthAndSenderApart) {
  unsigned char one[32] = {1};
  unsigned char two[32] = {2};
  const std::vector<ResumeKey> keys = {key_of("a.bin"), key_of("b.bin"), key_of("a.bin", 1001),
                                       key_of("a.bin", 1000, one), key_of("a.bin", 1000, two)};
  for (std::size_t i = 0; i < keys.size(); ++i) {
    for (std::size_t j = i + 1; j < keys.size(); ++j) {
      EXPECT_NE(std::memcmp(keys[i].id, keys[j].id, kResumeKeySize), 0) << i << " " << j;
    }
  }
  EXPECT_EQ(std::memcmp(key_of("a.bin").id, key_of("a.bin").id, kResumeKeySize), 0);
  EXPECT_EQ(name_of(keys[0]).rfind(kResumePrefix, 0), 0u);
  EXPECT_EQ(name_of(keys[0]).size(), kResumeNameSize - 1);
}

// A kept candidate is its prefix and the trailer; taking it renames it to
// the temporary, cut to the prefix.
TEST(ResumeStore, KeptCandidateIsTakenByItsKeyOnly) {
  Dir d;
  const std::string body = corvane::test::random_bytes(4096, 3);
  const ResumeKey k = key_of("a.bin");
  ASSERT_EQ(keep(d, k, 3000, 0, kResumeLimits, body), 0);
  EXPECT_EQ(d.tmp.listing(), name_of(k) + " ");
  struct stat st;
  ASSERT_EQ(fstatat(d.fd, name_of(k).c_str(), &st, 0), 0);
  EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), 3000 + kResumeTrailerSize);

  ResumePrefix p{};
  int fd = -1;
  unsigned char other[32] = {7};
  EXPECT_EQ(resume_take(d.fd, key_of("a.bin", 1000, other), kResumeLimits, kNow, "new.part", &p, &fd), ENOENT);
  EXPECT_EQ(resume_take(d.fd, key_of("a.bin", 999), kResumeLimits, kNow, "new.part", &p, &fd), ENOENT);
  EXPECT_EQ(d.tmp.listing(), name_of(k) + " ");
  ASSERT_EQ(resume_take(d.fd, k, kResumeLimits, kNow, "new.part", &p, &fd), 0);
  close(fd);
  EXPECT_EQ(p.length, 3000u);
  EXPECT_EQ(p.digest[0], 0x5a);
  EXPECT_EQ(d.tmp.listing(), "new.part ");
  EXPECT_EQ(read_file(d.tmp.file("new.part")), body.substr(0, 3000));
}

// A candidate that is not one is removed when looked for.
TEST(ResumeStore, DamagedCandidatesAreDropped) {
  const ResumeKey k = key_of("a.bin");
  const struct {
    const char* what;
    std::string bytes;  // the candidate's file
  } cases[] = {
      {"shorter than a trailer", std::string(10, 'x')},
      {"no trailer at its end", std::string(4096, 'x')},
      {"a trailer of another length", [&] {
         unsigned char t[kResumeTrailerSize];
         ResumePrefix p{100, {}};
         encode_resume_trailer(k, p, t);
         return std::string(200, 'x') + std::string(reinterpret_cast<char*>(t), sizeof t);
       }()},
      {"another key's trailer under its name", [&] {
         unsigned char t[kResumeTrailerSize];
         ResumePrefix p{200, {}};
         encode_resume_trailer(key_of("b.bin"), p, t);
         return std::string(200, 'x') + std::string(reinterpret_cast<char*>(t), sizeof t);
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Dir d;
    write_file(d.tmp.file(name_of(k)), c.bytes);
    ResumePrefix p{};
    int fd = -1;
    EXPECT_EQ(resume_take(d.fd, k, kResumeLimits, std::time(nullptr), "new.part", &p, &fd), ENOENT);
    EXPECT_EQ(d.tmp.listing(), "");
  }
}

// The bounds, as a table: candidates of the given ages (seconds before
// now) and sizes, then one more kept (or a sweep at start-up): which stay.
TEST(ResumeStore, BoundsDropTheOldestFirst) {
  // The count bound alone: the bytes bound lies far above.
  const ResumeLimits small{3, 100 * (1000 + kResumeTrailerSize), 3600};
  const struct {
    const char* what;
    std::vector<std::int64_t> ages;  // of candidates 0, 1, ... (1000-byte prefixes)
    bool keep_one_more;              // candidate "new", age 0; else a sweep
    std::string left;                // candidates left, by number, "n" the new one
  } cases[] = {
      {"within every bound", {30, 20}, true, "0 1 n"},
      {"over the count: the oldest goes", {10, 30, 20}, true, "0 2 n"},
      {"over the count by two after a sweep", {10, 30, 20, 40, 50}, false, "0 1 2"},
      {"too old at start-up", {4000, 10}, false, "1"},
      {"too old when another is kept", {4000, 10}, true, "1 n"},
      {"from the future beyond the age", {-7200, 10}, false, "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Dir d;
    std::vector<std::string> names;
    for (std::size_t i = 0; i < c.ages.size(); ++i) {
      const ResumeKey k = key_of(std::to_string(i));
      names.push_back(name_of(k));
      ASSERT_EQ(keep(d, k, 1000, c.ages[i], kResumeLimits), 0);
    }
    if (c.keep_one_more) {
      ASSERT_EQ(keep(d, key_of("new"), 1000, 0, small), 0);
    } else {
      resume_sweep(d.fd, small, kNow, 0);
    }
    std::string left;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (access(d.tmp.file(names[i]).c_str(), F_OK) == 0) left += (left.empty() ? "" : " ") + std::to_string(i);
    }
    if (access(d.tmp.file(name_of(key_of("new"))).c_str(), F_OK) == 0) left += left.empty() ? "n" : " n";
    EXPECT_EQ(left, c.left);
  }
}

TEST(ResumeStore, BytesBoundCountsTheNewOne) {
  Dir d;
  const ResumeLimits lim{8, 2 * (1000 + kResumeTrailerSize), 3600};
  ASSERT_EQ(keep(d, key_of("0"), 1000, 20, lim), 0);
  ASSERT_EQ(keep(d, key_of("1"), 1000, 10, lim), 0);
  ASSERT_EQ(keep(d, key_of("2"), 1000, 0, lim), 0);
  EXPECT_NE(access(d.tmp.file(name_of(key_of("0"))).c_str(), F_OK), 0);
  EXPECT_EQ(access(d.tmp.file(name_of(key_of("1"))).c_str(), F_OK), 0);
  // One that alone passes the bound is not kept at all.
  EXPECT_EQ(keep(d, key_of("3"), 3000, 0, lim), EFBIG);
  EXPECT_EQ(access(d.tmp.file("t.part").c_str(), F_OK), 0);
}

TEST(ResumeStore, OtherFilesAreNeverSwept) {
  Dir d;
  write_file(d.tmp.file("keep.bin"), "k");
  write_file(d.tmp.file(".corvane-resume-short"), "");
  ASSERT_EQ(keep(d, key_of("0"), 1000, 9999999), 0);
  resume_sweep(d.fd, kResumeLimits, kNow, 0);
  EXPECT_EQ(d.tmp.listing(), ".corvane-resume-short keep.bin ");
}

TEST(ResumeStore, PrefixDigestReadsTheFile) {
  Dir d;
  const std::string body = corvane::test::random_bytes(300000, 9);
  write_file(d.tmp.file("b"), body);
  const int fd = openat(d.fd, "b", O_RDONLY);
  for (const std::uint64_t n : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{131072}, std::uint64_t{299999}}) {
    SCOPED_TRACE(n);
    BodyDigest got;
    BodyDigest want;
    body_digest_init(&got);
    body_digest_init(&want);
    ASSERT_EQ(resume_digest_prefix(fd, n, &got), 0);
    body_digest_update(&want, body.data(), n);
    body_digest_final(&got);
    body_digest_final(&want);
    EXPECT_EQ(std::memcmp(got.digest, want.digest, kBodyDigestSize), 0);
  }
  BodyDigest past;
  body_digest_init(&past);
  EXPECT_EQ(resume_digest_prefix(fd, body.size() + 1, &past), EIO);
  close(fd);
}

}  // namespace
