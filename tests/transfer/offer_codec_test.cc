// The grant's offer tail on the wire: read in the sender's byte order,
// exactly kOfferSize bytes after the ranges or none at all.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "transfer/codec.h"

namespace {

using namespace corvane::transfer;

constexpr std::uint8_t kBigEndian = 0x00;
constexpr std::uint8_t kLittleEndian = 0x10;
// The high four bits of int_char_rep give the integer order, zero for big-endian. encode_offer is
// given no order, so this picks the bytes expected from it.
const bool kLocalLittle = (rpc__local_drep.int_char_rep & 0xF0) != 0;

// A grant (window 64, one range 2-3) and its bytes in both orders.
const std::vector<unsigned char> kAckBe = {0, 0, 0, 64, 0, 1, 0, 1, 0x03, 0xb0, 0, 8, 0, 1, 0, 2, 0, 2, 0, 3};
// Each integer is reversed within its own width: 0x03b0 becomes 0xb0, 0x03. The bytes 0, 2 at
// offsets 14 and 15 are the same in both forms.
const std::vector<unsigned char> kAckLe = {64, 0, 0, 0, 1, 0, 1, 0, 0xb0, 0x03, 8, 0, 1, 0, 0, 2, 2, 0, 3, 0};

// Sixteen different bytes, 0xa0 to 0xaf, so a shifted or reversed digest cannot compare equal. The
// digest is the same in either order.
std::vector<unsigned char> digest() {
  std::vector<unsigned char> d;
  for (int i = 0; i < 16; ++i) d.push_back(static_cast<unsigned char>(0xa0 + i));
  return d;
}

std::vector<unsigned char> operator+(std::vector<unsigned char> a, const std::vector<unsigned char>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(OfferTail, ReadInTheSendersOrder) {
  // 0x100002000 needs more than 32 bits, so losing the high half or exchanging the halves would
  // show.
  const std::vector<unsigned char> len_be = {0, 0, 0, 1, 0, 0, 0x20, 0};
  const std::vector<unsigned char> len_le = {0, 0x20, 0, 0, 1, 0, 0, 0};
  for (const auto& [bytes, drep0] :
       {std::pair{kAckBe + len_be + digest(), kBigEndian}, std::pair{kAckLe + len_le + digest(), kLittleEndian}}) {
    SCOPED_TRACE(drep0 == kBigEndian ? "big-endian" : "little-endian");
    AckBody a{};
    // The grant is decoded first, as decode_offer takes the result along with the same bytes.
    ASSERT_TRUE(decode_ack(bytes.data(), bytes.size(), drep0, &a));
    bool present = false;
    ResumeOffer o{};
    ASSERT_TRUE(decode_offer(bytes.data(), bytes.size(), drep0, a, &present, &o));
    EXPECT_TRUE(present);
    EXPECT_EQ(o.length, 0x100002000ull);
    EXPECT_EQ(std::vector<unsigned char>(o.digest, o.digest + 16), digest());
  }
  ResumeOffer o{0x100002000ull, {}};
  for (int i = 0; i < 16; ++i) o.digest[i] = static_cast<unsigned char>(0xa0 + i);
  std::vector<unsigned char> out(kOfferSize);
  // Cutting to the returned size makes the comparison check that count as well as the bytes.
  out.resize(encode_offer(o, out.data()));
  EXPECT_EQ(out, (kLocalLittle ? len_le : len_be) + digest());
}

TEST(OfferTail, OnlyNoneOrAWholeOfferIsRead) {
  const std::uint8_t local = rpc__local_drep.int_char_rep;
  const std::vector<unsigned char>& ack = kLocalLittle ? kAckLe : kAckBe;
  std::vector<unsigned char> offer(kOfferSize);
  encode_offer(ResumeOffer{4096, {1}}, offer.data());
  std::vector<unsigned char> zero(kOfferSize);
  // Only the length differs from the offer above, so a refusal can only come from the zero.
  encode_offer(ResumeOffer{0, {1}}, zero.data());
  const struct {
    const char* what;
    std::vector<unsigned char> body;
    bool ok;
    bool present;
  } cases[] = {
      {"no tail: today's grant", ack, true, false},
      {"a whole offer", ack + offer, true, true},
      {"one byte of it", ack + std::vector<unsigned char>(1, 0), false, false},
      {"an offer less its last byte", ack + std::vector<unsigned char>(offer.begin(), offer.end() - 1), false, false},
      {"an offer and a byte more", ack + offer + std::vector<unsigned char>(1, 0), false, false},
      {"an offer of nothing", ack + zero, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AckBody a{};
    ASSERT_TRUE(decode_ack(c.body.data(), c.body.size(), local, &a));
    // Starts as the opposite of what is expected, so decode_offer must set it even when it returns
    // false.
    bool present = !c.present;
    ResumeOffer o{};
    EXPECT_EQ(decode_offer(c.body.data(), c.body.size(), local, a, &present, &o), c.ok);
    EXPECT_EQ(present, c.present);
    if (c.present) {
      EXPECT_EQ(o.length, 4096u);
    }
  }
}

}  // namespace
