// Test helpers: the exact text a process writes when a fault ends it, as an
// anchored death-test pattern.
#ifndef CORVANE_TESTS_PFM_EXIT_TEXT_H
#define CORVANE_TESTS_PFM_EXIT_TEXT_H

#include <corvane/error.h>

#include <cstring>
#include <string>

namespace corvane::test {

// text as a pattern that matches only itself.
inline std::string regex_quote(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (std::strchr(".[]{}()\\*+?^$|", c) != nullptr) out += '\\';
    out += c;
  }
  return out;
}

// The message of a fault that no handler takes, from the status text
// lookup itself.
inline std::string exit_message(status_t st) {
  char text[100];
  error__c_text(&st, text, sizeof text);
  return "*** Exiting: exception caught by PFM system cleanup handler\n*** " + std::string(text) + "\n";
}

// Matches exactly the whole of text.
inline std::string whole(const std::string& text) { return "^" + regex_quote(text) + "$"; }

}  // namespace corvane::test

#endif
