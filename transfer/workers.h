// A listener run as several worker processes on one port: each serves the
// activities whose datagrams the system hands its socket, with a table of
// its own, and holds its share of the bounds the whole listener documents,
// so that together they hold no more than one listener would.
#ifndef CORVANE_TRANSFER_WORKERS_H
#define CORVANE_TRANSFER_WORKERS_H

#include <cstdint>

#include "transfer/listener.h"
#include "transfer/secure_session.h"

namespace corvane::transfer {

// The most worker processes a listener runs: each keeps at least one of a
// source's kHandshakeRate initiations a second, so the shares still add up
// to the whole.
constexpr std::uint32_t kMostWorkers = 16;

// Worker `index`'s part of `whole` split `count` ways: whole / count, the
// first whole % count parts one more, so that the parts add up to whole;
// every part at least 1 when whole >= count.
std::uint64_t share_of(std::uint64_t whole, std::uint32_t count, std::uint32_t index);

// Worker `index` of `count`'s configuration: the whole listener's with the
// activities at once, the bytes buffered over them and the handshake rates
// split by share_of; the bytes buffered per activity at most the worker's
// buffer; everything else as given. The per-address share and the reply
// budget are the worker's own rules of its own table: an address's half of
// each worker's places is half of the whole, and the budget is per activity.
// count must be 1..kMostWorkers and at most whole.max_transfers.
ListenConfig worker_config(const ListenConfig& whole, std::uint32_t count, std::uint32_t index);

// The authorized list copied into memory that the processes forked after
// share, so that a time stamp one worker accepted is old to every other: a
// recorded initiation played again from another port (which the system may
// hand another worker) opens nothing there either. Null (errno) when no
// such memory could be had; release it with unshare_authorized_keys.
AuthorizedKey* share_authorized_keys(const AuthorizedKey* keys, std::uint32_t count);
void unshare_authorized_keys(AuthorizedKey* shared, std::uint32_t count);

}  // namespace corvane::transfer

#endif
