#pragma once
// Tests that only root can run. Elsewhere they skip, but under CI (CI=true) they fail instead, so
// that a run which lost its root never passes without them unnoticed.
#include <gtest/gtest.h>

namespace kvx::test {

bool running_as_root();
bool running_under_ci();

}  // namespace kvx::test

// First in a root-only test's body; `why` says what needs root.
#define KVX_ROOT_ONLY(why)                                                  \
  do {                                                                      \
    if (!::kvx::test::running_as_root()) {                                  \
      if (::kvx::test::running_under_ci()) {                                \
        FAIL() << "root-only test not run as root under CI: " << (why);     \
      }                                                                     \
      GTEST_SKIP() << (why);                                                \
    }                                                                       \
  } while (false)
