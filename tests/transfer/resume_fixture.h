// Test helpers of the resume tests: the listener's files in its directory
// and the numbers of a send's JSON summary.
#ifndef CORVANE_TESTS_TRANSFER_RESUME_FIXTURE_H
#define CORVANE_TESTS_TRANSFER_RESUME_FIXTURE_H

#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace corvane::test {

// The first entry of dir whose name begins with prefix and ends with
// suffix, or "".
inline std::string entry(const std::string& dir, const std::string& prefix, const std::string& suffix = "") {
  std::string found;
  if (DIR* d = opendir(dir.c_str()); d != nullptr) {
    while (const dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      if (n.rfind(prefix, 0) == 0 && n.size() >= suffix.size() &&
          n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0) {
        found = n;
        break;
      }
    }
    closedir(d);
  }
  return found;
}

inline std::uint64_t size_of(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// The size of the body's temporary in dir (0 while there is none).
inline std::uint64_t part_size(const std::string& dir) {
  const std::string part = entry(dir, ".corvane-", ".part");
  return part.empty() ? 0 : size_of(dir + "/" + part);
}

// A number field of a one-line JSON object; all ones when it is missing.
inline std::uint64_t json_number(const std::string& json, const std::string& key) {
  const std::size_t at = json.find("\"" + key + "\":");
  return at == std::string::npos ? ~std::uint64_t{0} : std::strtoull(json.c_str() + at + key.size() + 3, nullptr, 10);
}

}  // namespace corvane::test

#endif
