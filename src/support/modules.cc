// Shared modules loaded by name through the platform's loader.
#include "support/modules_internal.h"

#include <corvane/modules.h>
#include <corvane/pfm.h>
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace corvane::support {
namespace {

constexpr status_t kLoadFailed = 0x1D01001Fu;
constexpr std::size_t kPathSize = 256;

const char* module_base = kDefaultModuleBase;

const char* loader_error() {
  const char* text = dlerror();
  return text != nullptr ? text : "";
}

}  // namespace

void set_module_base(const char* base) { module_base = base != nullptr ? base : kDefaultModuleBase; }

}  // namespace corvane::support

using namespace corvane::support;

kalv_slnk_library_id_t* kalv_slnk_allocate_library_id() {
  auto* id = static_cast<kalv_slnk_library_id_t*>(std::malloc(sizeof(kalv_slnk_library_id_t)));
  if (id != nullptr) id->handle = nullptr;
  return id;
}

// Loading and unloading hold faults inhibited: the loader opens and maps
// the file and takes its own lock, and a fault in the middle, or between its
// return and the store into the id, would leave them behind.
void kalv_slnk_load_library(const char* name, kalv_slnk_library_id_t* id, status_t* status) {
  *status = 0;
  pfm__inhibit_faults();
  id->handle = dlopen(name, RTLD_NOW);
  if (id->handle == nullptr) {
    const std::size_t base_len = std::strlen(module_base);
    const std::size_t name_len = std::strlen(name);
    // A name that does not fit after the base is not cut into another name.
    if (base_len + name_len < kPathSize) {
      char path[kPathSize];
      std::memcpy(path, module_base, base_len);
      std::memcpy(path + base_len, name, name_len + 1);
      id->handle = dlopen(path, RTLD_NOW);
    }
  }
  pfm__enable_faults();
  if (id->handle == nullptr) {
    std::printf("Error loading module %s, dlerror: %s\n", name, loader_error());
    *status = kLoadFailed;
    return;
  }
  dlerror();  // a first attempt's failure is no error of this load
}

void* kalv_slnk_get_proc_addr(kalv_slnk_library_id_t* id, const char* name, status_t* status) {
  dlerror();
  // An id that holds no module has nothing to look in: a null handle would
  // search the process itself and hand back one of its symbols.
  void* address = id->handle != nullptr ? dlsym(id->handle, name) : nullptr;
  if (address == nullptr) {
    std::printf("Error looking up procedure %s\n,%s\n", name, loader_error());
    *status = kLoadFailed;
  }
  return address;
}

void kalv_slnk_free_library(kalv_slnk_library_id_t* id, status_t* /*status*/) {
  pfm__inhibit_faults();
  if (id->handle != nullptr) dlclose(id->handle);
  id->handle = nullptr;
  pfm__enable_faults();
}

void kalv_slnk_free_library_id(kalv_slnk_library_id_t* id, status_t* /*status*/) { std::free(id); }
