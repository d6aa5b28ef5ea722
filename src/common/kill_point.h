// A hook for crash tests: a program stops dead (SIGKILL, no clean-up) at a
// named point between two steps of its work when the environment variable
// VQ9_TEST_KILL_AT names that point, so an end-to-end test can show what the
// next run makes of exactly that state. Without the variable it does nothing.
#pragma once

#include <csignal>
#include <cstdlib>
#include <cstring>

namespace vq9 {

inline void kill_point(const char* name) {
  const char* at = std::getenv("VQ9_TEST_KILL_AT");
  if (at != nullptr && std::strcmp(at, name) == 0) std::raise(SIGKILL);
}

}  // namespace vq9
