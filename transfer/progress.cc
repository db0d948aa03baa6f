/*
 * Keeps one process-wide progress record and a periodic task that hands it to the current printer;
 * begin resets and arms, end disarms.
 */
#include "transfer/progress.h"

#include <corvane/corvane.h>

#include "transfer/util.h"

namespace corvane::transfer {
namespace {

Progress g_progress;
std::atomic<ProgressPrinter> g_printer{nullptr};
std::atomic<bool> g_task{false};

void progress_task() {
  const ProgressPrinter p = g_printer.load();
  if (p == nullptr || !g_progress.running.load()) return;
  p(g_progress, now_ns());
}

}  // namespace

Progress& progress() { return g_progress; }

void progress_begin(ProgressPrinter printer, std::uint64_t total) {
  // Cleared first and set last, so a tick landing during the reset returns without printing
  // half-reset counters.
  g_progress.running.store(false);
  g_progress.done.store(0);
  g_progress.extra.store(0);
  g_progress.active.store(0);
  g_progress.total.store(total);
  g_progress.start_ns.store(now_ns());
  g_printer.store(printer);
  g_progress.running.store(true);
  // A second begin without an end swaps the printer but does not register the task again.
  if (printer != nullptr && !g_task.exchange(true)) rpc__periodically(progress_task, "progress", 1);
}

void progress_end() {
  g_progress.running.store(false);
  if (g_task.exchange(false)) rpc__stop_periodic(progress_task);
}

}  // namespace corvane::transfer
