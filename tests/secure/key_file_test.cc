// Key texts, public key lines and private key files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "secure/key_file.h"
#include "support/helpers.h"

namespace corvane::secure {
namespace {

using test::read_file;
using test::TempDir;

// The key 00 01 02 ... 1f.
constexpr char kCountingKey[] = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

TEST(KeyText, IsBase64OfTheOriginalAlphabetPadded) {
  std::uint8_t key[kKeyBytes];
  for (std::size_t i = 0; i < kKeyBytes; ++i) key[i] = static_cast<std::uint8_t>(i);
  // 32 bytes make ten groups of three with two bytes over: 40 characters, then three and one '=',
  // 44 in all, and one more for the terminating zero.
  char text[kKeyTextLen + 1];
  key_text(key, text);
  EXPECT_STREQ(text, kCountingKey);
  std::uint8_t back[kKeyBytes];
  ASSERT_TRUE(parse_key_text(text, back));
  EXPECT_EQ(std::memcmp(back, key, kKeyBytes), 0);
}

// The comment is what follows exactly one space after the key, so a second space belongs to it,
// and a space with nothing after it is refused.
TEST(KeyLine, ParsesStrictly) {
  const std::string k = kCountingKey;
  // The row on bits past the key turns the last digit from 8 (111100) into 9 (111101). The two low
  // bits belong to no byte, so a lenient decoder would accept a second spelling of the same key.
  // An A in place of the padding makes 44 digits, which is 33 bytes.
  const struct {
    const char* name;
    std::string line;
    bool ok;
    const char* comment;
  } cases[] = {
      {"bare key", k, true, ""},
      {"with a comment", k + " alice@host", true, "alice@host"},
      {"a comment with spaces", k + " the build box", true, "the build box"},
      {"a space but no comment", k + " ", false, ""},
      {"two spaces", k + "  x", true, " x"},
      {"a tab before the comment", k + "\tx", false, ""},
      {"a control character in the comment", k + " a\rb", false, ""},
      {"a line feed left on", k + "\n", false, ""},
      {"one character short", k.substr(1), false, ""},
      {"no padding", k.substr(0, 43) + "A", false, ""},
      {"a stray character for the padding", k.substr(0, 43) + "*", false, ""},
      {"a stray character inside", k.substr(0, 20) + "*" + k.substr(21), false, ""},
      {"bits past the key", k.substr(0, 42) + "9=", false, ""},
      {"the URL alphabet", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh-=", false, ""},
      {"leading space", " " + k, false, ""},
      {"empty", "", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint8_t key[kKeyBytes] = {};
    // Starts with a text that no row expects, so a refused line must have reset the comment to
    // empty.
    std::string_view comment = "untouched";
    EXPECT_EQ(parse_key_line(c.line, key, &comment), c.ok);
    EXPECT_EQ(std::string(comment), c.ok ? c.comment : "");
  }
}

TEST(PrivateKeyFile, IsOneLineMode0600AndNeverOverwritten) {
  TempDir dir;
  const std::string path = dir.file("key");
  std::uint8_t key[kKeyBytes];
  for (std::size_t i = 0; i < kKeyBytes; ++i) key[i] = static_cast<std::uint8_t>(i);
  ASSERT_EQ(write_private_key_file(path.c_str(), key), KeyFileError::kNone);
  EXPECT_EQ(read_file(path).value_or(""), std::string(kCountingKey) + "\n");
  struct stat st = {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask 07777 keeps the set-id and sticky bits in the comparison and drops the file type.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  std::uint8_t other[kKeyBytes] = {1};
  // The second key differs from the first, so the read below would show an overwrite even where
  // the call reported kExists.
  EXPECT_EQ(write_private_key_file(path.c_str(), other), KeyFileError::kExists);
  std::uint8_t back[kKeyBytes] = {};
  unsigned mode = 0;
  ASSERT_EQ(read_private_key_file(path.c_str(), back, &mode), KeyFileError::kNone);
  EXPECT_EQ(std::memcmp(back, key, kKeyBytes), 0);
}

TEST(PrivateKeyFile, RefusesOpenModesAndOtherContents) {
  TempDir dir;
  const std::string good = std::string(kCountingKey) + "\n";
  // A row has at most one thing wrong: open modes go with good contents, and bad contents with
  // mode 0600.
  const struct {
    const char* name;
    std::string contents;
    mode_t mode;
    KeyFileError want;
  } cases[] = {
      {"owner only", good, 0600, KeyFileError::kNone},
      {"read-only for its owner", good, 0400, KeyFileError::kNone},
      {"group may read", good, 0640, KeyFileError::kOpenMode},
      {"others may read", good, 0604, KeyFileError::kOpenMode},
      {"group may write", good, 0620, KeyFileError::kOpenMode},
      {"others may execute", good, 0601, KeyFileError::kOpenMode},
      {"no line feed", kCountingKey, 0600, KeyFileError::kBadFormat},
      {"a second line", good + "x\n", 0600, KeyFileError::kBadFormat},
      {"a comment", std::string(kCountingKey) + " me\n", 0600, KeyFileError::kBadFormat},
      {"a carriage return", std::string(kCountingKey) + "\r\n", 0600, KeyFileError::kBadFormat},
      {"empty", "", 0600, KeyFileError::kBadFormat},
      {"not base64", std::string(44, '*') + "\n", 0600, KeyFileError::kBadFormat},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("k" + std::to_string(n++));
    test::write_file(path, c.contents);
    // Set after the writing, so that the umask has no say and a 0400 file can still be filled. For
    // the same reason each row gets a file of its own.
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    std::uint8_t key[kKeyBytes];
    unsigned mode = 0;
    EXPECT_EQ(read_private_key_file(path.c_str(), key, &mode), c.want);
    // The mode is reported on refusals as well, whether they are for the mode itself or for the
    // contents.
    EXPECT_EQ(mode, static_cast<unsigned>(c.mode));
  }
  std::uint8_t key[kKeyBytes];
  unsigned mode = 0;
  // A directory can be opened for reading, so it takes a check of the type to tell it from a key
  // file.
  EXPECT_EQ(read_private_key_file(dir.path().c_str(), key, &mode), KeyFileError::kNotRegular);
  EXPECT_EQ(read_private_key_file(dir.file("absent").c_str(), key, &mode), KeyFileError::kSystem);
}

}  // namespace
}  // namespace corvane::secure
