// Internals of module loading shared with the tests.
#ifndef CORVANE_SUPPORT_MODULES_INTERNAL_H
#define CORVANE_SUPPORT_MODULES_INTERNAL_H

namespace corvane::support {

// The directory searched second, with its final "/": the build's setting.
inline constexpr char kDefaultModuleBase[] = CORVANE_DLL_BASE;

// Makes base (kept by pointer, so it must outlive its use) the directory
// searched second; null restores the build's setting. For the tests, which
// cannot place modules in the build's directory.
void set_module_base(const char* base);

}  // namespace corvane::support

#endif
