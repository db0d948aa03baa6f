// Loading shared modules that the test suite builds.
#include <corvane/modules.h>
#include <corvane/pfm.h>
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "capture.h"
#include "fault_stream.h"
#include "helpers.h"
#include "support/modules_internal.h"

namespace {

using corvane::support::set_module_base;
using corvane::test::capture_fd;
using corvane::test::TempDir;

constexpr status_t kLoadFailed = 0x1D01001Fu;
const std::string kModules = CORVANE_TMOD_DIR;
const std::string kBase = kModules + "/base/";

// What the loader itself says about a failure to load path.
std::string loader_error_for(const std::string& path) {
  if (void* h = dlopen(path.c_str(), RTLD_NOW)) {
    dlclose(h);
    return "(loaded)";
  }
  return dlerror();
}

class Modules : public ::testing::Test {
 protected:
  void SetUp() override {
    set_module_base(kBase.c_str());
    id_ = kalv_slnk_allocate_library_id();
    ASSERT_NE(id_, nullptr);
  }
  void TearDown() override {
    status_t st = 0;
    if (id_ != nullptr) {
      kalv_slnk_free_library(id_, &st);
      kalv_slnk_free_library_id(id_, &st);
    }
    set_module_base(nullptr);
  }

  // Loads name and returns what was printed.
  std::string load(const std::string& name) {
    return capture_fd(1, [&] { kalv_slnk_load_library(name.c_str(), id_, &status_); });
  }
  // The id of the loaded test module.
  int module_id() {
    status_t st = 0;
    auto* fn = reinterpret_cast<int (*)()>(kalv_slnk_get_proc_addr(id_, "corvane_tmod_id", &st));
    EXPECT_EQ(st, 0u);
    return fn != nullptr ? fn() : -1;
  }

  kalv_slnk_library_id_t* id_ = nullptr;
  status_t status_ = 0xDEAD;
};

TEST_F(Modules, AllocatedIdHoldsNoModule) { EXPECT_EQ(id_->handle, nullptr); }

TEST_F(Modules, PlatformSearchFirst) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's loader wrapper calls the loader from its own library,
  // so this program's run path is not searched.
  GTEST_SKIP() << "the run path is not searched under the address sanitizer";
#endif
  // The same name lies in the base directory too; the first attempt wins.
  EXPECT_EQ(load("libcorvane_tmod.so"), "");
  EXPECT_EQ(status_, 0u);
  ASSERT_NE(id_->handle, nullptr);
  EXPECT_EQ(module_id(), 1);
}

// A name with a directory part is the platform's to resolve, here against
// the working directory, before the base directory is tried.
TEST_F(Modules, RelativePathFirst) {
  TempDir base;
  ASSERT_EQ(mkdir(base.file("search").c_str(), 0755), 0);
  ASSERT_EQ(symlink((kModules + "/base/libcorvane_tmod.so").c_str(), base.file("search/libcorvane_tmod.so").c_str()), 0);
  const std::string base_dir = base.path() + "/";
  set_module_base(base_dir.c_str());
  char saved[4096];
  ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
  ASSERT_EQ(chdir(kModules.c_str()), 0);
  const std::string out = load("search/libcorvane_tmod.so");
  ASSERT_EQ(chdir(saved), 0);
  EXPECT_EQ(out, "");
  EXPECT_EQ(status_, 0u);
  EXPECT_EQ(module_id(), 1);

  // Elsewhere only the base directory holds it.
  status_t st = 0;
  kalv_slnk_free_library(id_, &st);
  EXPECT_EQ(load("search/libcorvane_tmod.so"), "");
  EXPECT_EQ(status_, 0u);
  EXPECT_EQ(module_id(), 2);
}

TEST_F(Modules, BaseDirectorySecond) {
  EXPECT_EQ(load("libcorvane_tmod_only.so"), "");
  EXPECT_EQ(status_, 0u);
  ASSERT_NE(id_->handle, nullptr);
  EXPECT_EQ(module_id(), 3);
  EXPECT_EQ(dlerror(), nullptr) << "the first attempt's failure was left pending";
}

TEST_F(Modules, FoundNowhere) {
  const std::string name = "libcorvane_tmod_none.so";
  const std::string expected = "Error loading module " + name + ", dlerror: " + loader_error_for(kBase + name) + "\n";
  EXPECT_EQ(load(name), expected);
  EXPECT_EQ(status_, kLoadFailed);
  EXPECT_EQ(id_->handle, nullptr);
}

TEST_F(Modules, DefaultBaseIsTheBuildSetting) {
  set_module_base(nullptr);
  const std::string name = "libcorvane_tmod_only.so";
  const std::string expected = "Error loading module " + name + ", dlerror: " +
                               loader_error_for(std::string(CORVANE_DLL_BASE) + name) + "\n";
  EXPECT_EQ(load(name), expected);
  EXPECT_EQ(status_, kLoadFailed);
}

TEST_F(Modules, ImmediateBindingRefusesUnresolvedModules) {
  const std::string name = "libcorvane_tmod_unresolved.so";
  const std::string out = load(name);
  EXPECT_EQ(out, "Error loading module " + name + ", dlerror: " + loader_error_for(kBase + name) + "\n");
  EXPECT_NE(out.find("corvane_tmod_missing"), std::string::npos) << out;
  EXPECT_EQ(status_, kLoadFailed);
  EXPECT_EQ(id_->handle, nullptr);
}

