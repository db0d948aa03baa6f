// The tree reader (transfer/tree_stream.h) fed hostile streams in hostile
// chunks. The first byte of the input picks the chunk sizes, the rest is the
// stream. Checked: the reader never reads outside what it was given, never
// takes more than the stream's length, ends in exactly one of kEnd or
// kError, and every entry it reports carries a path valid_tree_path
// accepts; the same stream read whole gives the same entries and end.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "transfer/tree_stream.h"

namespace {

using namespace corvane::transfer;

struct Outcome {
  std::vector<std::string> entries;
  bool end = false;
  bool error = false;
};

Outcome read_all(const unsigned char* data, std::size_t size, std::size_t chunk_seed) {
  TreeReader r;
  tree_reader_init(&r, size);
  Outcome out;
  std::size_t at = 0;
  std::size_t step = 0;
  for (;;) {
    std::size_t chunk = chunk_seed == 0 ? size : 1 + ((chunk_seed * (step + 1) * 2654435761u) % 97);
    ++step;
    if (chunk > size - at) chunk = size - at;
    const unsigned char* p = data + at;
    std::size_t n = chunk;
    at += chunk;
    for (;;) {
      const TreeEvent e = tree_read(&r, &p, &n);
      FUZZ_CHECK(p >= data && p <= data + size && r.at <= r.total);
      if (e == TreeEvent::kMore) break;
      if (e == TreeEvent::kEntry) {
        FUZZ_CHECK(valid_tree_path(r.path, r.entry.path_len));
        out.entries.push_back(std::string(r.path, r.entry.path_len) + "\x01" + std::to_string(r.entry.type));
      }
      if (e == TreeEvent::kData) FUZZ_CHECK(r.data >= data && r.data + r.data_len <= data + size);
      if (e == TreeEvent::kEnd || e == TreeEvent::kError) {
        out.end = e == TreeEvent::kEnd;
        out.error = e == TreeEvent::kError;
        FUZZ_CHECK(!out.end || r.at == size);
        return out;
      }
    }
    if (chunk == 0) {
      // Nothing more to give: the reader must end the stream one way or the other.
      const unsigned char* q = data + size;
      std::size_t zero = 0;
      const TreeEvent e = tree_read(&r, &q, &zero);
      FUZZ_CHECK(e == TreeEvent::kEnd || e == TreeEvent::kError);
      out.end = e == TreeEvent::kEnd;
      out.error = e == TreeEvent::kError;
      return out;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t seed = data[0];
  const Outcome chunked = read_all(data + 1, size - 1, seed);
  const Outcome whole = read_all(data + 1, size - 1, 0);
  FUZZ_CHECK(chunked.end == whole.end && chunked.error == whole.error);
  FUZZ_CHECK(chunked.entries == whole.entries);
  return 0;
}
