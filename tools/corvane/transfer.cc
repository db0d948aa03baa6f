// The transfer protocol's machinery: body codecs, options, sockets, the
// integrity encryption type, the progress task, the sender and the listener.
//
// Both ends do their work inside a cleanup handler. Everything from there
// down (the Job records, the helpers) holds only trivially destructible
// values: the callers own the objects with destructors and pass raw
// descriptors and records in. Output from inside goes out with write(2), so
// an unwind never leaves a stdio stream half-written.
#include "transfer.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "commands.h"
#include "common/bytes.h"
#include "rpc_util/wire.h"

namespace corvane::tool::transfer {
namespace {

namespace wire = corvane::rpc::wire;

// ------------------------------------------------------------------ small helpers

bool foreign_order(std::uint8_t drep0) { return (drep0 & 0xF0) != (rpc__local_drep.int_char_rep & 0xF0); }

// The swap flag comes from foreign_order on the packet's data representation byte. Bodies travel
// in the writer's own byte order, so the encoders never swap and the conversion is made here, by
// the reader, only when the two ends differ.
std::uint16_t read16(const unsigned char* p, bool swap) {
  const std::uint16_t v = bytes::load16(p);
  return swap ? bytes::swap16(v) : v;
}
std::uint32_t read32(const unsigned char* p, bool swap) {
  const std::uint32_t v = bytes::load32(p);
  return swap ? bytes::swap32(v) : v;
}
std::uint64_t read64(const unsigned char* p, bool swap) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return swap ? __builtin_bswap64(v) : v;
}
// Stores in this machine's byte order, which is what read64 expects to undo. Going through memcpy
// lets p have any alignment; body fields are not promised to sit on an 8-byte boundary.
void write64(unsigned char* p, std::uint64_t v) { std::memcpy(p, &v, sizeof v); }

// Bit i lives in byte i / 8, counted from the least significant bit: i = 13 is byte 1, bit 5.
// Because the masks are addressed byte by byte they mean the same on both ends, and the fack codec
// copies them without swapping. No range check is made, so callers keep i inside the array.
bool bit(const unsigned char* m, std::uint32_t i) { return ((m[i >> 3] >> (i & 7)) & 1) != 0; }
void set_bit(unsigned char* m, std::uint32_t i) { m[i >> 3] = static_cast<unsigned char>(m[i >> 3] | (1u << (i & 7))); }

// The monotonic clock does not jump when the time of day is set, so differences serve for
// time-outs and round-trip times. clock_gettime may also be called from a signal handler, which
// progress_task relies on.
std::int64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// False with errno set when not everything could be written.
bool write_all(int fd, const void* data, std::size_t n) {
  const char* p = static_cast<const char*>(data);
  // write may take only part of the data, so the loop goes on from where it stopped. A call
  // interrupted by a signal, which the interval alarm can cause, is repeated instead of being
  // reported as a failure.
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// printf to a descriptor in one write; false when the write failed.
__attribute__((format(printf, 2, 3))) bool say(int fd, const char* fmt, ...) {
  char buf[600];
  va_list ap;
  va_start(ap, fmt);
  const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n <= 0) return true;
  // vsnprintf returns the length the text would have had. A longer text is cut to the 599
  // characters that fit before the terminator, so that nothing beyond buf is written out.
  return write_all(fd, buf, static_cast<std::size_t>(n) < sizeof buf ? static_cast<std::size_t>(n) : sizeof buf - 1);
}

// Returned by value so that callers can write text_of(st).text inside a call: the temporary lives
// until the end of the full expression. It has no destructor, so it may also stand where an unwind
// passes through.
struct StatusText {
  char text[100];
};
StatusText text_of(status_t st) {
  StatusText t;
  error__c_text(&st, t.text, sizeof t.text);
  return t;
}

// Waits up to ns for the socket to become readable; false on time-out.
// An interval-alarm tick ends the wait early, which callers treat like a
// time-out that has not yet expired.
bool wait_readable(int sock, std::int64_t ns) {
  // A deadline already past gives a negative wait, which ppoll would reject as an invalid time.
  // Zero makes it a plain poll of the socket, which await_reply also uses on purpose.
  if (ns < 0) ns = 0;
  pollfd p = {sock, POLLIN, 0};
  const timespec ts = {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  return ppoll(&p, 1, &ts, nullptr) > 0;
}

// ------------------------------------------------------------------ headers

void set_header(rpc__pkt_t* pkt, std::uint8_t ptype, const uuid_t& act, std::uint32_t seq, std::uint16_t opnum,
                std::uint16_t len) {
  // Zeroing comes first, so that the fields not set below (flags, fragment number, activity hint,
  // authentication type) start at zero in a freshly allocated buffer. The data segments are given
  // length 0 here because send_fragment passes the call's real length to rpc__fill_frag.
  std::memset(pkt, 0, rpc__pkt_hdr_size);
  wire::set8(pkt, wire::kRpcVers, rpc__version);
  wire::set8(pkt, wire::kPtype, ptype);
  std::memcpy(wire::bytes(pkt) + wire::kIfId, &kTransferInterface, sizeof(uuid_t));
  std::memcpy(wire::bytes(pkt) + wire::kActuid, &act, sizeof(uuid_t));
  wire::set32(pkt, wire::kIfVers, kTransferIfVers);
  wire::set32(pkt, wire::kSeq, seq);
  wire::set16(pkt, wire::kOpnum, opnum);
  wire::set16(pkt, wire::kLen, len);
}

uuid_t header_uuid(const rpc__pkt_t* pkt, std::size_t off) {
  uuid_t u;
  std::memcpy(&u, wire::bytes(pkt) + off, sizeof u);
  return u;
}

bool same_endpoint(const rpc__addr_t& a, const rpc__addr_t& b) {
  // Family, port and address: the first 8 bytes of an Internet record.
  return std::memcmp(&a.sa, &b.sa, 8) == 0;
}

// ------------------------------------------------------------------ calls

// The fragments of data call `call` (1..N) of an announced body.
struct CallShape {
  std::uint64_t offset;    // of the call's first byte in the body
  std::uint32_t length;    // bytes in the call
  std::uint32_t frags;     // fragments, at least 1
  std::uint32_t last_len;  // body bytes of the last fragment
};

// Both ends derive the shape from the announcement alone, so no data call has to carry its own
// length. With 17500 bytes, fragments of 1000 and 8 per call, call 3 starts at 16000 and has 1500
// bytes in 2 fragments, the last of 500. An empty body still gives call 1 one fragment of 0 bytes.
// The call number must be at least 1 and frag_size must not be 0.
CallShape call_shape(const AnnounceBody& a, std::uint32_t call) {
  CallShape c{};
  // Widened before multiplying, as is the offset below, so that neither product is cut to 32 bits
  // for a long body.
  const std::uint64_t per_call = std::uint64_t{a.frag_size} * a.frags_per_call;
  c.offset = std::uint64_t{call - 1} * per_call;
  const std::uint64_t end = c.offset + per_call < a.length ? c.offset + per_call : a.length;
  c.length = static_cast<std::uint32_t>(end > c.offset ? end - c.offset : 0);
  const std::uint32_t frags = (c.length + a.frag_size - 1) / a.frag_size;
  c.frags = frags == 0 ? 1 : frags;
  c.last_len = c.length - (c.frags - 1) * a.frag_size;
  return c;
}

// The announcement and the closing body travel as one fragment each.
constexpr CallShape kAnnounceShape = {0, kAnnounceBodySize, 1, kAnnounceBodySize};
constexpr CallShape kCloseShape = {0, kCloseBodySize, 1, kCloseBodySize};

// ------------------------------------------------------------------ generated body

// splitmix64 of the word index: any range can be produced on its own.
std::uint64_t body_word(std::uint64_t index) {
  std::uint64_t z = index * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Works from the absolute position, so reading a range in pieces gives the same bytes as reading
// it at once. For offset 13 and n = 10 the first round takes the last 3 bytes of word 1, the
// second the first 7 bytes of word 2. The bytes within a word follow this machine's order.
void generate(std::uint64_t offset, std::size_t n, unsigned char* out) {
  std::size_t done = 0;
  while (done < n) {
    const std::uint64_t at = offset + done;
    const std::uint64_t word = body_word(at / 8);
    unsigned char b[8];
    std::memcpy(b, &word, 8);
    const std::size_t skip = static_cast<std::size_t>(at % 8);
    std::size_t take = 8 - skip;
    if (take > n - done) take = n - done;
    std::memcpy(out + done, b + skip, take);
    done += take;
  }
}

// ------------------------------------------------------------------ progress

// Shared with the interval alarm's task: lock-free atomics only.
struct Progress {
  // The sender and the listener store their counters here as they go and the alarm's task only
  // reads them. The two names are plain pointers, which is why progress_start changes them only
  // while running is false; they must point to text that outlives the transfer, such as literals.
  std::atomic<std::uint64_t> done{0};
  std::atomic<std::uint64_t> total{0};
  std::atomic<std::uint32_t> extra{0};
  std::atomic<std::int64_t> start_ns{0};
  std::atomic<bool> running{false};
  const char* who = "";
  const char* extra_name = "";
};
Progress g_progress;
// A lock-based atomic could deadlock when the alarm interrupts the code holding the lock, so this
// stops the build on a platform without lock-free 64-bit atomics.
static_assert(std::atomic<std::uint64_t>::is_always_lock_free && std::atomic<std::int64_t>::is_always_lock_free,
              "the progress task reads these from a signal handler");

char* put_u64(char* p, std::uint64_t v) {
  // Digits come out lowest first and are copied back in reverse. The do loop makes a zero print as
  // one digit, and 24 places are enough for the 20 digits of the largest 64-bit value. No
  // terminator is written: the caller continues at the returned pointer.
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) *p++ = digits[--n];
  return p;
}

char* put_text(char* p, const char* s) {
  while (*s != '\0') *p++ = *s++;
  return p;
}

// Runs from the interval alarm: async-signal-safe work only, no stdio.
void progress_task() {
  if (!g_progress.running.load()) return;
  const std::int64_t elapsed = now_ns() - g_progress.start_ns.load();
  // Skips the first second, when a rate would mean little; this also keeps the divisor below from
  // being zero.
  if (elapsed < 1'000'000'000) return;
  const std::uint64_t done = g_progress.done.load();
  // Tenths of a megabyte (10^6 bytes) per second: bytes per microsecond.
  const std::uint64_t tenths = done * 10 / static_cast<std::uint64_t>(elapsed / 1000);
  char line[200];
  char* p = put_text(line, "corvane ");
  p = put_text(p, g_progress.who);
  p = put_text(p, ": ");
  p = put_u64(p, done);
  p = put_text(p, " of ");
  p = put_u64(p, g_progress.total.load());
  p = put_text(p, " bytes, ");
  p = put_u64(p, tenths / 10);
  *p++ = '.';
  p = put_u64(p, tenths % 10);
  p = put_text(p, " MB/s, ");
  p = put_u64(p, g_progress.extra.load());
  *p++ = ' ';
  p = put_text(p, g_progress.extra_name);
  *p++ = '\n';
  ssize_t ignored = write(2, line, static_cast<std::size_t>(p - line));
  (void)ignored;
}

void progress_start(const char* who, const char* extra_name, std::uint64_t total) {
  // Cleared first and set again last, so that a tick arriving in between returns at once instead
  // of printing the new name with the old counters or start time.
  g_progress.running.store(false);
  g_progress.who = who;
  g_progress.extra_name = extra_name;
  g_progress.done.store(0);
  g_progress.extra.store(0);
  g_progress.total.store(total);
  g_progress.start_ns.store(now_ns());
  g_progress.running.store(true);
}

void progress_stop() { g_progress.running.store(false); }

// ------------------------------------------------------------------ integrity

// The trailer is the MD4 digest of the packet's bytes as they go out.
void integrity_encrypt(rpc__encr_ctx_t*, rpc__pkt_t* pkt, long len, std::uint32_t, unsigned char* trailer,
                       status_t* st) {
  // A fault may unwind through here: no objects with destructors.
  MD4Context md;
  MD4Init(&md);
  MD4Update(&md, reinterpret_cast<const unsigned char*>(pkt), static_cast<std::uint32_t>(len));
  MD4Final(&md);
  std::memcpy(trailer, md.digest, kIntegrityTrailer);
  *st = 0;
}

// Declared ahead because the definitions are circular: the type record points to this function,
// the context points to the type record, and the function returns the context.
rpc__encr_ctx_t* integrity_decrypt(rpc__pkt_t* pkt, long len, status_t* st);

rpc__encr_type_t g_integrity_type = {static_cast<std::int32_t>(kIntegrityType),
                                     static_cast<std::int32_t>(kIntegrityTrailer),
                                     integrity_encrypt,
                                     nullptr,
                                     nullptr,
                                     integrity_decrypt};
rpc__encr_ctx_t g_integrity_ctx = {&g_integrity_type};

rpc__encr_ctx_t* integrity_decrypt(rpc__pkt_t* pkt, long len, status_t* st) {
  // A fault may unwind through here: no objects with destructors.
  if (len < static_cast<long>(rpc__pkt_hdr_size)) {
    *st = kStatusDigestMismatch;
    // The context is returned on a mismatch too; the verdict is in the status alone. A packet
    // shorter than a header is refused before anything is hashed.
    return &g_integrity_ctx;
  }
  MD4Context md;
  MD4Init(&md);
  unsigned char* bytes = reinterpret_cast<unsigned char*>(pkt);
  // len must leave out the trailer, which is read from the bytes right behind it. The sender
  // hashes its outgoing bytes and the receiver the bytes as they arrived, so no field may be
  // byte-swapped in the buffer before this check.
  MD4Update(&md, bytes, static_cast<std::uint32_t>(len));
  MD4Final(&md);
  *st = std::memcmp(md.digest, bytes + len, kIntegrityTrailer) == 0 ? 0 : kStatusDigestMismatch;
  return &g_integrity_ctx;
}

// ------------------------------------------------------------------ packet buffers

// Takes a buffer out of a Job's slot before freeing it, so that an unwind in
// between leaves nothing to free twice.
void release_pkt(rpc__pkt_t* volatile* slot) {
  // The slot is emptied before the free. The slots are volatile so that this store really is made,
  // and in this order, before a fault can jump to the cleanup handler, which releases the same
  // slots again.
  rpc__pkt_t* p = *slot;
  *slot = nullptr;
  if (p != nullptr) rpc__free_pkt(p);
}

// Both ends receive into buffers of this size and pass it as the limit to rpc__recvfrom, so the
// allocation and the limit have to stay the same number.
constexpr std::uint32_t kRecvCapacity = 2048;  // any datagram the family carries, and more

}  // namespace

// ------------------------------------------------------------------ bodies

void encode_fack(const FackBody& f, unsigned char* out) {
  // Layout of 8 fixed bytes and the mask: consec at 0, asked at 2, window at 4, mask at 8. Byte 3
  // and bytes 6 to 7 are unused; they are zeroed so that no leftover buffer contents go out, and
  // decode_fack ignores them.
  bytes::store16(out, f.consec);
  out[2] = f.asked;
  out[3] = 0;
  bytes::store16(out + 4, f.window);
  bytes::store16(out + 6, 0);
  std::memcpy(out + 8, f.mask, sizeof f.mask);
}

FackBody decode_fack(const unsigned char* in, std::uint8_t drep0) {
  const bool swap = foreign_order(drep0);
  FackBody f{};
  f.consec = read16(in, swap);
  f.asked = in[2];
  f.window = read16(in + 4, swap);
  std::memcpy(f.mask, in + 8, sizeof f.mask);
  return f;
}

void encode_announce(const AnnounceBody& a, unsigned char* out) {
  // Four fields in 16 bytes without gaps: length at 0, calls at 8, frag_size at 12, frags_per_call
  // at 14. decode_announce reads the same offsets, so a change must be made in both and would need
  // a new interface version for older peers to notice.
  write64(out, a.length);
  bytes::store32(out + 8, a.calls);
  bytes::store16(out + 12, a.frag_size);
  bytes::store16(out + 14, a.frags_per_call);
}

AnnounceBody decode_announce(const unsigned char* in, std::uint8_t drep0) {
  const bool swap = foreign_order(drep0);
  AnnounceBody a{};
  a.length = read64(in, swap);
  a.calls = read32(in + 8, swap);
  a.frag_size = read16(in + 12, swap);
  a.frags_per_call = read16(in + 14, swap);
  return a;
}

void encode_close(const CloseBody& c, unsigned char* out) {
  write64(out, c.length);
  std::memcpy(out + 8, c.digest, sizeof c.digest);
}

CloseBody decode_close(const unsigned char* in, std::uint8_t drep0) {
  CloseBody c{};
  c.length = read64(in, foreign_order(drep0));
  std::memcpy(c.digest, in + 8, sizeof c.digest);
  return c;
}

void encode_response(const ResponseBody& r, unsigned char* out) {
  bytes::store32(out, r.status);
  bytes::store32(out + 4, r.dups);
  write64(out + 8, r.length);
  std::memcpy(out + 16, r.digest, sizeof r.digest);
}

ResponseBody decode_response(const unsigned char* in, std::uint8_t drep0) {
  const bool swap = foreign_order(drep0);
  ResponseBody r{};
  r.status = read32(in, swap);
  r.dups = read32(in + 4, swap);
  r.length = read64(in + 8, swap);
  std::memcpy(r.digest, in + 16, sizeof r.digest);
  return r;
}

std::uint32_t data_calls(std::uint64_t length, std::uint32_t frag_size, std::uint32_t frags_per_call) {
  // Rounds up: 17500 bytes with 8000 per call give 3 calls. An empty body counts as one call, so
  // that the sequence of announcement, data and close stays the same. A count beyond 32 bits
  // becomes 0xFFFFFFFF, the mark by which run_sender and take_announcement refuse a body.
  const std::uint64_t per_call = std::uint64_t{frag_size} * frags_per_call;
  if (length == 0 || per_call == 0) return 1;
  const std::uint64_t calls = (length + per_call - 1) / per_call;
  return calls > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(calls);
}

// A negative descriptor selects the generated body, which cannot fail. Otherwise all n bytes are
// read or false is returned with errno set; there is no partial success. pread takes an absolute
// position, so the file's own offset is neither used nor moved.
bool read_body(const BodySource& b, std::uint64_t offset, std::size_t n, unsigned char* out) {
  if (b.fd < 0) {
    generate(offset, n, out);
    return true;
  }
  std::size_t done = 0;
  while (done < n) {
    const ssize_t r = pread(b.fd, out + done, n - done, static_cast<off_t>(offset + done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      // End of file is not an error to pread and leaves errno alone, so a code is put there for
      // the message that prep_slice builds from it.
      if (r == 0) errno = EIO;  // the file became shorter
      return false;
    }
    done += static_cast<std::size_t>(r);
  }
  return true;
}

bool parse_size(const char* text, std::uint64_t* out) {
  if (*text < '0' || *text > '9') return false;
  std::uint64_t v = 0;
  const char* p = text;
  for (; *p >= '0' && *p <= '9'; ++p) {
    // Tested before the multiplication, so v * 10 + 9 cannot wrap. The test allows for the largest
    // digit, which means that the few topmost 64-bit values are refused as well.
    if (v > (~std::uint64_t{0} - 9) / 10) return false;
    v = v * 10 + static_cast<unsigned>(*p - '0');
  }
  // Suffixes are powers of two: 64k gives 65536. k may be of either case, M and G must be
  // capitals. Anything after the suffix is refused, and so is a value that would lose bits in the
  // shift. *out is written only on success.
  unsigned shift = 0;
  if (*p == 'k' || *p == 'K') shift = 10;
  if (*p == 'M') shift = 20;
  if (*p == 'G') shift = 30;
  if (shift != 0) ++p;
  if (*p != '\0' || (shift != 0 && v > (~std::uint64_t{0} >> shift))) return false;
  *out = v << shift;
  return true;
}

int open_body(const char* path, std::uint64_t length, UniqueFd* fd, BodySource* out, const char** what) {
  // Without a path the body is the generated one of the given length. With a path that length is
  // replaced by the file's size. fd keeps ownership of the descriptor and out only borrows it, so
  // fd has to stay open until the transfer is over.
  out->fd = -1;
  out->length = length;
  if (path == nullptr) return 0;
  fd->reset(open(path, O_RDONLY | O_CLOEXEC));
  struct stat st;
  if (fd->get() < 0 || fstat(fd->get(), &st) != 0) {
    *what = "cannot open";
    return errno;
  }
  // The announcement states the length in advance and read_body reads by position; a pipe or a
  // terminal offers neither a size nor positions.
  if (!S_ISREG(st.st_mode)) {
    *what = "is not a regular file";
    return EINVAL;
  }
  out->fd = fd->get();
  out->length = static_cast<std::uint64_t>(st.st_size);
  return 0;
}

// ------------------------------------------------------------------ integrity, options

status_t register_integrity() {
  status_t st = 0;
  rpc__register_encrtype(kIntegrityType, &g_integrity_type, &st);
  return st;
}

rpc__encr_ctx_t* integrity_context() { return &g_integrity_ctx; }

const char kOptionsHelp[] =
    "  --trace      trace every packet sent and received on standard error\n"
    "  --log        record the packet log and dump it on standard error at the end\n"
    "  --stats      print the packet statistics on standard error at the end\n"
    "  --lossy      simulate a lossy network: drop, hold back and repeat packets at\n"
    "               random (the body still arrives whole, only later)\n"
    "  --integrity  append to every packet the MD4 digest of its bytes and drop\n"
    "               packets whose digest does not match. This guards against\n"
    "               accidental corruption only, not against anyone reading or\n"
    "               changing the traffic: it is no secrecy. Both ends must use it.\n";

bool take_option(const char* arg, Options* o) {
  struct Flag {
    // Each entry pairs the text with a pointer to the member it switches on, so a new flag needs
    // one line here besides its member and its help text. The comparison is exact, and false tells
    // the caller that the argument is not one of these.
    const char* name;
    bool Options::*member;
  };
  static constexpr Flag kFlags[] = {{"--trace", &Options::trace},
                                    {"--log", &Options::log},
                                    {"--stats", &Options::stats},
                                    {"--lossy", &Options::lossy},
                                    {"--integrity", &Options::integrity}};
  for (const Flag& f : kFlags) {
    if (std::strcmp(arg, f.name) == 0) {
      o->*f.member = true;
      return true;
    }
  }
  return false;
}

status_t apply_options(const Options& o) {
  // Sets the switches in both directions, since they are globals of the packet layer and may hold
  // values from an earlier run. This has to happen before packets flow; with integrity the
  // encryption type must be registered by then as well.
  rpc__debug = o.trace ? 1 : 0;
  rpc__max_debug = o.log ? 1 : 0;
  rpc__lossy = o.lossy ? 1 : 0;
  // The simulation draws from rand(): vary it from run to run.
  if (o.lossy) std::srand(static_cast<unsigned>(getpid()) ^ static_cast<unsigned>(now_ns()));
  return o.integrity ? register_integrity() : 0;
}

void finish_options(const Options& o) {
  if (o.log) rpc__dump_pkt_log();
  if (o.stats) {
    rpc__dump_stats(stderr);
    std::fflush(stderr);
  }
}

// ------------------------------------------------------------------ names, sockets

status_t parse_name(const char* text, rpc__addr_t* out) {
  status_t st = 0;
  std::uint32_t len = 0;
  std::memset(out, 0, sizeof *out);
  socket__from_name(0, text, static_cast<std::uint32_t>(std::strlen(text)), kDefaultPort, &out->sa, &len, &st);
  out->len = len;
  return st;
}

void numeric_name(const rpc__addr_t& a, char* buf, std::size_t size) {
  char text[128];
  // One byte less than the buffer is offered, and the name is printed with an explicit length, so
  // the code does not depend on a terminator. On failure the buffer still receives readable text,
  // so callers need not check anything.
  std::uint32_t text_len = sizeof text - 1;
  std::int32_t port = 0;
  status_t st = 0;
  socket__to_numeric_name(&a.sa, a.len, text, &text_len, &port, &st);
  if (st != 0) {
    std::snprintf(buf, size, "(address without a name: %s)", text_of(st).text);
    return;
  }
  std::snprintf(buf, size, "%.*s[%d]", static_cast<int>(text_len), text, static_cast<int>(port));
}

int open_socket(const rpc__addr_t& a, rpc__addr_t* bound) {
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  // Room for the blasts in flight; the system caps what it grants.
  const int buf = 4 << 20;
  setsockopt(s, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  setsockopt(s, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  if (bind(s, &a.sa, sizeof a.sa) != 0) {
    // close may change errno, so the reason for the failed bind is kept across it for the caller.
    const int e = errno;
    close(s);
    errno = e;
    return -1;
  }
  std::memset(bound, 0, sizeof *bound);
  socklen_t len = sizeof bound->sa;
  // Reads the address back because binding to port 0 lets the system choose the port. The caller
  // gets the socket and has to close it.
  getsockname(s, &bound->sa, &len);
  bound->len = len;
  return s;
}

// ================================================================== sender

namespace {

// One record for each group of fragments sent together. Its serial travels in the fragments'
// activity hint and comes back in the fack, which is how take_fack finds out which sending a fack
// answers and how long the answer took.
struct BlastRec {
  std::uint32_t serial;  // 0: unused slot
  std::uint32_t call;
  std::uint16_t first;  // lowest fragment in the blast
  std::uint16_t count;
  bool full;  // pkts_per_blast fragments
  bool answered;
  std::int64_t sent_ns;
};
// More than the blasts that can be in flight: the window is at most
// kFackMaskBits fragments, plus a few time-out probes.
constexpr unsigned kBlastRing = 1024;
// Because the ring size divides 65536, the low 16 bits of a serial pick the same slot as the whole
// serial: 70000 is echoed as 4464, and both leave 368 when divided by 1024. Without this an echoed
// serial would be looked up in the wrong slot.
static_assert(kBlastRing > 2 * kFackMaskBits && 65536 % kBlastRing == 0, "serials are echoed in 16 bits");
constexpr std::int64_t kInitialRtoNs = 100'000'000;
// Body bytes read and digested at a time while waiting for facks.
constexpr std::size_t kPrepSlice = 64 << 10;

// Allocated zeroed by run_sender and set up further in run_send; the zeros matter, since null
// slots, an empty failure text and false flags are the valid starting state for release_sender. It
// must stay trivially destructible, because it is used across the cleanup handler.
struct SendJob {
  // Set up by run_sender.
  int sock;
  rpc__addr_t peer;
  const char* peer_name;
  BodySource body;
  bool progress;
  Options opt;
  rpc__encr_ctx_t* ctx;
  std::uint32_t frag_size;
  // Packet buffers of the packet layer; null when not held.
  rpc__pkt_t* volatile frag;      // the fragment being sent
  rpc__pkt_t* volatile rbuf;      // replies
  rpc__pkt_t* volatile announce;  // source of call 0
  rpc__pkt_t* volatile closing;   // source of call N+1
  // Data call c uses seg[c % 2]. The buffer is filled again for call c + 2 only once call c + 1
  // has started, and by then call c is complete and no fragment of it will be resent.
  rpc__pkt_t* volatile seg[2];    // sources of the data call in progress and of the next
  volatile bool task;             // progress task registered
  // The transfer.
  AnnounceBody ann;
  CloseBody close;
  uuid_t act;
  // The next data call, read and digested in slices while the current one
  // waits for facks. The digest runs over the body in order.
  MD4Context md;
  std::uint32_t prep_call;  // 0: none
  int prep_buf;
  std::uint32_t prep_len;
  std::uint32_t prep_done;
  // The call in progress.
  std::uint32_t call;
  rpc__pkt_t* src;
  CallShape shape;
  std::int32_t known;  // fragments 0..known have all arrived; -1 none
  std::uint32_t next_new;
  std::uint32_t lost_upto;  // unreported fragments of blasts up to this serial are lost
  unsigned char arrived[kFragsPerCall / 8];
  std::uint32_t tx[kFragsPerCall];  // serial of each fragment's latest blast; 0 unsent
  // Blasts.
  rpc__blast_t blast;
  std::uint32_t next_serial;
  std::uint32_t acked_serial;  // blasts up to this one are answered or lost
  std::uint32_t inflight;      // fragments in the blasts after acked_serial
  std::uint32_t window;
  BlastRec ring[kBlastRing];
  std::int64_t last_send_ns;
  std::int64_t rto;
  std::int64_t srtt;
  std::int64_t rttvar;
  bool have_rtt;
  // The listener.
  std::int64_t last_heard_ns;
  bool heard;
  // Outcome.
  bool done;
  bool rejected;
  status_t reject_status;
  ResponseBody resp;
  char failure[300];  // set when the transfer failed locally
  // Counters.
  std::uint64_t acked_bytes;  // of completed data calls
  std::uint64_t fragments;    // of the body, each counted once
  std::uint64_t blasts;
  std::uint64_t resends;
  std::uint32_t corrupt;
  std::int64_t start_ns;
  std::int64_t end_ns;
};

void fail(SendJob* j, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void fail(SendJob* j, const char* fmt, ...) {
  // The first failure is kept, since later ones tend to be its consequences. A non-empty text also
  // makes finished true, which is what stops the send loops.
  if (j->failure[0] != '\0') return;
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(j->failure, sizeof j->failure, fmt, ap);
  va_end(ap);
}

bool finished(const SendJob* j) { return j->done || j->rejected || j->failure[0] != '\0'; }

std::uint32_t close_call(const SendJob* j) { return j->ann.calls + 1; }

// ---- preparing data calls

void prep_start(SendJob* j, std::uint32_t call) {
  // Past the last data call there is nothing to read; prep_call = 0 makes prep_pending false, so
  // waiting turns into plain sleeping on the socket.
  if (call > j->ann.calls) {
    j->prep_call = 0;
    return;
  }
  j->prep_call = call;
  j->prep_buf = call % 2;
  j->prep_len = call_shape(j->ann, call).length;
  j->prep_done = 0;
}

bool prep_pending(const SendJob* j) { return j->prep_call != 0 && j->prep_done < j->prep_len; }

void prep_slice(SendJob* j, std::size_t max) {
  const std::uint32_t left = j->prep_len - j->prep_done;
  const std::uint32_t n = left < max ? left : static_cast<std::uint32_t>(max);
  unsigned char* out = wire::body(j->seg[j->prep_buf]) + j->prep_done;
  const std::uint64_t offset = call_shape(j->ann, j->prep_call).offset + j->prep_done;
  if (!read_body(j->body, offset, n, out)) {
    fail(j, "cannot read the body: %s", std::strerror(errno));
    // Stops the preparation, otherwise the loop in take_source that waits for the segment to fill
    // would never end. The half-filled segment is not sent: run_call sees the failure before its
    // first blast.
    j->prep_call = 0;
    return;
  }
  MD4Update(&j->md, out, n);
  j->prep_done += n;
}

// ---- blasts

void update_progress(const SendJob* j) {
  if (j->call == kAnnounceCall || j->call > j->ann.calls) return;
  // Counts the current call only up to its first gap. The last fragment may be short, so the
  // product can exceed the body and is capped at its length. The announcement and the close are
  // left out because their bytes are not part of the body.
  std::uint64_t done = j->acked_bytes + std::uint64_t(j->known + 1) * j->frag_size;
  if (done > j->ann.length) done = j->ann.length;
  g_progress.done.store(done);
  g_progress.extra.store(static_cast<std::uint32_t>(j->resends));
}

void send_fragment(SendJob* j, std::uint32_t f, bool want_fack, std::uint32_t serial) {
  rpc__pkt_t* frag = j->frag;
  rpc__fill_frag(j->src, j->shape.length, f, j->frag_size, frag);
  // Only the low 16 bits of the serial fit the field. The hint and the flag go into the outgoing
  // copy, not into the source packet, because the same fragment may be sent again in another blast
  // with a different serial.
  wire::set16(frag, wire::kAhint, static_cast<std::uint16_t>(serial));
  if (want_fack)
    wire::set8(frag, wire::kFlags, static_cast<std::uint8_t>(wire::get8(frag, wire::kFlags) | kFlagWantFack));
  // A failed send is a lost fragment: the facks will show it missing.
  rpc__sendto(j->sock, frag, &j->peer, j->ctx);
  // A serial of 0 in tx means not yet sent, so a body fragment is counted at its first sending and
  // resends leave the total alone.
  if (j->tx[f] == 0 && j->call != kAnnounceCall && j->call <= j->ann.calls) ++j->fragments;
  j->tx[f] = serial;
}

BlastRec* new_blast(SendJob* j, std::uint16_t first, std::uint16_t count, bool full) {
  // Taken before the blast's first fragment goes out, so sent_ns is early and a round-trip sample
  // includes the time spent sending. The slot of the blast 1024 serials back is overwritten; a
  // late fack for that one then fails the serial comparison in take_fack.
  const std::uint32_t serial = j->next_serial++;
  BlastRec* b = &j->ring[serial % kBlastRing];
  *b = BlastRec{serial, j->call, first, count, full, false, now_ns()};
  j->last_send_ns = b->sent_ns;
  j->inflight += count;
  ++j->blasts;
  return b;
}

void count_resend(SendJob* j) {
  ++rpc__stats.frag_resends;
  ++j->resends;
}

// Sends the next blast: lost fragments first, then new ones. False when
// there is nothing to send or the listener's window is full.
bool send_blast(SendJob* j) {
  // Capped because pick and resend have room for kInitialBlast entries, whatever size the blast
  // rule arrives at.
  const std::uint32_t per_blast = j->blast.pkts_per_blast < kInitialBlast ? j->blast.pkts_per_blast : kInitialBlast;
  // With nothing in flight one blast goes out even if the window is smaller than a blast. Without
  // that exception a window of 4 and blasts of 8 would leave the sender waiting for facks to
  // packets it had not sent.
  if (j->inflight != 0 && j->inflight + per_blast > j->window) return false;
  std::uint16_t pick[kInitialBlast];
  bool resend[kInitialBlast];
  std::uint32_t n = 0;
  const std::uint32_t low = static_cast<std::uint32_t>(j->known + 1);
  for (std::uint32_t i = low; i < j->next_new && n < per_blast; ++i) {
    // A gap is resent only if its latest sending was in a blast already answered. Say fragment 3
    // went in blast 5 and a fack echoing 5 lacks it: it is resent in blast 7. A later fack echoing
    // 6 may still lack it, but 7 > 6, so it is not sent a third time while it is on its way.
    if (!bit(j->arrived, i) && j->tx[i] != 0 && j->tx[i] <= j->lost_upto) {
      pick[n] = static_cast<std::uint16_t>(i);
      resend[n++] = true;
    }
  }
  // New fragments stay within kFackMaskBits of the first gap, because a fack's mask begins there
  // and could not report one further ahead.
  while (n < per_blast && j->next_new < j->shape.frags && j->next_new < low + kFackMaskBits) {
    pick[n] = static_cast<std::uint16_t>(j->next_new++);
    resend[n++] = false;
  }
  if (n == 0) return false;
  // Resends are picked in rising order and lie below the new fragments, so pick[0] is the lowest
  // fragment of the blast. Only the last fragment asks for a fack, which gives one answer per
  // blast.
  const BlastRec* b = new_blast(j, pick[0], static_cast<std::uint16_t>(n), n == per_blast);
  for (std::uint32_t i = 0; i < n; ++i) {
    if (resend[i]) count_resend(j);
    send_fragment(j, pick[i], i + 1 == n, b->serial);
  }
  return true;
}

// After a time-out: the first fragment not known to have arrived (the
// call's last one when all have), alone, asking for a fack.
void send_probe(SendJob* j) {
  // The probe goes out without regard to the window, since the facks that would open it may be
  // lost. It is recorded as not full, so it does not influence the blast size. Its fack echoes the
  // newest serial, which retires the earlier blasts and marks their unreported fragments as lost,
  // so send_blast can go on.
  std::uint32_t f = static_cast<std::uint32_t>(j->known + 1);
  if (f >= j->shape.frags) f = j->shape.frags - 1;
  // Reached when everything sent so far has arrived: the probe is then a fragment's first sending
  // and must move next_new on, or send_blast would send it again as new.
  if (f == j->next_new) {
    ++j->next_new;
  } else {
    count_resend(j);
  }
  const BlastRec* b = new_blast(j, static_cast<std::uint16_t>(f), 1, false);
  send_fragment(j, f, true, b->serial);
}

void rtt_sample(SendJob* j, std::int64_t sample) {
  // Smoothed mean plus four times the smoothed deviation. With a mean of 8 ms, a deviation of 2
  // and a sample of 16, the error is 8, the deviation becomes 3.5, the mean 9 and the time-out 23
  // ms, before the limits apply. A sample also ends any doubling that run_call has done.
  if (!j->have_rtt) {
    j->srtt = sample;
    j->rttvar = sample / 2;
    j->have_rtt = true;
  } else {
    const std::int64_t err = sample > j->srtt ? sample - j->srtt : j->srtt - sample;
    j->rttvar = (3 * j->rttvar + err) / 4;
    j->srtt = (7 * j->srtt + sample) / 8;
  }
  std::int64_t rto = j->srtt + 4 * j->rttvar;
  if (rto < kMinRtoNs) rto = kMinRtoNs;
  if (rto > kMaxRtoNs) rto = kMaxRtoNs;
  j->rto = rto;
}

// Blasts up to `serial` are answered (or lost): they are no longer in flight.
void retire_blasts(SendJob* j, std::uint32_t serial) {
  for (std::uint32_t s = j->acked_serial + 1; s <= serial; ++s) {
    const BlastRec* b = &j->ring[s % kBlastRing];
    // The serial is compared because the slot may have been taken by a newer blast. The
    // subtraction stops at zero, as inflight is unsigned and a wrapped value would look like a
    // full window for good.
    if (b->serial == s) j->inflight -= b->count < j->inflight ? b->count : j->inflight;
  }
  j->acked_serial = serial;
}

void take_fack(SendJob* j, const rpc__pkt_t* pkt) {
  const FackBody f = decode_fack(wire::body(pkt), wire::get8(pkt, wire::kDrep));
  const std::uint32_t frags = j->shape.frags;
  // A fack names the last fragment of the unbroken run, or kFackNone when even fragment 0 is
  // missing; base is the first fragment it does not cover. Values that do not fit this call or lie
  // beyond what was sent change nothing.
  if (f.consec != kFackNone && f.consec >= frags) return;  // not a fack of this call
  const std::uint32_t base = f.consec == kFackNone ? 0 : std::uint32_t{f.consec} + 1;
  // Only fragments already sent can have arrived.
  if (base > j->next_new) return;
  // Facks may arrive late or out of order, so reports are only added to arrived and never taken
  // back. After consec and the mask are merged, known moves over each filled gap: with known = 2
  // and a fack that brings 3 while 4 and 5 were reported earlier, it goes to 5.
  for (std::uint32_t i = static_cast<std::uint32_t>(j->known + 1); i < base; ++i) set_bit(j->arrived, i);
  for (std::uint32_t b = 0; b < kFackMaskBits && base + b < j->next_new; ++b) {
    if (bit(f.mask, b)) set_bit(j->arrived, base + b);
  }
  while (static_cast<std::uint32_t>(j->known + 1) < frags &&
         bit(j->arrived, static_cast<std::uint32_t>(j->known + 1))) {
    ++j->known;
  }
  // Kept between 1 and the mask width, so that an advertised 0 cannot stop the transfer.
  j->window = f.window == 0 ? 1 : (f.window < kFackMaskBits ? f.window : kFackMaskBits);
  const std::uint16_t echo = wire::get16(pkt, wire::kAhint);
  BlastRec* b = &j->ring[echo % kBlastRing];
  // Three tests tie the echo to a sending: the slot is in use, its serial has these low bits, and
  // it belongs to the current call. If one fails, the arrival report above still counts, but
  // nothing is called lost or timed.
  if (b->serial != 0 && static_cast<std::uint16_t>(b->serial) == echo && b->call == j->call) {
    if (b->serial > j->lost_upto) j->lost_upto = b->serial;
    if (b->serial > j->acked_serial) retire_blasts(j, b->serial);
    // The listener also sends a fack unasked when a call becomes complete; that one says nothing
    // about a blast's round trip. answered keeps a repeated fack from giving a second, longer
    // sample.
    if (f.asked == kFackAsked && !b->answered) {
      b->answered = true;
      rtt_sample(j, now_ns() - b->sent_ns);
      // The blast-size rule judges a blast by whether the fack reaches its
      // last fragment, which only a full blast can be measured by.
      if (b->full) rpc__process_fack(&j->blast, f.consec, b->first);
    }
  }
  update_progress(j);
}

void take_reply(SendJob* j, const rpc__addr_t& from, rpc__encr_ctx_t* ctx) {
  const rpc__pkt_t* pkt = j->rbuf;
  // Packets from another address or of another activity are dropped before last_heard_ns is
  // renewed, so strays cannot make a silent listener look alive.
  if (!same_endpoint(from, j->peer)) return;
  const uuid_t act = header_uuid(pkt, wire::kActuid);
  if (uuid__equal(&act, &j->act) == 0) return;
  const std::uint8_t ptype = wire::get8(pkt, wire::kPtype);
  const std::uint16_t len = wire::body_len(pkt);
  // Only a refusal may come unprotected: it ends the transfer, nothing more.
  if (j->opt.integrity && ctx == nullptr && ptype != rpc__reject_ptype) return;
  j->last_heard_ns = now_ns();
  j->heard = true;
  switch (ptype) {
    case rpc__fack_ptype:
      if (wire::get32(pkt, wire::kSeq) == j->call && len >= kFackBodySize) take_fack(j, pkt);
      break;
    case rpc__response_ptype:
      if (len >= kResponseBodySize && !j->done) {
        j->resp = decode_response(wire::body(pkt), wire::get8(pkt, wire::kDrep));
        // The status is read once more through the packet layer's own accessor, which replaces the
        // decoded one. This matches send_response, which also writes it through the packet layer
        // after encoding the body.
        rpc__get_pkt_body_st(pkt, &j->resp.status);
        j->done = true;
      }
      break;
    case rpc__reject_ptype:
      j->rejected = true;
      // Stands when the refusal carries no status of its own.
      j->reject_status = kStatusProtocolError;
      if (len >= 4) rpc__get_pkt_body_st(pkt, &j->reject_status);
      break;
    default:
      break;
  }
}

// True means that a well-formed packet was taken from the socket, even if take_reply then ignored
// it. Packets with a wrong digest are counted for the closing report and otherwise treated like
// lost ones.
bool receive_reply(SendJob* j) {
  rpc__addr_t from;
  std::memset(&from, 0, sizeof from);
  rpc__encr_ctx_t* ctx = nullptr;
  const int code = rpc__recvfrom(j->sock, j->rbuf, kRecvCapacity, &from, &ctx);
  if (code == rpc__recv_decrypt_bad) ++j->corrupt;
  if (code != rpc__unpack_ok) return false;
  take_reply(j, from, ctx);
  return true;
}

// Waits until the deadline for one reply and takes it, preparing the next
// call meanwhile. False on time-out.
bool await_reply(SendJob* j, std::int64_t deadline) {
  for (;;) {
    if (finished(j)) return true;
    const std::int64_t left = deadline - now_ns();
    if (left <= 0) return false;
    // While the next call is not fully read, the socket is only polled and one slice is prepared
    // whenever no packet is there. The deadline is looked at after each slice, so the slice size
    // bounds how late a probe can be.
    if (prep_pending(j)) {
      if (wait_readable(j->sock, 0)) {
        if (receive_reply(j)) return true;
      } else {
        prep_slice(j, kPrepSlice);
      }
      continue;
    }
    if (wait_readable(j->sock, left) && receive_reply(j)) return true;
  }
}

// Before the first answer the clock runs from the start of the transfer, afterwards from the last
// packet heard. silent_too_long uses the same limits, so a wait that ends at this moment is
// reported as a failure there.
std::int64_t silence_limit(const SendJob* j) { return j->last_heard_ns + (j->heard ? kSilenceNs : kFirstAnswerNs); }

bool silent_too_long(SendJob* j) {
  const std::int64_t quiet = now_ns() - j->last_heard_ns;
  if (!j->heard && quiet >= kFirstAnswerNs) {
    fail(j, "no answer from %s within %lld seconds: is a listener running there?", j->peer_name,
         static_cast<long long>(kFirstAnswerNs / 1'000'000'000));
    return true;
  }
  if (j->heard && quiet >= kSilenceNs) {
    fail(j, "the listener at %s stopped answering (nothing heard for %lld seconds)", j->peer_name,
         static_cast<long long>(kSilenceNs / 1'000'000'000));
    return true;
  }
  return false;
}

// The source packet of a call: the announcement, a prepared data segment or
// the closing body (once every data call has been digested).
void take_source(SendJob* j, std::uint32_t call) {
  if (call == kAnnounceCall) {
    j->src = j->announce;
    j->shape = kAnnounceShape;
  } else if (call <= j->ann.calls) {
    while (prep_pending(j)) prep_slice(j, kPrepSlice);
    j->src = j->seg[j->prep_buf];
    j->shape = call_shape(j->ann, call);
    wire::set32(j->src, wire::kSeq, call);
    // Comes after src and shape are taken, because it switches prep_buf to the other segment.
    prep_start(j, call + 1);
    if (call == j->ann.calls) {
      // The last data segment has just been read, so the digest covers the whole body and is
      // closed here, before the closing call needs it. It happens once, since each call is begun
      // once.
      MD4Final(&j->md);
      std::memcpy(j->close.digest, j->md.digest, sizeof j->close.digest);
      j->close.length = j->ann.length;
      encode_close(j->close, wire::body(j->closing));
    }
  } else {
    j->src = j->closing;
    j->shape = kCloseShape;
  }
}

void begin_call(SendJob* j, std::uint32_t call) {
  j->call = call;
  take_source(j, call);
  j->known = -1;
  j->next_new = 0;
  j->lost_upto = 0;
  std::memset(j->arrived, 0, sizeof j->arrived);
  std::memset(j->tx, 0, sizeof j->tx);
  // Serials run on across calls, so a late fack of the previous call cannot match a blast of this
  // one. Treating the old blasts as settled, together with inflight = 0, gives the new call the
  // whole window.
  j->acked_serial = j->next_serial - 1;
  j->inflight = 0;
  ++rpc__stats.calls_out;
}

// Sends one call until a fack shows it complete (the closing call: until the
// response arrives).
void run_call(SendJob* j, std::uint32_t call) {
  begin_call(j, call);
  const bool last = call == close_call(j);
  for (;;) {
    if (finished(j)) return;
    // The closing call does not end here: a fack shows only that the closing body arrived, while
    // the verdict is in the response. It leaves through finished instead, so acked_bytes grows by
    // data calls only.
    if (!last && static_cast<std::uint32_t>(j->known + 1) == j->shape.frags) break;
    if (send_blast(j)) continue;
    const std::int64_t probe_at = j->last_send_ns + j->rto;
    const std::int64_t give_up_at = silence_limit(j);
    if (await_reply(j, probe_at < give_up_at ? probe_at : give_up_at)) {
      // The packet taken may have been a stray that did not renew last_heard_ns. Without this
      // check a steady stream of strays would keep the loop from giving up; a failure it records
      // is noticed at the top of the loop.
      silent_too_long(j);
      continue;
    }
    if (silent_too_long(j)) return;
    // Doubled for each unanswered probe, for example 100, 200, 400 ms, up to kMaxRtoNs, so that an
    // overloaded network or listener is not pressed harder.
    j->rto = j->rto * 2 > kMaxRtoNs ? kMaxRtoNs : j->rto * 2;
    send_probe(j);
  }
  if (call != kAnnounceCall) j->acked_bytes += j->shape.length;
}

void send_bare(SendJob* j, std::uint8_t ptype) {
  rpc__pkt_t* pkt = j->frag;
  // The cleanup path may come here after a fault that struck before the buffer was allocated; then
  // there is nothing to send with.
  if (pkt == nullptr) return;
  set_header(pkt, ptype, j->act, j->call, kOpClose, 0);
  rpc__sendto(j->sock, pkt, &j->peer, j->ctx);
}

void release_sender(SendJob* j) {
  // Works from any point run_send can have reached: slots not yet filled are null and the task is
  // stopped only if it was registered. The flag is cleared first, so another unwind does not stop
  // the task twice.
  if (j->task) {
    j->task = false;
    rpc__stop_periodic(progress_task);
  }
  progress_stop();
  release_pkt(&j->frag);
  release_pkt(&j->rbuf);
  release_pkt(&j->announce);
  release_pkt(&j->closing);
  release_pkt(&j->seg[0]);
  release_pkt(&j->seg[1]);
}

void run_send(SendJob* j) {
  // A fault may unwind through here: no objects with destructors.
  j->frag = rpc__alloc_pkt(j->frag_size + kIntegrityTrailer);
  j->rbuf = rpc__alloc_pkt(kRecvCapacity);
  j->announce = rpc__alloc_pkt(kAnnounceBodySize);
  j->closing = rpc__alloc_pkt(kCloseBodySize);
  // Sized for a full data call, so the segments can be reused for each call whatever its length.
  // frag above has extra room for the integrity trailer.
  j->seg[0] = rpc__alloc_pkt(j->frag_size * kFragsPerCall);
  j->seg[1] = rpc__alloc_pkt(j->frag_size * kFragsPerCall);
  j->ann.length = j->body.length;
  j->ann.frag_size = static_cast<std::uint16_t>(j->frag_size);
  j->ann.frags_per_call = static_cast<std::uint16_t>(kFragsPerCall);
  j->ann.calls = data_calls(j->body.length, j->frag_size, kFragsPerCall);
  uuid__gen(&j->act);
  set_header(j->announce, rpc__request_ptype, j->act, kAnnounceCall, kOpAnnounce, kAnnounceBodySize);
  encode_announce(j->ann, wire::body(j->announce));
  set_header(j->closing, rpc__request_ptype, j->act, close_call(j), kOpClose, kCloseBodySize);
  for (rpc__pkt_t* seg : {j->seg[0], j->seg[1]}) set_header(seg, rpc__request_ptype, j->act, 1, kOpData, 0);
  MD4Init(&j->md);
  prep_start(j, 1);

  j->blast.pkts_per_blast = kInitialBlast;
  j->blast.fack_history = 0;
  j->blast.bad_facks = 0;
  j->next_serial = 1;
  j->window = kInitialWindow;
  j->rto = kInitialRtoNs;
  j->start_ns = now_ns();
  j->last_heard_ns = j->start_ns;
  if (j->progress) {
    progress_start("send", "resends", j->body.length);
    // Set before registering, so that a fault between the two statements still leads
    // release_sender to stop the task.
    j->task = true;
    rpc__periodically(progress_task, "progress", 1);
  }
  for (std::uint32_t call = 0; call <= close_call(j) && !finished(j); ++call) run_call(j, call);
  j->end_ns = now_ns();
  // Tells the listener that the response has arrived, so it can end the session without lingering.
  // If it is lost, the listener ends by its own time limit.
  if (j->done) send_bare(j, rpc__ack_ptype);
}

// One cleanup handler around the whole transfer.
int send_guarded(SendJob* j) {
  pfm__crec_t rec;
  // Returns pfm__cleanup_set when the handler is established and returns here a second time, with
  // the fault's status, when one occurs. Beyond the jump only j and the status are used.
  status_t st = pfm__cleanup(&rec);
  if (st != pfm__cleanup_set) {
    // Faults stay held back here until pfm__enable below.
    send_bare(j, rpc__quit_ptype);
    release_sender(j);
    pfm__enable();
    say(2, "corvane: send: %s\n", text_of(st).text);
    return kExitFailed;
  }
  run_send(j);
  release_sender(j);
  pfm___rls_cleanup(&rec, &st);
  // Zero means only that no fault cut the transfer short. Whether it succeeded is judged by
  // run_sender from the job's outcome fields.
  return 0;
}

void print_summary(const SendJob* j) {
  const double secs = static_cast<double>(j->end_ns - j->start_ns) / 1e9;
  const double rate = secs > 0 ? static_cast<double>(j->body.length) / secs / 1e6 : 0.0;
  std::printf(
      "%llu bytes, %llu fragments, %llu blasts, %llu resends, %u duplicate fragments received, "
      "%u fragments per blast at the end, %.3f s, %.1f MB/s\n",
      static_cast<unsigned long long>(j->body.length), static_cast<unsigned long long>(j->fragments),
      static_cast<unsigned long long>(j->blasts), static_cast<unsigned long long>(j->resends),
      static_cast<unsigned>(j->resp.dups), static_cast<unsigned>(j->blast.pkts_per_blast), secs, rate);
  std::fflush(stdout);
}

bool digests_match(const SendJob* j) {
  // Three things must agree: the listener's own verdict, the number of bytes it put together and
  // the digest it computed, compared with the one taken while reading the body.
  return j->resp.status == 0 && j->resp.length == j->close.length &&
         std::memcmp(j->resp.digest, j->close.digest, sizeof j->close.digest) == 0;
}

}  // namespace

int run_sender(const SendSetup& s) {
  // The job is large (per-fragment tables); it lives on the heap, owned here.
  SendJob* j = static_cast<SendJob*>(std::calloc(1, sizeof(SendJob)));
  if (j == nullptr) {
    say(2, "corvane: send: out of memory\n");
    return kExitFailed;
  }
  j->sock = s.sock;
  j->peer = s.peer;
  j->peer_name = s.peer_name;
  j->body = s.body;
  j->progress = s.progress;
  j->opt = s.options;
  j->ctx = s.options.integrity ? integrity_context() : nullptr;
  status_t st = 0;
  const std::uint32_t max_pkt = socket__max_pkt_size(j->peer.sa.sa_family, &st);
  const std::uint32_t overhead = rpc__pkt_hdr_size + (s.options.integrity ? kIntegrityTrailer : 0);
  int rc = kExitFailed;
  if (st != 0) {
    say(2, "corvane: send: no packet size for %s: %s\n", s.peer_name, text_of(st).text);
  } else if (max_pkt < overhead + kCloseBodySize || max_pkt - overhead > 0xFFFF) {
    say(2, "corvane: send: packets of %u bytes do not suit the transfer\n", static_cast<unsigned>(max_pkt));
  } else if (data_calls(s.body.length, max_pkt - overhead, kFragsPerCall) == 0xFFFFFFFFu) {
    say(2, "corvane: send: a body of %llu bytes is too large to send\n",
        static_cast<unsigned long long>(s.body.length));
  } else {
    j->frag_size = max_pkt - overhead;
    // Inside the guarded part messages go out with write(2), past stdio. Flushing first keeps
    // earlier output ahead of them.
    std::fflush(nullptr);
    rc = send_guarded(j);
    if (j->corrupt != 0) {
      say(2, "corvane: send: %u answers failed the integrity check and were dropped\n",
          static_cast<unsigned>(j->corrupt));
    }
    if (rc == 0) {
      if (j->done) print_summary(j);
      // A local failure is named first, then a refusal; the digests are compared only when neither
      // happened, because resp is filled only by a response.
      if (j->failure[0] != '\0') {
        say(2, "corvane: send: %s\n", j->failure);
        rc = kExitFailed;
      } else if (j->rejected) {
        say(2, "corvane: send: the listener at %s refused the transfer: %s\n", s.peer_name,
            text_of(j->reject_status).text);
        rc = kExitFailed;
      } else if (!digests_match(j)) {
        say(2, "corvane: send: the listener's digest does not match the body's: %s\n",
            text_of(j->resp.status != 0 ? j->resp.status : kStatusDigestMismatch).text);
        rc = kExitFailed;
      }
    }
  }
  finish_options(s.options);
  std::free(j);
  return rc;
}

// ================================================================== listener

namespace {

// State of the one transfer the listener handles at a time. active stays true after finished, so
// that repeats of the closing call can still be answered; the session is dropped by an
// acknowledgement, by a replacing transfer or by the linger limit.
struct Session {
  bool active;
  bool finished;
  uuid_t act;
  rpc__addr_t peer;
  char peer_name[100];
  AnnounceBody ann;
  std::uint32_t call;
  CallShape shape;
  rpc__frag_list_t list;
  unsigned char have[(kMaxFragsPerCall + 1) / 8];  // fragments of the call in the list
  MD4Context md;
  std::uint64_t done;  // bytes reassembled
  std::uint32_t dups;
  std::uint32_t fragments;  // data fragments gathered
  ResponseBody resp;
  std::int64_t last_ns;
};

struct ListenJob {
  int sock;
  const char* name;
  int out_fd;
  bool once;
  bool progress;
  Options opt;
  std::uint32_t max_frag;  // the largest fragment body accepted
  std::uint16_t window;    // advertised in facks
  rpc__pkt_t* volatile rbuf;
  rpc__pkt_t* volatile reply;
  rpc__pkt_t* volatile small;  // the announcement or the closing body, reassembled
  rpc__pkt_t* volatile callbuf;
  std::uint64_t callbuf_cap;
  volatile bool task;
  Session s;
  // With once: the first transfer is over, and its exit status.
  bool over;
  int result;
  int write_errno;  // of the first result line that could not be written
  // The request being answered.
  rpc__addr_t from;
  rpc__encr_ctx_t* ctx;
};

bool list_complete(const rpc__frag_list_t& l) {
  // last_frag is -1 until the fragment flagged as last has come, and consec_frag ends at the first
  // gap. With 0, 1 and the last one, 3, in the list it stands at 1; when 2 arrives it reaches 3
  // and the call is complete.
  return l.head != nullptr && l.last_frag != -1 && l.consec_frag == l.last_frag;
}

// A reply to the request in rbuf: its header with another type and body.
rpc__pkt_t* start_reply(ListenJob* j, std::uint8_t ptype, std::uint16_t len) {
  rpc__pkt_t* r = j->reply;
  // Copying the request's header gives the reply its activity, its sequence number and, through
  // the activity hint, the blast serial the sender measures by. The flags and the authentication
  // type describe the request only and are cleared.
  std::memcpy(r, j->rbuf, rpc__pkt_hdr_size);
  wire::set8(r, wire::kPtype, ptype);
  wire::set8(r, wire::kFlags, 0);
  wire::set8(r, wire::kFlags2, 0);
  wire::set8(r, wire::kAuthType, 0);
  wire::set16(r, wire::kLen, len);
  return r;
}

void send_reply(ListenJob* j, rpc__pkt_t* r) { rpc__sendto(j->sock, r, &j->from, j->ctx); }

void send_reject(ListenJob* j, status_t why) {
  rpc__pkt_t* r = start_reply(j, rpc__reject_ptype, 4);
  rpc__set_pkt_body_st(r, why);
  send_reply(j, r);
}

void send_fack(ListenJob* j, std::int32_t consec, bool asked, const unsigned char* have, std::uint32_t frags) {
  FackBody f{};
  f.consec = consec < 0 ? kFackNone : static_cast<std::uint16_t>(consec);
  f.asked = asked ? kFackAsked : 0;
  f.window = j->window;
  // Bit 0 of the mask stands for the first missing fragment. With consec 4 and fragments 6 and 7
  // present, base is 5 and bits 1 and 2 are set. With consec -1 the mask starts at fragment 0. A
  // null have is passed for calls already complete, which have no gaps.
  const std::uint32_t base = static_cast<std::uint32_t>(consec + 1);
  if (have != nullptr) {
    for (std::uint32_t b = 0; b < kFackMaskBits && base + b < frags; ++b) {
      if (bit(have, base + b)) set_bit(f.mask, b);
    }
  }
  rpc__pkt_t* r = start_reply(j, rpc__fack_ptype, kFackBodySize);
  encode_fack(f, wire::body(r));
  send_reply(j, r);
}

void send_response(ListenJob* j) {
  rpc__pkt_t* r = start_reply(j, rpc__response_ptype, kResponseBodySize);
  encode_response(j->s.resp, wire::body(r));
  rpc__set_pkt_body_st(r, j->s.resp.status);
  send_reply(j, r);
}

void end_session(ListenJob* j) {
  Session* s = &j->s;
  if (s->list.head != nullptr) rpc__free_frag_list(&s->list);
  s->active = false;
  progress_stop();
}

void abandon(ListenJob* j, const char* why) {
  char act[40];
  uuid__encode(&j->s.act, act);
  say(2, "corvane: listen: transfer %s from %s abandoned: %s\n", act, j->s.peer_name, why);
  end_session(j);
  if (j->once) {
    j->over = true;
    j->result = kExitFailed;
  }
}

void begin_session(ListenJob* j, const uuid_t& act) {
  Session* s = &j->s;
  // Any fragments still held are freed before the memset wipes the only pointer to them.
  if (s->list.head != nullptr) rpc__free_frag_list(&s->list);
  std::memset(s, 0, sizeof *s);
  s->active = true;
  s->act = act;
  s->peer = j->from;
  numeric_name(j->from, s->peer_name, sizeof s->peer_name);
  s->call = kAnnounceCall;
  s->shape = kAnnounceShape;
  s->last_ns = now_ns();
}

bool take_announcement(ListenJob* j) {
  Session* s = &j->s;
  rpc__reassemble_frag_list(&s->list, j->small);
  s->ann = decode_announce(wire::body(j->small), wire::get8(j->small, wire::kDrep));
  const AnnounceBody& a = s->ann;
  // The closing call is number calls + 1, which must not wrap.
  if (a.frag_size == 0 || a.frag_size > j->max_frag || a.frags_per_call == 0 || a.frags_per_call > kMaxFragsPerCall ||
      a.calls == 0xFFFFFFFFu || a.calls != data_calls(a.length, a.frag_size, a.frags_per_call)) {
    return false;
  }
  const std::uint64_t need = std::uint64_t{a.frag_size} * a.frags_per_call;
  // The buffer is kept between transfers and replaced only when too small. Its capacity is set to
  // 0 while there is none, so a fault during the allocation cannot leave a size without a buffer.
  // The output is truncated after the checks, so a refused announcement leaves it as it was.
  if (j->callbuf_cap < need) {
    release_pkt(&j->callbuf);
    j->callbuf_cap = 0;
    j->callbuf = rpc__alloc_pkt(static_cast<unsigned>(need));
    j->callbuf_cap = need;
  }
  if (j->out_fd >= 0) {
    if (ftruncate(j->out_fd, 0) != 0) say(2, "corvane: listen: cannot truncate the output: %s\n", std::strerror(errno));
  }
  MD4Init(&s->md);
  if (j->progress) progress_start("listen", "duplicates", a.length);
  return true;
}

void finish_transfer(ListenJob* j) {
  Session* s = &j->s;
  rpc__reassemble_frag_list(&s->list, j->small);
  const CloseBody c = decode_close(wire::body(j->small), wire::get8(j->small, wire::kDrep));
  const bool match =
      s->done == s->ann.length && c.length == s->done && std::memcmp(s->md.digest, c.digest, sizeof c.digest) == 0;
  // The verdict needs the length announced at the start, the length in the closing body and the
  // bytes put together to be equal, and the digests too. The response goes out before the result
  // line is printed, so the sender does not wait for the output.
  s->resp.status = match ? 0 : kStatusDigestMismatch;
  s->resp.dups = s->dups;
  s->resp.length = s->done;
  std::memcpy(s->resp.digest, s->md.digest, sizeof s->resp.digest);
  s->finished = true;
  progress_stop();
  send_response(j);
  char act[40];
  uuid__encode(&s->act, act);
  if (!say(1, "received %llu bytes in %u fragments from %s, activity %s: digest %s\n",
           static_cast<unsigned long long>(s->done), static_cast<unsigned>(s->fragments), s->peer_name, act,
           match ? "matches" : "DOES NOT MATCH") &&
      j->write_errno == 0) {
    // Only the first failure is kept; run_listener reports it at the end and turns the exit status
    // into a failure.
    j->write_errno = errno;
  }
  if (j->once) j->result = match ? 0 : kExitFailed;
}

// The call's list is complete: take its body and move to the next call.
void finish_call(ListenJob* j) {
  Session* s = &j->s;
  ++rpc__stats.calls_in;
  if (s->call == kAnnounceCall) {
    if (!take_announcement(j)) {
      send_reject(j, kStatusProtocolError);
      end_session(j);
      return;
    }
  } else if (s->call > s->ann.calls) {
    finish_transfer(j);
    return;
  } else {
    rpc__reassemble_frag_list(&s->list, j->callbuf);
    const std::uint32_t n = s->list.total_len;
    MD4Update(&s->md, wire::body(j->callbuf), n);
    if (j->out_fd >= 0) {
      // Written at the count of bytes already put together. Calls are completed strictly in order,
      // so this is the call's offset in the body, and the digest sees the bytes in the same order
      // as the sender's.
      const ssize_t w = pwrite(j->out_fd, wire::body(j->callbuf), n, static_cast<off_t>(s->done));
      if (w != static_cast<ssize_t>(n)) say(2, "corvane: listen: cannot write the output: %s\n", std::strerror(errno));
    }
    s->done += n;
    g_progress.done.store(s->done);
    // After the last data call nothing more is added, so the digest is closed here, ready for
    // finish_transfer to compare.
    if (s->call == s->ann.calls) MD4Final(&s->md);
  }
  // Moves on only after the current call is dealt with. The shape and the cleared bitmap belong to
  // the new number; stale bits would report fragments that have not arrived.
  ++s->call;
  s->shape = s->call <= s->ann.calls ? call_shape(s->ann, s->call) : kCloseShape;
  std::memset(s->have, 0, sizeof s->have);
}

bool fragment_fits(const Session& s, const rpc__pkt_t* pkt) {
  const std::uint8_t flags = wire::get8(pkt, wire::kFlags);
  const std::uint32_t f = wire::get16(pkt, wire::kFragnum);
  const std::uint32_t len = wire::body_len(pkt);
  // For a call of 1500 bytes in fragments of 1000, fragment 0 must have 1000 bytes and no last
  // mark, fragment 1 must have 500 bytes and the mark. Exact lengths make the sum equal to the
  // call's length, which is what lets the body fit callbuf, and f < frags keeps set_bit inside
  // have.
  const bool last = f + 1 == s.shape.frags;
  const std::uint32_t frag_size = s.call == kAnnounceCall || s.call > s.ann.calls ? s.shape.length : s.ann.frag_size;
  return (flags & rpc__pf_frag) != 0 && f < s.shape.frags && ((flags & rpc__pf_last_frag) != 0) == last &&
         len == (last ? s.shape.last_len : frag_size);
}

void take_fragment(ListenJob* j) {
  Session* s = &j->s;
  rpc__pkt_t* pkt = j->rbuf;
  const std::uint32_t seq = wire::get32(pkt, wire::kSeq);
  const bool want = (wire::get8(pkt, wire::kFlags) & kFlagWantFack) != 0;
  s->last_ns = now_ns();
  // The transfer is over, so the sender evidently has not received the response: it is sent again,
  // but only when asked, not for each fragment of a blast.
  if (s->finished) {
    ++s->dups;
    if (want) send_response(j);
    return;
  }
  if (seq < s->call) {
    // A call already complete: say so again.
    ++s->dups;
    const std::uint32_t frags =
        seq == kAnnounceCall ? 1 : call_shape(s->ann, seq).frags;  // the closing call is never old
    // The fack for that call was lost. Naming its last fragment, 7 for a call of 8, tells the
    // sender that the call is complete and lets it move on.
    if (want) send_fack(j, static_cast<std::int32_t>(frags - 1), true, nullptr, frags);
    return;
  }
  const std::uint16_t opnum = wire::get16(pkt, wire::kOpnum);
  const std::uint16_t expected = seq == kAnnounceCall ? kOpAnnounce : seq > s->ann.calls ? kOpClose : kOpData;
  // The sender starts a call only after the one before it is complete, so a higher number does not
  // belong here. Such packets are dropped without an answer and are not counted as duplicates.
  if (seq > s->call || opnum != expected || !fragment_fits(*s, pkt)) {
    if (rpc__debug) rpc__printf("(corvane listen) fragment does not fit its call, dropped\n");
    return;
  }
  const std::uint32_t f = wire::get16(pkt, wire::kFragnum);
  rpc__linked_pkt_t* lp = rpc__alloc_linked_pkt(pkt, wire::body_len(pkt));
  unsigned char complete = 0;
  unsigned char dup = 0;
  rpc__insert_in_frag_list(&s->list, lp, &complete, &dup);
  rpc__free_linked_pkt(lp);  // the list holds its own reference
  if (dup != 0) {
    ++s->dups;
  } else {
    set_bit(s->have, f);
    if (seq != kAnnounceCall && seq <= s->ann.calls) ++s->fragments;
    if (j->progress) {
      g_progress.done.store(s->done + s->list.total_len);
    }
  }
  g_progress.extra.store(s->dups);
  // A duplicate cannot complete a call, so finish_call runs once for each.
  const bool done = dup == 0 && (complete != 0 || list_complete(s->list));
  // The fack precedes finish_call, which moves shape and have on to the next call. It also lets
  // the sender continue while this call is still being digested and written.
  if (want || done) send_fack(j, s->list.consec_frag, want, s->have, s->shape.frags);
  if (done) finish_call(j);
}

void take_request(ListenJob* j) {
  rpc__pkt_t* pkt = j->rbuf;
  const bool want = (wire::get8(pkt, wire::kFlags) & kFlagWantFack) != 0;
  const uuid_t if_id = header_uuid(pkt, wire::kIfId);
  if (uuid__equal(&if_id, &kTransferInterface) == 0 || wire::get32(pkt, wire::kIfVers) != kTransferIfVers) {
    // This and the refusals below are sent only for a packet that asks for an answer, so a whole
    // blast brings one refusal and not one per fragment.
    if (want) send_reject(j, kStatusUnknownInterface);
    return;
  }
  const bool claims = wire::get8(pkt, wire::kAuthType) != 0;
  // Both sides must agree on integrity: with it, a packet without a context is refused; without
  // it, a packet that claims an authentication type is.
  if (j->opt.integrity ? j->ctx == nullptr : claims) {
    if (want) send_reject(j, kStatusWrongAuthType);
    return;
  }
  if (wire::get16(pkt, wire::kOpnum) > kOpClose) {
    if (want) send_reject(j, kStatusBadOpnum);
    return;
  }
  Session* s = &j->s;
  const uuid_t act = header_uuid(pkt, wire::kActuid);
  if (s->active && uuid__equal(&act, &s->act) != 0) {
    // The right activity from a different address is ignored without an answer.
    if (same_endpoint(j->from, s->peer)) take_fragment(j);
    return;
  }
  const bool announce = wire::get32(pkt, wire::kSeq) == kAnnounceCall && wire::get16(pkt, wire::kOpnum) == kOpAnnounce;
  if (!announce) {
    if (want) send_reject(j, kStatusNotInCall);
    return;
  }
  // With once, any second transfer is refused. Otherwise a finished session gives way at once, and
  // an unfinished one only after kSessionIdleNs without a packet; until then the newcomer is told
  // that the listener is busy.
  if (s->active && (j->once || (!s->finished && now_ns() - s->last_ns < kSessionIdleNs))) {
    if (want) send_reject(j, kStatusBusy);
    return;
  }
  if (s->active && !s->finished) abandon(j, "another transfer replaces it");
  begin_session(j, act);
  take_fragment(j);
}

void take_packet(ListenJob* j) {
  const rpc__pkt_t* pkt = j->rbuf;
  Session* s = &j->s;
  const std::uint8_t ptype = wire::get8(pkt, wire::kPtype);
  if (ptype == rpc__request_ptype) {
    take_request(j);
    return;
  }
  const uuid_t act = header_uuid(pkt, wire::kActuid);
  // An acknowledgement or a quit ends a session, so it has to come from the peer and carry the
  // activity of the current one, and with integrity on it must have passed the digest check too.
  if (!s->active || uuid__equal(&act, &s->act) == 0 || !same_endpoint(j->from, s->peer)) return;
  if (j->opt.integrity && j->ctx == nullptr) return;
  if (ptype == rpc__ack_ptype && s->finished) {
    end_session(j);
    if (j->once) j->over = true;
  } else if (ptype == rpc__quit_ptype && !s->finished) {
    abandon(j, "the sender gave up");
  }
}

void housekeeping(ListenJob* j) {
  Session* s = &j->s;
  if (!s->active) return;
  const std::int64_t quiet = now_ns() - s->last_ns;
  if (!s->finished && quiet > kSessionIdleNs) {
    abandon(j, "nothing heard for 10 seconds");
  } else if (s->finished && quiet > kLingerNs) {
    end_session(j);
    if (j->once) j->over = true;
  }
}

void release_listener(ListenJob* j) {
  if (j->task) {
    j->task = false;
    rpc__stop_periodic(progress_task);
  }
  progress_stop();
  if (j->s.list.head != nullptr) rpc__free_frag_list(&j->s.list);
  release_pkt(&j->rbuf);
  release_pkt(&j->reply);
  release_pkt(&j->small);
  release_pkt(&j->callbuf);
}

void run_listen(ListenJob* j) {
  // A fault may unwind through here: no objects with destructors.
  j->rbuf = rpc__alloc_pkt(kRecvCapacity);
  // Large enough for either kind of reply body plus the trailer, so one buffer serves facks,
  // refusals and responses.
  j->reply = rpc__alloc_pkt(kResponseBodySize + kFackBodySize + kIntegrityTrailer);
  j->small = rpc__alloc_pkt(kCloseBodySize);
  if (j->progress) {
    j->task = true;
    rpc__periodically(progress_task, "progress", 1);
  }
  while (!j->over) {
    std::memset(&j->from, 0, sizeof j->from);
    j->ctx = nullptr;
    rpc__encr_ctx_t* ctx = nullptr;
    const int code = rpc__recvfrom(j->sock, j->rbuf, kRecvCapacity, &j->from, &ctx);
    j->ctx = ctx;
    if (code == rpc__unpack_ok) {
      take_packet(j);
    } else if (code == 0) {
      // The socket does not block, and code 0 means that no packet was waiting. The wait is
      // limited to 100 ms, so housekeeping notices expired sessions even when nothing arrives.
      // After other results the loop reads on at once.
      wait_readable(j->sock, 100'000'000);
    }
    housekeeping(j);
  }
}

int listen_guarded(ListenJob* j) {
  pfm__crec_t rec;
  status_t st = pfm__cleanup(&rec);
  if (st != pfm__cleanup_set) {
    // Read before the release. A fault while a transfer is under way counts as a failure; one that
    // comes while the listener is idle or already has a whole transfer is taken as an ordinary
    // end.
    const bool busy = j->s.active && !j->s.finished;
    release_listener(j);
    pfm__enable();
    say(2, "corvane: listen: %s\n", text_of(st).text);
    return busy ? kExitFailed : 0;
  }
  run_listen(j);
  release_listener(j);
  pfm___rls_cleanup(&rec, &st);
  return j->once ? j->result : 0;
}

}  // namespace

int run_listener(const ListenSetup& s) {
  ListenJob* j = static_cast<ListenJob*>(std::calloc(1, sizeof(ListenJob)));
  if (j == nullptr) {
    say(2, "corvane: listen: out of memory\n");
    return kExitFailed;
  }
  j->sock = s.sock;
  j->name = s.name;
  j->out_fd = s.output_fd;
  j->once = s.once;
  j->progress = s.progress;
  j->opt = s.options;
  // Stays a failure until finish_transfer sees matching digests, so with once an early end is not
  // reported as success.
  j->result = kExitFailed;
  rpc__addr_t bound;
  std::memset(&bound, 0, sizeof bound);
  socklen_t len = sizeof bound.sa;
  getsockname(s.sock, &bound.sa, &len);
  status_t st = 0;
  const std::uint32_t max_pkt = socket__max_pkt_size(bound.sa.sa_family, &st);
  int rc = kExitFailed;
  if (st != 0 || max_pkt <= rpc__pkt_hdr_size) {
    say(2, "corvane: listen: no packet size for %s: %s\n", s.name, text_of(st).text);
  } else {
    j->max_frag = max_pkt - rpc__pkt_hdr_size;
    int rcvbuf = 0;
    socklen_t optlen = sizeof rcvbuf;
    // The size is read back because the system may grant less than was asked for. The window
    // advertised in each fack is the number of datagrams that fit, at least 1 and at most what its
    // 16-bit field can hold.
    getsockopt(s.sock, SOL_SOCKET, SO_RCVBUF, &rcvbuf, &optlen);
    const std::uint32_t window = static_cast<std::uint32_t>(rcvbuf) / kBufferPerDatagram;
    j->window = static_cast<std::uint16_t>(window < 1 ? 1 : window > 0xFFFF ? 0xFFFF : window);
    const int flags = fcntl(s.sock, F_GETFL);
    // run_listen needs the receive call to return when nothing is waiting, or idle sessions would
    // never time out. The other flags are read first and kept.
    fcntl(s.sock, F_SETFL, flags | O_NONBLOCK);
    std::fflush(nullptr);
    rc = listen_guarded(j);
    if (j->write_errno != 0) {
      say(2, "corvane: listen: cannot write the results: %s\n", std::strerror(j->write_errno));
      rc = kExitFailed;
    }
  }
  finish_options(s.options);
  std::free(j);
  return rc;
}

}  // namespace corvane::tool::transfer