// The path buffer holds 256 bytes: a name that does not fit after the base
// is not cut short into the name of some other module.
TEST_F(Modules, NameTooLongForThePath) {
  TempDir dir;
  const std::string base = dir.path() + "/";
  set_module_base(base.c_str());
  const std::size_t fits = 255 - base.size();
  const std::string module = kModules + "/base/libcorvane_tmod_only.so";
  const std::string longest(fits, 'm'), too_long(fits + 1, 'm');
  ASSERT_EQ(symlink(module.c_str(), (base + longest).c_str()), 0);

  EXPECT_EQ(load(longest), "");
  EXPECT_EQ(status_, 0u);
  EXPECT_EQ(module_id(), 3);
  status_t st = 0;
  kalv_slnk_free_library(id_, &st);

  const std::string expected = "Error loading module " + too_long + ", dlerror: " + loader_error_for(too_long) + "\n";
  EXPECT_EQ(load(too_long), expected);
  EXPECT_EQ(status_, kLoadFailed);
  EXPECT_EQ(id_->handle, nullptr);
}

TEST_F(Modules, LookupFailureKeepsItsStatusUntilSet) {
  ASSERT_EQ(load("libcorvane_tmod.so"), "");
  void* handle = id_->handle;
  dlerror();
  dlsym(handle, "corvane_no_such_procedure");
  const std::string loader = dlerror();

  status_t st = 0;
  void* addr = nullptr;
  const std::string out =
      capture_fd(1, [&] { addr = kalv_slnk_get_proc_addr(id_, "corvane_no_such_procedure", &st); });
  EXPECT_EQ(addr, nullptr);
  EXPECT_EQ(out, "Error looking up procedure corvane_no_such_procedure\n," + loader + "\n");
  EXPECT_EQ(st, kLoadFailed);

  // A later lookup that succeeds leaves the status alone.
  EXPECT_EQ(capture_fd(1, [&] { addr = kalv_slnk_get_proc_addr(id_, "corvane_tmod_id", &st); }), "");
  EXPECT_NE(addr, nullptr);
  EXPECT_EQ(st, kLoadFailed);
}

// An id whose load failed, or that never held a module, holds nothing to
// look in: not even the process's own symbols are found through it.
TEST_F(Modules, LookupInAnIdWithNoModuleFails) {
  struct Case {
    const char* what;
    const char* load;  // null: never loaded
  };
  const Case cases[] = {{"never loaded", nullptr}, {"failed load", "libcorvane_tmod_none.so"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.load != nullptr) {
      load(c.load);
      ASSERT_EQ(status_, kLoadFailed);
    }
    for (const char* name : {"printf", "kalv_slnk_get_proc_addr"}) {
      status_t st = 0;
      void* addr = reinterpret_cast<void*>(1);
      const std::string out = capture_fd(1, [&] { addr = kalv_slnk_get_proc_addr(id_, name, &st); });
      EXPECT_EQ(addr, nullptr) << name;
      EXPECT_EQ(st, kLoadFailed) << name;
      EXPECT_EQ(out, std::string("Error looking up procedure ") + name + "\n,\n");
    }
  }
}

TEST_F(Modules, FreeingUnloadsAndForgets) {
  ASSERT_EQ(load("libcorvane_tmod.so"), "");
  status_t st = 0x1234;
  kalv_slnk_free_library(id_, &st);
  EXPECT_EQ(id_->handle, nullptr);
  EXPECT_EQ(st, 0x1234u);
  kalv_slnk_free_library_id(id_, &st);
  EXPECT_EQ(st, 0x1234u);
  id_ = nullptr;
}

constexpr int kLoadFaults = 500;
kalv_slnk_library_id_t* faulted_id = nullptr;

void load_and_free() {
  status_t st = 1;
  kalv_slnk_load_library("libcorvane_tmod.so", faulted_id, &st);
  kalv_slnk_free_library(faulted_id, &st);
}

// The id is the caller's record: what it holds is freed by the caller.
void free_what_the_id_holds() {
  status_t ignored = 0;
  kalv_slnk_free_library(faulted_id, &ignored);
}

// Returns what went wrong, or null.
const char* load_under_interrupts() {
  set_module_base(kBase.c_str());
  faulted_id = kalv_slnk_allocate_library_id();
  const int before = corvane::test::open_descriptors();
  corvane::test::FaultStream stream;
  stream.work = load_and_free;
  stream.on_landing = free_what_the_id_holds;
  stream.faults_wanted = kLoadFaults;
  stream.period_ns = 23 * 1000;
  const int faults = corvane::test::run_under_interrupts(stream);
  std::fprintf(stderr, "%d faults\n", faults);
  if (faults < kLoadFaults) return "too few faults arrived";
  if (faulted_id->handle != nullptr) return "the id still holds a module";
  if (corvane::test::open_descriptors() != before) return "descriptors left open";
  const std::string path = kBase + "libcorvane_tmod.so";
  if (dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD) != nullptr) return "the module was left loaded";
  return nullptr;
}

// A fault (here an interrupt) arriving anywhere in loading or unloading
// leaves no module loaded behind the caller's back and no descriptor open.
TEST(ModulesDeathTest, FaultsDuringLoadingLeaveNothingLoadedOrOpen) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        corvane::test::exit_with_check(load_under_interrupts());
      },
      ::testing::ExitedWithCode(0), "faults");
}

}  // namespace
