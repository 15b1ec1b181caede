/*
 * Tests run_program, which runs a program with its arguments directly and returns its stdout, its
 * stderr and the raw wait status. It can also add environment variables or replace existing ones.
 * Start failures come back as error text rather than a result. Other cases check that two full
 * pipes do not deadlock and that the child starts with no signal blocked.
 */
#include "platform/run_program.h"
#include "support/temp_dir.h"

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace korvanta {
namespace {

TEST(RunProgram, CapturesBothStreamsAndStatus) {
  struct Case {
    std::string script;
    std::string out, err;
    int exit_code;
  } cases[] = {
      {"printf out; printf err >&2", "out", "err", 0},
      {"echo x >&2; exit 3", "", "x\n", 3},
      // Stdin is the null device: cat ends at once.
      {"cat; echo done", "done\n", "", 0},
  };
  for (const auto& c : cases) {
    // Any shell behaviour comes from `sh -c`, not from run_program.
    auto r = run_program("sh", {"-c", c.script});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->out, c.out) << c.script;
    EXPECT_EQ(r->err, c.err) << c.script;
    // wait_status is the raw status, so WIFEXITED must hold before WEXITSTATUS means anything.
    ASSERT_TRUE(WIFEXITED(r->wait_status));
    EXPECT_EQ(WEXITSTATUS(r->wait_status), c.exit_code);
    EXPECT_EQ(r->success(), c.exit_code == 0);
  }
}

TEST(RunProgram, BothPipesFullAtOnce) {
  // Each stream well past a pipe's capacity, interleaved, must not deadlock.
  auto r = run_program("sh", {"-c", "i=0; while [ $i -lt 3000 ]; do echo 0123456789012345678901234567890123456789; "
                                    "echo 0123456789012345678901234567890123456789 >&2; i=$((i+1)); done"});
  ASSERT_TRUE(r);
  // Each line is 40 digits plus a newline, so each stream carries 3000 × 41 = 123000 bytes,
  // written alternately. run_program has to drain both pipes as data arrives.
  EXPECT_EQ(r->out.size(), 3000u * 41);
  EXPECT_EQ(r->err.size(), 3000u * 41);
}

TEST(RunProgram, ArgumentsAreNotInterpreted) {
  // printf repeats its format for each argument. Each argument comes back verbatim followed by
  // "|", which shows no shell expanded them.
  auto r = run_program("printf", {"%s|", "a b", "$(echo no)", ";rm -rf x", "*"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "a b|$(echo no)|;rm -rf x|*|");
}

TEST(RunProgram, ExtraEnvironmentReplacesAndAdds) {
  auto r = run_program("sh", {"-c", "printf '%s,%s' \"$HOME\" \"$KORVANTA_TEST_VALUE\""},
                       {{"HOME", "/nowhere"}, {"KORVANTA_TEST_VALUE", "v=1"}});
  ASSERT_TRUE(r);
  // HOME is replaced, not kept, and the new variable is added.
  EXPECT_EQ(r->out, "/nowhere,v=1");
}

TEST(RunProgram, StartFailuresAreValues) {
  testing::TempDir dir;
  // The file is written without execute permission, so exec fails with EACCES rather than ENOENT.
  std::ofstream(dir / "plain") << "not a program";
  struct Case {
    std::filesystem::path program;
    std::string text;
  } cases[] = {
      {"korvanta-no-such-program", "No such file or directory (os error 2)"},
      {dir / "missing", "No such file or directory (os error 2)"},
      {dir / "plain", "Permission denied (os error 13)"},
  };
  for (const auto& c : cases) {
    auto r = run_program(c.program, {});
    ASSERT_FALSE(r) << c.program;
    EXPECT_EQ(r.error(), c.text);
  }
}

TEST(RunProgram, SignalledChild) {
  // The shell kills itself with signal 9, so the status is a signal and no exit code.
  auto r = run_program("sh", {"-c", "kill -9 $$"});
  ASSERT_TRUE(r);
  ASSERT_TRUE(WIFSIGNALED(r->wait_status));
  EXPECT_EQ(WTERMSIG(r->wait_status), 9);
  EXPECT_FALSE(r->success());
}

TEST(RunProgram, ChildStartsWithNoSignalBlocked) {
  std::string blocked;
  // Run on a thread that blocks every signal. grep reports the child's own blocked mask, which
  // must be empty.
  std::thread([&] {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    auto r = run_program("grep", {"SigBlk", "/proc/self/status"});
    blocked = r ? r->out : r.error();
  }).join();
  EXPECT_EQ(blocked, "SigBlk:\t0000000000000000\n");
}

}  // namespace
}  // namespace korvanta
