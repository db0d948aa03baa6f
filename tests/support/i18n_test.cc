// Message catalogues, built with gencat for the test and found on NLSPATH.
#include <corvane/i18n.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "helpers.h"

namespace {

using corvane::test::run_program;
using corvane::test::TempDir;
using corvane::test::write_file;

// Builds a small message catalogue once for the whole suite and checks lookups against it through
// NLSPATH. Each test gets fresh descriptors, which an init or a first lookup opens and links onto
// the global kalv_i18n_cat_list; the cleanup in TearDown closes them and empties that list. The
// tests also pin down whether a returned pointer is shared text, a heap copy or the caller's own
// default.
constexpr char kSource[] =
    "$set 1\n"
    "1 Hello from the catalogue\n"
    "2 Second message\n"
    "$set 2\n"
    "1 Set two speaking\n";

class Catalogue : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    write_file(dir_->file("corvane_test.msg"), kSource);
    // gencat takes the catalogue to write first and the source second. A failure is only recorded
    // in built_, so the tests skip rather than fail where the tool is absent.
    const auto made = run_program({"gencat", dir_->file("corvane_test.cat"),
                                   dir_->file("corvane_test.msg")});
    built_ = made.status == 0;
    if (!built_) std::fprintf(stderr, "gencat failed (%d): %s\n", made.status, made.err.c_str());
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (!built_) GTEST_SKIP() << "no gencat to build the catalogue";
    // %N stands for the catalogue name, so corvane_test resolves to corvane_test.cat in the
    // temporary directory.
    setenv("NLSPATH", (dir_->path() + "/%N.cat").c_str(), 1);
  }
  void TearDown() override {
    // The list points at descriptors inside this fixture object, so it must be emptied before the
    // object goes, or the next test would start with dangling links.
    kalv_cleanup_i18n();
    unsetenv("NLSPATH");
  }

  static TempDir* dir_;
  static bool built_;
  i18n_desc set1_{"corvane_test", "tst", 1, nullptr, nullptr};
  i18n_desc set2_{"corvane_test", "tst", 2, nullptr, nullptr};
  i18n_desc absent_{"corvane_absent", "abs", 1, nullptr, nullptr};
};

TempDir* Catalogue::dir_ = nullptr;
bool Catalogue::built_ = false;

struct FreeText {
  void operator()(char* p) const { std::free(p); }
};

TEST_F(Catalogue, TranslatesFromTheCatalogue) {
  EXPECT_STREQ(kalv_translate_i18n(&set1_, 1, "hello", 0), "Hello from the catalogue");
  EXPECT_STREQ(kalv_translate_i18n(&set1_, 2, "second", 0), "Second message");
  EXPECT_STREQ(kalv_translate_i18n(&set2_, 1, "two", 0), "Set two speaking");

  char* shared = kalv_translate_i18n(&set1_, 1, "hello", 0);
  std::unique_ptr<char, FreeText> copy(kalv_translate_i18n(&set1_, 1, "hello", 1));
  EXPECT_STREQ(copy.get(), "Hello from the catalogue");
  EXPECT_NE(copy.get(), shared);
}

TEST_F(Catalogue, InitialisingTwiceOpensAndLinksOnce) {
  EXPECT_EQ(kalv_init_i18n(&set1_), 0);
  ASSERT_NE(set1_.catd, nullptr);
  const nl_catd first = set1_.catd;
  EXPECT_EQ(kalv_init_i18n(&set1_), 0);
  EXPECT_EQ(set1_.catd, first);
  // Linking the descriptor twice would make its next point at itself, a list without an end.
  EXPECT_EQ(kalv_i18n_cat_list, &set1_);
  EXPECT_EQ(set1_.next, nullptr);
}

// With no catalogue open, the default comes back uncopied even when a copy is requested, so the
// result must not be freed.
TEST_F(Catalogue, WithoutCatalogueTheDefaultPointerItself) {
  static const char kText[] = "built-in text";
  EXPECT_EQ(kalv_init_i18n(&absent_), -1);
  EXPECT_EQ(absent_.catd, nullptr);
  EXPECT_EQ(kalv_i18n_cat_list, nullptr);
  EXPECT_EQ(kalv_translate_i18n(&absent_, 1, kText, 0), kText);
  EXPECT_EQ(kalv_translate_i18n(&absent_, 1, kText, 1), kText);
  EXPECT_EQ(kalv_i18n_cat_list, nullptr);

  // Nothing found anywhere on the path either.
  unsetenv("NLSPATH");
  EXPECT_EQ(kalv_translate_i18n(&set1_, 1, kText, 1), kText);
  EXPECT_EQ(set1_.catd, nullptr);
}

// With the catalogue open, a copy request is honoured for the default too. Message 2 exists only
// in set 1, so set 2 falls back as well.
TEST_F(Catalogue, MissingMessageGivesTheDefault) {
  static const char kText[] = "fallback";
  EXPECT_EQ(kalv_translate_i18n(&set1_, 99, kText, 0), kText);
  std::unique_ptr<char, FreeText> copy(kalv_translate_i18n(&set1_, 99, kText, 1));
  EXPECT_NE(copy.get(), kText);
  EXPECT_STREQ(copy.get(), kText);
  EXPECT_EQ(kalv_translate_i18n(&set2_, 2, kText, 0), kText);
}

TEST_F(Catalogue, ListNewestFirstAndCleanupReopens) {
  EXPECT_EQ(kalv_init_i18n(&set1_), 0);
  EXPECT_EQ(kalv_init_i18n(&set2_), 0);
  EXPECT_EQ(kalv_i18n_cat_list, &set2_);
  EXPECT_EQ(set2_.next, &set1_);
  EXPECT_EQ(set1_.next, nullptr);

  EXPECT_EQ(kalv_cleanup_i18n(), 0);
  EXPECT_EQ(kalv_i18n_cat_list, nullptr);
  EXPECT_EQ(set1_.catd, nullptr);
  EXPECT_EQ(set2_.catd, nullptr);

  // The next lookup opens again and links anew.
  EXPECT_STREQ(kalv_translate_i18n(&set1_, 1, "hello", 0), "Hello from the catalogue");
  EXPECT_NE(set1_.catd, nullptr);
  EXPECT_EQ(kalv_i18n_cat_list, &set1_);
  EXPECT_EQ(set1_.next, nullptr);
  EXPECT_EQ(kalv_cleanup_i18n(), 0);
  EXPECT_EQ(kalv_cleanup_i18n(), 0);
  EXPECT_EQ(kalv_i18n_cat_list, nullptr);
}

}  // namespace
