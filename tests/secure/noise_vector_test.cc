// The IK handshake against a published test vector of
// Noise_IK_25519_ChaChaPoly_BLAKE2b (noise_ik_vector.txt names its source),
// and the refusals of the handshake.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "secure/noise_handshake.h"
#include "secure_testing.h"

namespace corvane::secure {
namespace {

using test::Bytes;
using test::from_hex;
using test::to_hex;

// Checks handshake and cipher by running both ends in one process. load_vector fills a Vector with
// keys and messages; start gives the two Handshakes in Ends their static keys and the vector's
// fixed ephemeral keys, which make the output repeatable; pass carries one message across and
// checks that it reads back. One test goes on through Split to the transport messages, while
// others damage a message or call out of turn and look at the state left behind. start must come
// before pass, and both handshake messages before Split.
struct Vector {
  std::map<std::string, std::string> fields;
  std::vector<Bytes> payloads;
  std::vector<Bytes> ciphertexts;

  Bytes get(const std::string& name) const { return from_hex(fields.at(name)); }
};

// Reads pairs of words. payload and ciphertext may repeat and keep the file's order, so equal
// indexes belong together. A field without a value would take the next name as its value, and a
// file that cannot be opened gives an empty Vector.
Vector load_vector() {
  Vector v;
  std::ifstream in(CORVANE_TEST_SOURCE_DIR "/secure/noise_ik_vector.txt");
  std::string name, value;
  while (in >> name) {
    if (name[0] == '#') {
      std::getline(in, value);
      continue;
    }
    in >> value;
    if (name == "payload") {
      v.payloads.push_back(from_hex(value));
    } else if (name == "ciphertext") {
      v.ciphertexts.push_back(from_hex(value));
    } else {
      v.fields[name] = value;
    }
  }
  return v;
}

KeyPair key_pair(const Bytes& priv) {
  KeyPair kp;
  std::memcpy(kp.priv, priv.data(), kDhLen);
  EXPECT_TRUE(x25519_public(kp.priv, kp.pub));
  return kp;
}

struct Ends {
  Handshake init;
  Handshake resp;
};

// Also begins afresh on an Ends already used, which is how a test gets back from a failed or
// finished handshake.
void start(const Vector& v, Ends* e) {
  const Bytes prologue = v.get("prologue");
  const KeyPair is = key_pair(v.get("init_static"));
  const KeyPair rs = key_pair(v.get("resp_static"));
  handshake_init(&e->init, Role::kInitiator, prologue.data(), prologue.size(), is, v.get("init_remote_static").data());
  handshake_init(&e->resp, Role::kResponder, prologue.data(), prologue.size(), rs, nullptr);
  handshake_set_ephemeral(&e->init, v.get("init_ephemeral").data());
  handshake_set_ephemeral(&e->resp, v.get("resp_ephemeral").data());
}

// Sends one handshake message from `from` to `to`; returns what went out.
Bytes pass(Handshake* from, Handshake* to, const Bytes& payload) {
  // The second message has less overhead, so this room suits both, and the returned length cuts
  // msg down. A failure, -1, becomes length 0 rather than a huge size.
  Bytes msg(payload.size() + kFirstMessageOverhead);
  const long n = handshake_write(from, payload.data(), payload.size(), msg.data(), msg.size());
  EXPECT_GT(n, 0);
  msg.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  Bytes got(msg.size());
  const long m = handshake_read(to, msg.data(), msg.size(), got.data(), got.size());
  EXPECT_EQ(m, static_cast<long>(payload.size()));
  got.resize(m < 0 ? 0 : static_cast<std::size_t>(m));
  EXPECT_EQ(got, payload);
  return msg;
}

TEST(NoiseVector, EveryMessageMatches) {
  const Vector v = load_vector();
  ASSERT_EQ(v.fields.at("protocol_name"), kProtocolName);
  ASSERT_EQ(v.payloads.size(), 6u);
  ASSERT_EQ(v.ciphertexts.size(), 6u);
  Ends e;
  start(v, &e);
  EXPECT_EQ(to_hex(pass(&e.init, &e.resp, v.payloads[0])), to_hex(v.ciphertexts[0]));
  EXPECT_EQ(to_hex(handshake_remote_static(e.resp), kDhLen),
            to_hex(key_pair(v.get("init_static")).pub, kDhLen));
  EXPECT_EQ(to_hex(pass(&e.resp, &e.init, v.payloads[1])), to_hex(v.ciphertexts[1]));
  EXPECT_EQ(to_hex(handshake_hash(e.init), kHashLen), to_hex(handshake_hash(e.resp), kHashLen));

  CipherState init_send, init_recv, resp_send, resp_recv;
  ASSERT_TRUE(handshake_split(&e.init, &init_send, &init_recv));
  ASSERT_TRUE(handshake_split(&e.resp, &resp_send, &resp_recv));
  // The transport messages alternate, the initiator first.
  for (std::size_t i = 2; i < 6; ++i) {
    SCOPED_TRACE(i);
    // Messages 0 and 1 were the handshake, so 2 and 4 come from the initiator and 3 and 5 from the
    // responder. Each direction has its own key and counts its nonces 0 and 1.
    const bool from_init = i % 2 == 0;
    const Bytes& pt = v.payloads[i];
    Bytes ct(pt.size() + kTagLen);
    ASSERT_TRUE(cipher_encrypt(from_init ? &init_send : &resp_send, nullptr, 0, pt.data(), pt.size(), ct.data()));
    EXPECT_EQ(to_hex(ct), to_hex(v.ciphertexts[i]));
    Bytes back(pt.size());
    ASSERT_TRUE(cipher_decrypt(from_init ? &resp_recv : &init_recv, nullptr, 0, ct.data(), ct.size(), back.data()));
    EXPECT_EQ(back, pt);
  }
}

// Compares the raw bytes, padding included, with a struct zeroed by memset; the step is copied
// over because a failed handshake keeps it.
bool all_zero_but_step(const Handshake& hs) {
  Handshake zero;
  std::memset(&zero, 0, sizeof zero);
  zero.step = hs.step;
  return std::memcmp(&zero, &hs, sizeof hs) == 0;
}

// A first message damaged in each of its parts, or cut, or read by a
// responder that is not the one the initiator addressed: refused, and the
// responder's whole state erased.
TEST(NoiseRefusals, DamagedFirstMessagesFailAndEraseTheState) {
  const Vector v = load_vector();
  // The message is a 32-byte ephemeral key, the encrypted static key (bytes 32 to 63) with its tag
  // (64 to 79), then the payload and its tag. Flips at 3, 37, 66 and 81 thus fall in one part
  // each.
  struct Case {
    const char* name;
    std::size_t flip;   // byte to flip, or SIZE_MAX
    std::size_t cut;    // bytes to drop from the end
    bool other_responder;
  };
  const Case cases[] = {
      {"ephemeral key", 3, 0, false},
      {"encrypted static key", kDhLen + 5, 0, false},
      {"static key's tag", 2 * kDhLen + 2, 0, false},
      {"payload", 2 * kDhLen + kTagLen + 1, 0, false},
      {"payload's tag", SIZE_MAX - 1, 0, false},
      {"one byte short", SIZE_MAX, 1, false},
      {"shorter than the overhead", SIZE_MAX, 16 + 1, false},
      {"another responder key", SIZE_MAX, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ends e;
    start(v, &e);
    const Bytes& pt = v.payloads[0];
    Bytes msg(pt.size() + kFirstMessageOverhead);
    ASSERT_EQ(handshake_write(&e.init, pt.data(), pt.size(), msg.data(), msg.size()), static_cast<long>(msg.size()));
    // SIZE_MAX - 1 stands for the last byte, whose index depends on the payload. It must be tested
    // first, or the next branch would use it as an index.
    if (c.flip == SIZE_MAX - 1) {
      msg.back() ^= 0x80;
    } else if (c.flip != SIZE_MAX) {
      msg[c.flip] ^= 0x01;
    }
    msg.resize(msg.size() - c.cut);
    if (c.other_responder) {
      KeyPair other;
      x25519_generate(&other);
      const Bytes prologue = v.get("prologue");
      // The message stays encrypted to the vector's responder key. No ephemeral key is set, since
      // the reading fails before one is needed.
      handshake_init(&e.resp, Role::kResponder, prologue.data(), prologue.size(), other, nullptr);
    }
    // Starts all zero, so plaintext written before the failure and left there would show below.
    Bytes got(msg.size());
    EXPECT_EQ(handshake_read(&e.resp, msg.data(), msg.size(), got.data(), got.size()), -1);
    EXPECT_EQ(e.resp.step, Step::kFailed);
    EXPECT_TRUE(all_zero_but_step(e.resp));
    EXPECT_EQ(got, Bytes(got.size(), 0)) << "no part of the payload is handed out";
  }
}

TEST(NoiseRefusals, OutOfTurnAndAfterFailureNothingMoves) {
  const Vector v = load_vector();
  Ends e;
  start(v, &e);
  std::uint8_t buf[256];
  // The responder may not speak first, nor the initiator read first.
  EXPECT_EQ(handshake_write(&e.resp, nullptr, 0, buf, sizeof buf), -1);
  EXPECT_EQ(handshake_read(&e.init, buf, sizeof buf, buf, sizeof buf), -1);
  // A call out of turn ends the handshake for good: the state is erased, and Split then fails too.
  EXPECT_TRUE(all_zero_but_step(e.init));
  CipherState a, b;
  EXPECT_FALSE(handshake_split(&e.init, &a, &b));

  // After a whole handshake neither end writes or reads another message.
  start(v, &e);
  pass(&e.init, &e.resp, v.payloads[0]);
  const Bytes second = pass(&e.resp, &e.init, v.payloads[1]);
  EXPECT_EQ(handshake_write(&e.resp, nullptr, 0, buf, sizeof buf), -1);
  EXPECT_EQ(handshake_write(&e.init, nullptr, 0, buf, sizeof buf), -1);
  // Run again so that the read meets an initiator that has just finished, not one that has already
  // refused a call. The fixed ephemeral keys repeat the same bytes, so the message kept in second
  // still belongs to this run.
  start(v, &e);
  pass(&e.init, &e.resp, v.payloads[0]);
  pass(&e.resp, &e.init, v.payloads[1]);
  EXPECT_EQ(handshake_read(&e.init, second.data(), second.size(), buf, sizeof buf), -1);
}

TEST(NoiseCipher, NonceIsFourZeroBytesThenTheCounterLittleEndian) {
  std::uint8_t n[kNonceLen];
  // Eight different bytes make the order visible: the lowest, 08, comes first, right after the
  // four zeros.
  chachapoly_nonce(0x0102030405060708ull, n);
  const std::uint8_t want[kNonceLen] = {0, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1};
  EXPECT_EQ(std::memcmp(n, want, kNonceLen), 0);
}

TEST(NoiseCipher, ASpentNonceIsRefused) {
  CipherState cs;
  const std::uint8_t key[kKeyLen] = {1};
  cipher_init(&cs, key);
  // Set by hand, without counting up to it. Both directions must stop here, since a nonce used
  // twice under one key breaks the cipher.
  cs.n = kNonceSpent;
  std::uint8_t out[kTagLen + 1];
  const std::uint8_t in[1] = {7};
  EXPECT_FALSE(cipher_encrypt(&cs, nullptr, 0, in, 1, out));
  EXPECT_FALSE(cipher_decrypt(&cs, nullptr, 0, out, sizeof out, out));
}

}  // namespace
}  // namespace corvane::secure
