#include "platform/exit_status.h"
#include "platform/ip_address.h"
#include "platform/run_program.h"
#include "platform/text_file.h"
#include "platform/utf8_text.h"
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
    auto r = run_program("sh", {"-c", c.script});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->out, c.out) << c.script;
    EXPECT_EQ(r->err, c.err) << c.script;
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
  EXPECT_EQ(r->out.size(), 3000u * 41);
  EXPECT_EQ(r->err.size(), 3000u * 41);
}

TEST(RunProgram, ArgumentsAreNotInterpreted) {
  auto r = run_program("printf", {"%s|", "a b", "$(echo no)", ";rm -rf x", "*"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "a b|$(echo no)|;rm -rf x|*|");
}

TEST(RunProgram, ExtraEnvironmentReplacesAndAdds) {
  auto r = run_program("sh", {"-c", "printf '%s,%s' \"$HOME\" \"$KORVANTA_TEST_VALUE\""},
                       {{"HOME", "/nowhere"}, {"KORVANTA_TEST_VALUE", "v=1"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "/nowhere,v=1");
}

TEST(RunProgram, StartFailuresAreValues) {
  testing::TempDir dir;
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
  auto r = run_program("sh", {"-c", "kill -9 $$"});
  ASSERT_TRUE(r);
  ASSERT_TRUE(WIFSIGNALED(r->wait_status));
  EXPECT_EQ(WTERMSIG(r->wait_status), 9);
  EXPECT_FALSE(r->success());
}

TEST(RunProgram, ChildStartsWithNoSignalBlocked) {
  std::string blocked;
  std::thread([&] {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    auto r = run_program("grep", {"SigBlk", "/proc/self/status"});
    blocked = r ? r->out : r.error();
  }).join();
  EXPECT_EQ(blocked, "SigBlk:\t0000000000000000\n");
}

TEST(ExitStatusText, SignalsAndCoreDumps) {
  struct Case {
    int status;
    std::string text;
  } cases[] = {
      {1 << 8, "exit status: 1"},
      {SIGKILL, "signal: 9 (SIGKILL)"},
      {SIGSEGV | 0x80, "signal: 11 (SIGSEGV) (core dumped)"},
  };
  for (const auto& c : cases) EXPECT_EQ(exit_status_text(c.status), c.text);
}

TEST(Utf8Text, LossyDecoding) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"plain", "plain"},
      {"\xD0\xBF\xD1\x80", "\xD0\xBF\xD1\x80"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      // A truncated three-byte sequence is one replacement, not two.
      {"\xE2\x82", "\xEF\xBF\xBD"},
      {"\xE2\x82" "x", "\xEF\xBF\xBD" "x"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out);
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
  }
}

TEST(Utf8Text, TrimSplitAndLines) {
  EXPECT_EQ(trim_unicode_space(" \t\xC2\xA0x y\xE3\x80\x80\r\n"), "x y");
  EXPECT_EQ(trim_unicode_space("\xE2\x80\x8B" "x"), "\xE2\x80\x8B" "x");  // zero width space is no space
  EXPECT_EQ(trim_unicode_space(" \n "), "");
  EXPECT_EQ(split_unicode_space("  default\xE2\x80\x83via\t 1.2.3.4 "),
            (std::vector<std::string_view>{"default", "via", "1.2.3.4"}));
  EXPECT_TRUE(split_unicode_space(" \t").empty());
  struct Case {
    std::string_view text;
    std::vector<std::string_view> lines;
  } cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\n\nb", {"a", "", "b"}},
      {"\n", {""}},
      {"a\r\r\n", {"a\r"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_lines(c.text), c.lines) << c.text;
}

TEST(IpAddressText, StrictParsing) {
  struct Case {
    std::string_view text;
    std::string parsed;  // empty: rejected
  } cases[] = {
      {"203.0.113.7", "203.0.113.7"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
      {"fe80::1%eth0", ""},
      {"1.2.3", ""},
      {"01.2.3.4", ""},
      {" 1.2.3.4", ""},
      {"1.2.3.4/32", ""},
      {"example.com", ""},
      {std::string_view("1.2.3.4\0x", 9), ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto a = parse_ip_address(c.text);
    EXPECT_EQ(a ? a->to_string() : "", c.parsed) << c.text;
  }
}

TEST(TextFile, ReadsOnlyValidUtf8) {
  testing::TempDir dir;
  std::ofstream(dir / "ok", std::ios::binary) << "1.2.3.4\n";
  std::ofstream(dir / "bad", std::ios::binary) << "1.2.3.4\n\xFF\n";
  EXPECT_EQ(read_utf8_file(dir / "ok"), "1.2.3.4\n");
  EXPECT_EQ(read_utf8_file(dir / "bad"), std::nullopt);
  EXPECT_EQ(read_utf8_file(dir / "missing"), std::nullopt);
  EXPECT_EQ(read_utf8_file(dir.path()), std::nullopt);
}

}  // namespace
}  // namespace korvanta
