#include "transfer/workers.h"

#include <sodium.h>
#include <sys/mman.h>

#include <cstring>

#include "transfer/protocol.h"

namespace corvane::transfer {

std::uint64_t share_of(std::uint64_t whole, std::uint32_t count, std::uint32_t index) {
  if (count <= 1) return whole;
  return whole / count + (index < whole % count ? 1 : 0);
}

ListenConfig worker_config(const ListenConfig& whole, std::uint32_t count, std::uint32_t index) {
  ListenConfig c = whole;
  if (count <= 1) return c;
  const std::uint64_t slots = whole.max_transfers == 0 ? 1 : whole.max_transfers;
  const std::uint64_t buffer = whole.max_buffer_bytes == 0 ? kDefaultBufferBytes : whole.max_buffer_bytes;
  const std::uint64_t call = whole.max_call_bytes == 0 ? kDefaultCallBytes : whole.max_call_bytes;
  c.max_transfers = static_cast<std::uint32_t>(share_of(slots, count, index));
  c.max_buffer_bytes = share_of(buffer, count, index);
  c.max_call_bytes = call < c.max_buffer_bytes ? call : c.max_buffer_bytes;
  auto rate = [&](std::uint32_t given, std::uint32_t constant) {
    return static_cast<std::uint32_t>(share_of(given != 0 ? given : constant, count, index));
  };
  const HandshakeRates& w = whole.handshake_rates;
  c.handshake_rates = {rate(w.burst, kHandshakeBurst), rate(w.rate, kHandshakeRate),
                       rate(w.global_burst, kHandshakeGlobalBurst), rate(w.global_rate, kHandshakeGlobalRate)};
  return c;
}

AuthorizedKey* share_authorized_keys(const AuthorizedKey* keys, std::uint32_t count) {
  const std::size_t size = sizeof(AuthorizedKey) * (count == 0 ? 1 : count);
  void* m = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) return nullptr;
  auto* shared = static_cast<AuthorizedKey*>(m);
  if (count != 0) std::memcpy(shared, keys, sizeof(AuthorizedKey) * count);
  return shared;
}

void unshare_authorized_keys(AuthorizedKey* shared, std::uint32_t count) {
  if (shared == nullptr) return;
  const std::size_t size = sizeof(AuthorizedKey) * (count == 0 ? 1 : count);
  sodium_memzero(shared, size);
  munmap(shared, size);
}

}  // namespace corvane::transfer
