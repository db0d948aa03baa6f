// Tokens between pairs of one delimiter byte.
#include <corvane/tokens.h>

#include <cstdint>

char* get_first_delimited_token_in_string(const char* text, int delimiter, char* buffer, int size) {
  const char d = static_cast<char>(delimiter);
  const bool has_buffer = size >= 1;
  if (has_buffer) buffer[0] = '\0';

  const char* p = text;
  while (*p != '\0' && *p != d) ++p;
  if (*p == '\0') return nullptr;
  ++p;

  int stored = 0;
  for (; *p != '\0' && *p != d; ++p) {
    if (!has_buffer) continue;
    if (stored == size - 1) break;  // full while the token goes on
    buffer[stored++] = *p;
  }
  if (has_buffer) buffer[stored] = '\0';
  if (*p != d) return nullptr;
  return const_cast<char*>(p + 1);
}

char* get_delimited_token_in_string(const char* text, std::int16_t index, int delimiter, char* buffer,
                                    int size) {
  for (int i = 0; i < index && text != nullptr; ++i) {
    text = get_first_delimited_token_in_string(text, delimiter, nullptr, 0);
  }
  if (text == nullptr) return nullptr;
  return get_first_delimited_token_in_string(text, delimiter, buffer, size);
}

std::int16_t count_delimited_tokens_in_string(const char* text, int delimiter) {
  const char d = static_cast<char>(delimiter);
  std::uint64_t found = 0;
  for (const char* p = text; *p != '\0'; ++p) found += *p == d ? 1 : 0;
  // A plain 16-bit counter would wrap on very long texts and report a
  // small, wrong count; a count past the result's range is given as its
  // largest value instead.
  const std::uint64_t pairs = found / 2;
  return pairs > INT16_MAX ? INT16_MAX : static_cast<std::int16_t>(pairs);
}
