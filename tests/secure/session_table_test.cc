// The lookup of open sessions by receiver index, through opens and closes
// in an order that makes removal move entries, and sessions sharing an
// index.
#include <corvane/secure.h>
#include <gtest/gtest.h>

#include <vector>

#include "secure/session_internal.h"

namespace corvane::secure {
namespace {

bool is(secure__session_t* s, void* want) { return s == want; }

void register_type() {
  status_t st = 1;
  secure__register(11, &st);
  ASSERT_EQ(st, 0u);
}

bool findable(secure__session_t* s) { return table_find(s->recv_index, is, s) == s; }

TEST(SessionTable, EveryOpenSessionIsFoundAfterOthersClose) {
  register_type();
  std::vector<secure__session_t*> open;
  for (unsigned i = 0; i < 200; ++i) {
    unsigned char key[secure__key_len] = {static_cast<unsigned char>(i), static_cast<unsigned char>(i >> 8), 1};
    status_t st = 1;
    open.push_back(secure__open(key, key, &st));
    ASSERT_EQ(st, 0u);
  }
  // Close every third, then check all the rest.
  std::vector<secure__session_t*> kept;
  for (std::size_t i = 0; i < open.size(); ++i) {
    if (i % 3 == 0) {
      secure__close(open[i]);
    } else {
      kept.push_back(open[i]);
    }
  }
  for (secure__session_t* s : kept) EXPECT_TRUE(findable(s));
  for (secure__session_t* s : kept) secure__close(s);
}

TEST(SessionTable, SessionsSharingAnIndexAreAllVisited) {
  register_type();
  // The same receiving key twice gives the same index.
  const unsigned char key[secure__key_len] = {42};
  status_t st = 1;
  secure__session_t* one = secure__open(key, key, &st);
  secure__session_t* two = secure__open(key, key, &st);
  ASSERT_EQ(one->recv_index, two->recv_index);
  EXPECT_EQ(table_count(one->recv_index), 2u);
  EXPECT_TRUE(findable(one));
  EXPECT_TRUE(findable(two));
  secure__close(one);
  EXPECT_TRUE(findable(two));
  EXPECT_EQ(table_count(two->recv_index), 1u);
  secure__close(two);
}

}  // namespace
}  // namespace corvane::secure
