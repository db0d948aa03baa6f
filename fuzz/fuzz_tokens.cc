// Delimited tokens on any text, delimiter, index and buffer size.
//
// What must hold, against the delimiter positions found here: the count is
// half the delimiters; walking the text with the continuation pointers
// yields every complete token in order; reading by index gives the token
// of that index, or null with the buffer untouched when fewer tokens come
// before it, or null with the stored part of a token that is unclosed or
// longer than the buffer allows. The buffer is always terminated within its
// size, and nothing is read past the text's terminator.
#include <corvane/tokens.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_util.h"

namespace {

using corvane::fuzz::Block;
using corvane::fuzz::Input;

struct Scan {
  std::vector<std::size_t> delims;  // offsets of the delimiter bytes
};

Scan scan(const char* t, unsigned char d) {
  Scan s;
  if (d == 0) return s;  // the terminator is never a delimiter
  for (std::size_t i = 0; t[i] != '\0'; ++i) {
    if (static_cast<unsigned char>(t[i]) == d) s.delims.push_back(i);
  }
  return s;
}

// Checks one read of the token whose opening delimiter is delims[2k] (when
// there is one) into a buffer of `size` bytes.
void check_read(const char* t, const Scan& s, std::size_t k, int size, const char* result, const Block& buf) {
  const std::size_t len = std::strlen(t);
  const std::size_t n = s.delims.size();
  const std::size_t room = size >= 1 ? static_cast<std::size_t>(size) - 1 : 0;
  if (n <= 2 * k) {  // no opening delimiter
    FUZZ_CHECK(result == nullptr);
    if (size >= 1) FUZZ_CHECK(buf.data()[0] == 0);
    return;
  }
  const std::size_t open = s.delims[2 * k];
  const bool closed = n > 2 * k + 1;
  const std::size_t end = closed ? s.delims[2 * k + 1] : len;
  const std::size_t token = end - open - 1;
  const bool fits = size < 1 || token <= room;
  if (closed && fits) {
    FUZZ_CHECK(result == t + end + 1);
  } else {
    FUZZ_CHECK(result == nullptr);
  }
  if (size >= 1) {
    const std::size_t stored = token < room ? token : room;
    FUZZ_CHECK(std::memcmp(buf.data(), t + open + 1, stored) == 0);
    FUZZ_CHECK(buf.data()[stored] == 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  const std::uint8_t d = in.byte();
  const std::uint8_t how = in.byte();
  // The delimiter is used as one byte, whatever else the int holds.
  const int delimiter = (how & 1) ? static_cast<signed char>(d) : (how & 2) ? d + 256 : d;
  const int bufsize = static_cast<int>(in.byte()) - ((how & 4) ? 8 : 0);
  const auto index = static_cast<std::int16_t>(in.u16() % 64 - ((how & 8) ? 32 : 0));
  std::vector<char> raw = in.rest();
  raw.push_back('\0');
  const std::size_t len = std::strlen(raw.data());

  Block text(raw.data(), len + 1, len + 1);
  const char* t = reinterpret_cast<const char*>(text.data());
  const Scan s = scan(t, d);

  FUZZ_CHECK(count_delimited_tokens_in_string(t, delimiter) == static_cast<std::int16_t>(s.delims.size() / 2));

  // A buffer of exactly the size given; none for a size of 0 or less.
  const std::size_t cap = bufsize >= 1 ? static_cast<std::size_t>(bufsize) : 0;
  Block buf(cap);
  std::memset(buf.data(), 0x7E, buf.size());
  char* b = bufsize >= 1 ? reinterpret_cast<char*>(buf.data()) : nullptr;
  if (b == nullptr) buf.poison_from(0);

  // By index.
  const std::size_t k = index < 0 ? 0 : static_cast<std::size_t>(index);
  const char* r = get_delimited_token_in_string(t, index, delimiter, b, bufsize);
  if (s.delims.size() < 2 * k) {
    FUZZ_CHECK(r == nullptr);
    for (std::size_t i = 0; i < cap; ++i) FUZZ_CHECK(buf.data()[i] == 0x7E);
  } else {
    check_read(t, s, k, bufsize, r, buf);
  }

  // Walking with the continuation pointers, with a buffer large enough.
  Block whole(len + 1);
  const char* at = t;
  for (std::size_t i = 0;; ++i) {
    const char* next = get_first_delimited_token_in_string(at, delimiter, reinterpret_cast<char*>(whole.data()),
                                                           static_cast<int>(len + 1));
    check_read(t, s, i, static_cast<int>(len + 1), next, whole);
    if (next == nullptr) break;
    at = next;
  }
  FUZZ_CHECK(get_delimited_token_in_string(nullptr, index, delimiter, b, bufsize) == nullptr);
  return 0;
}
