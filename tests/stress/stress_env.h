// The size of a stress run: the CI form by default, the full form when
// CORVANE_STRESS_FULL is set in the environment.
#ifndef CORVANE_TESTS_STRESS_ENV_H
#define CORVANE_TESTS_STRESS_ENV_H

#include <cstdlib>

namespace corvane::test {

inline bool full_stress() { return std::getenv("CORVANE_STRESS_FULL") != nullptr; }

}  // namespace corvane::test

#endif
