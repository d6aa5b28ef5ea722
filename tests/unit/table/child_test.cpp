/*
 * Runs real system programs through run_child and checks how output, exit status, signals and the
 * time limit are reported, and how programs are found.
 */
#include "table/child.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>

#include "common/files.h"

namespace {

using namespace std::chrono_literals;

TEST(Child, CapturesOutputAndStatus) {
  const auto r = rowstack::run_child({"/bin/sh", "-c", "echo out; echo err >&2; exit 3"}, 30s);
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");
  ASSERT_TRUE(r.exit_status);
  EXPECT_EQ(*r.exit_status, 3);
  EXPECT_FALSE(r.ok());
  // Arguments reach the program as they are: no shell reads them.
  const auto e = rowstack::run_child({"/bin/echo", "a b", "$HOME", ";", "|"}, 30s);
  EXPECT_TRUE(e.ok());
  EXPECT_EQ(e.out, "a b $HOME ; |\n");
  // Standard input is empty, not the caller's.
  EXPECT_EQ(rowstack::run_child({"/bin/cat"}, 30s).out, "");
}

TEST(Child, TimeLimitKillsTheChild) {
  const auto start = std::chrono::steady_clock::now();
  const auto r = rowstack::run_child({"/bin/sleep", "30"}, 300ms);
  // The child would sleep 30 s, so ending below 10 s shows it was stopped, with room for a slow
  // machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(r.timed_out);
  // A child ended by a signal has no exit status; the signal is reported in its own field.
  EXPECT_FALSE(r.exit_status);
  EXPECT_EQ(r.signal, SIGTERM);
  // A child that ignores the request is killed.
  const auto k = rowstack::run_child({"/bin/sh", "-c", "trap '' TERM; sleep 30"}, 300ms);
  EXPECT_TRUE(k.timed_out);
  EXPECT_EQ(k.signal, SIGKILL);
  EXPECT_FALSE(r.ok());
}

TEST(Child, ProgramThatCannotStart) {
  // Failure to start is an exception, not a result with a nonzero status, so callers must handle
  // both.
  EXPECT_THROW(rowstack::run_child({"/nonexistent/vq9"}, 30s), vq9::FileError);
  EXPECT_FALSE(rowstack::find_program("no-such-program-here"));
  const auto sh = rowstack::find_program("sh");
  ASSERT_TRUE(sh);
  EXPECT_EQ(sh->front(), '/');
}

}  // namespace
