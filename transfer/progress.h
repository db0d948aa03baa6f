// Progress of the work under way, for a caller's periodic report. The engine
// only updates the counters; the caller's printer, run from the interval
// alarm once a second, reads them. Lock-free atomics only.
#ifndef CORVANE_TRANSFER_PROGRESS_H
#define CORVANE_TRANSFER_PROGRESS_H

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace corvane::transfer {

struct Progress {
  std::atomic<std::uint64_t> done{0};   // body bytes known arrived (sender), or taken in since the start (listener)
  std::atomic<std::uint64_t> total{0};  // body bytes announced (sender)
  std::atomic<std::uint32_t> extra{0};  // resends (sender)
  std::atomic<std::int64_t> rtt_ns{0};     // smoothed round trip, 0 before the first (sender)
  std::atomic<std::uint32_t> window{0};    // fragments it may have in flight (sender)
  std::atomic<std::uint32_t> active{0};  // transfers under way (listener)
  std::atomic<std::int64_t> start_ns{0};
  std::atomic<bool> running{false};
};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free && std::atomic<std::int64_t>::is_always_lock_free,
              "progress is read from a signal handler");

// A printer, run from the interval alarm: async-signal-safe work only.
using ProgressPrinter = void (*)(const Progress& p, std::int64_t now_ns);

// The process's one progress record.
Progress& progress();

// Starts the once-a-second report through printer (null: none), with no
// transfer under way.
void progress_begin(ProgressPrinter printer, std::uint64_t total);
// Stops it; safe to repeat and from a fault landing.
void progress_end();

// ---- the listener's transfers under way, each in a slot of its own (the
// listener's index of its activity); slots at or past kTrackedTransfers are
// not shown.

constexpr std::uint32_t kTrackedTransfers = 8192;
// Room for a name shown, with its terminator; longer names are cut at a
// character.
constexpr std::size_t kProgressNameSize = 64;

// A transfer begins: its announced name (shown only when it is printable
// UTF-8; "" otherwise) and length.
void transfer_open(std::uint32_t slot, const char* name, std::uint64_t total);
// Body bytes of it arrived; a duplicate fragment of it.
void transfer_add(std::uint32_t slot, std::uint64_t bytes);
void transfer_dup(std::uint32_t slot);
// It is over (stored, failed or abandoned); safe to repeat.
void transfer_close(std::uint32_t slot);

// What the transfers under way add up to, and the name of the one that began
// first; async-signal-safe.
struct TransferTotals {
  std::uint32_t active;
  std::uint64_t done;   // their bytes arrived
  std::uint64_t total;  // their bytes announced
  std::uint64_t dups;   // their duplicate fragments
  char name[kProgressNameSize];
};
void transfer_totals(TransferTotals* out);

}  // namespace corvane::transfer

#endif
