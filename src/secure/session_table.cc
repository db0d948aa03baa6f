// Open addressing with linear probing over a power-of-two table, kept at
// most half full; removal shifts the following entries back, so no
// tombstones build up.
#include <cstdlib>

#include "secure/session_internal.h"

namespace corvane::secure {
namespace {

constexpr std::size_t kInitialSlots = 16;

secure__session_t** g_slots = nullptr;
std::size_t g_capacity = 0;  // a power of two, or 0
std::size_t g_used = 0;

std::size_t home(std::uint32_t index, std::size_t capacity) { return index & (capacity - 1); }

void place(secure__session_t** slots, std::size_t capacity, secure__session_t* s) {
  std::size_t i = home(s->recv_index, capacity);
  while (slots[i] != nullptr) i = (i + 1) & (capacity - 1);
  slots[i] = s;
}

bool grow() {
  const std::size_t capacity = g_capacity == 0 ? kInitialSlots : g_capacity * 2;
  auto** slots = static_cast<secure__session_t**>(std::calloc(capacity, sizeof(secure__session_t*)));
  if (slots == nullptr) return false;
  for (std::size_t i = 0; i < g_capacity; ++i) {
    if (g_slots[i] != nullptr) place(slots, capacity, g_slots[i]);
  }
  std::free(g_slots);
  g_slots = slots;
  g_capacity = capacity;
  return true;
}

}  // namespace

bool table_insert(secure__session_t* s) {
  if ((g_used + 1) * 2 > g_capacity && !grow()) return false;
  place(g_slots, g_capacity, s);
  ++g_used;
  return true;
}

void table_remove(secure__session_t* s) {
  if (g_capacity == 0) return;
  const std::size_t mask = g_capacity - 1;
  std::size_t i = home(s->recv_index, g_capacity);
  while (g_slots[i] != nullptr && g_slots[i] != s) i = (i + 1) & mask;
  if (g_slots[i] == nullptr) return;
  g_slots[i] = nullptr;
  --g_used;
  // Entries after the hole that would no longer be reached from their home
  // slot move into it.
  for (std::size_t j = (i + 1) & mask; g_slots[j] != nullptr; j = (j + 1) & mask) {
    const std::size_t h = home(g_slots[j]->recv_index, g_capacity);
    const bool reachable = i <= j ? (i < h && h <= j) : (i < h || h <= j);
    if (reachable) continue;
    g_slots[i] = g_slots[j];
    g_slots[j] = nullptr;
    i = j;
  }
}

secure__session_t* table_find(std::uint32_t index, bool (*visit)(secure__session_t*, void*), void* arg) {
  if (g_capacity == 0) return nullptr;
  for (std::size_t i = home(index, g_capacity); g_slots[i] != nullptr; i = (i + 1) & (g_capacity - 1)) {
    secure__session_t* s = g_slots[i];
    if (s->recv_index == index && visit(s, arg)) return s;
  }
  return nullptr;
}

std::size_t table_count(std::uint32_t index) {
  std::size_t n = 0;
  if (g_capacity == 0) return 0;
  for (std::size_t i = home(index, g_capacity); g_slots[i] != nullptr; i = (i + 1) & (g_capacity - 1)) {
    if (g_slots[i]->recv_index == index) ++n;
  }
  return n;
}

}  // namespace corvane::secure
