/*
 * Keeps the counters a periodic report reads: one record for the whole process and a table of
 * slots, one for each tracked transfer. progress_begin resets both and registers progress_task,
 * which hands the record to the printer. A transfer then runs through transfer_open, transfer_add
 * or transfer_dup, and transfer_close. transfer_totals sums the open slots on demand.
 */
#include "transfer/progress.h"

#include <corvane/corvane.h>

#include <cstring>

#include "transfer/sink.h"
#include "transfer/util.h"

namespace corvane::transfer {
namespace {

Progress g_progress;
std::atomic<ProgressPrinter> g_printer{nullptr};
// True while progress_task is registered, so a second begin does not register it twice and an end
// without a begin stops nothing.
std::atomic<bool> g_task{false};

// A slot is written by the main line only while closed; the printer, which
// interrupts the main line, reads only open slots.
struct TransferSlot {
  std::atomic<bool> open{false};
  std::atomic<std::uint64_t> done{0};
  std::atomic<std::uint64_t> total{0};
  std::atomic<std::uint64_t> dups{0};
  std::atomic<std::uint64_t> order{0};  // when it began, as a count of transfers begun
  char name[kProgressNameSize];
};
TransferSlot g_slots[kTrackedTransfers];
std::atomic<std::uint32_t> g_slots_used{0};  // slots below this may be open
std::atomic<std::uint64_t> g_opened{0};

void progress_task() {
  const ProgressPrinter p = g_printer.load();
  if (p == nullptr || !g_progress.running.load()) return;
  p(g_progress, now_ns());
}

// The first bytes of a valid name, cut before a character that would not
// fit whole.
void copy_name(const char* name, char* out) {
  out[0] = '\0';
  const std::size_t len = std::strlen(name);
  if (len == 0 || !valid_body_name(name, len)) return;
  std::size_t n = len < kProgressNameSize - 1 ? len : kProgressNameSize - 1;
  // Steps back while the first byte left out is a continuation byte. With a three-byte character
  // at 62 to 64, n goes from 63 to 62 and the whole character is dropped.
  if (n < len) {
    while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
  }
  std::memcpy(out, name, n);
  out[n] = '\0';
}

}  // namespace

Progress& progress() { return g_progress; }

void progress_begin(ProgressPrinter printer, std::uint64_t total) {
  // Cleared first and set last, so an alarm in between finds nothing running and prints no
  // half-reset record.
  g_progress.running.store(false);
  g_progress.done.store(0);
  g_progress.extra.store(0);
  g_progress.active.store(0);
  g_progress.total.store(total);
  g_progress.start_ns.store(now_ns());
  const std::uint32_t used = g_slots_used.exchange(0);
  for (std::uint32_t i = 0; i < used; ++i) g_slots[i].open.store(false);
  g_printer.store(printer);
  g_progress.running.store(true);
  if (printer != nullptr && !g_task.exchange(true)) rpc__periodically(progress_task, "progress", 1);
}

void progress_end() {
  g_progress.running.store(false);
  if (g_task.exchange(false)) rpc__stop_periodic(progress_task);
}

void transfer_open(std::uint32_t slot, const char* name, std::uint64_t total) {
  if (slot >= kTrackedTransfers) return;
  TransferSlot& s = g_slots[slot];
  s.open.store(false);
  copy_name(name, s.name);
  s.done.store(0);
  s.total.store(total);
  s.dups.store(0);
  s.order.store(g_opened.fetch_add(1));
  // The bound only grows until the next begin: opening slot 5 first makes it 6, and the closed
  // slots below are skipped by the reader.
  if (g_slots_used.load() <= slot) g_slots_used.store(slot + 1);
  s.open.store(true);
}

void transfer_add(std::uint32_t slot, std::uint64_t bytes) {
  // Counted even for a slot past the table, so the overall figure stays complete.
  g_progress.done.fetch_add(bytes);
  if (slot < kTrackedTransfers) g_slots[slot].done.fetch_add(bytes);
}

void transfer_dup(std::uint32_t slot) {
  if (slot < kTrackedTransfers) g_slots[slot].dups.fetch_add(1);
}

void transfer_close(std::uint32_t slot) {
  if (slot < kTrackedTransfers) g_slots[slot].open.store(false);
}

void transfer_totals(TransferTotals* out) {
  *out = TransferTotals{};
  const TransferSlot* first = nullptr;
  const std::uint32_t used = g_slots_used.load();
  for (std::uint32_t i = 0; i < used && i < kTrackedTransfers; ++i) {
    const TransferSlot& s = g_slots[i];
    if (!s.open.load()) continue;
    ++out->active;
    out->done += s.done.load();
    out->total += s.total.load();
    out->dups += s.dups.load();
    // Slots are reused, so the index says nothing of age; the lowest order began first.
    if (first == nullptr || s.order.load() < first->order.load()) first = &s;
  }
  if (first != nullptr) std::memcpy(out->name, first->name, sizeof out->name);
  out->name[sizeof out->name - 1] = '\0';
}

}  // namespace corvane::transfer
