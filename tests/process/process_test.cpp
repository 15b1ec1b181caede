#include "platform/exit_status.h"
#include "platform/process.h"
#include "platform/runtime.h"
#include "support/child_program.h"
#include "support/temp_dir.h"

#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>

namespace korvanta {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

const std::string kHelper = KORVANTA_PROCESS_HELPER;

SpawnOptions helper(std::vector<std::string> args, Stdio out = Stdio::Null) {
  args.insert(args.begin(), kHelper);
  return {.argv = std::move(args), .stdout_mode = out, .stderr_mode = out};
}

// A pidfd of our own for a process, to watch it independently of the handle under test.
UniqueFd watch(pid_t pid) { return UniqueFd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0))); }

// Waits until the watched process has ended; fails loudly instead of hanging forever.
bool ended(const UniqueFd& pidfd) {
  pollfd p{pidfd.get(), POLLIN, 0};
  return poll(&p, 1, 20'000) == 1;
}

using testing::in_process_table;

// What the helper's "fds" found open: descriptor -> what /proc names it.
std::map<int, std::string> descriptors_in(const std::filesystem::path& file) {
  std::map<int, std::string> fds;
  std::istringstream lines(testing::read_text_file(file));
  int fd;
  std::string target;
  while (lines >> fd >> target) fds[fd] = target;
  return fds;
}

std::string target_of(int fd) {
  return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd)).string();
}

// A pipe and a file left open without close-on-exec, as a careless library or the starting shell
// leaves them; closed at the end of the scope.
struct LeakedDescriptors {
  UniqueFd pipe_read, pipe_write, file{open("/dev/null", O_RDONLY)};
  LeakedDescriptors() {
    int ends[2];
    EXPECT_EQ(pipe(ends), 0);
    pipe_read.reset(ends[0]);
    pipe_write.reset(ends[1]);
  }
  std::vector<int> all() const { return {pipe_read.get(), pipe_write.get(), file.get()}; }
};

rt::Task<std::string> read_all(asio::posix::stream_descriptor sd) {
  std::string data;
  boost::system::error_code ec;
  co_await asio::async_read(sd, asio::dynamic_buffer(data),
                            asio::redirect_error(asio::use_awaitable, ec));
  co_return data;
}

rt::Task<std::tuple<std::string, std::string, int>> collect(Child child) {
  auto ex = co_await asio::this_coro::executor;
  std::string out = co_await read_all(child.take_stdout(ex));
  std::string err = co_await read_all(child.take_stderr(ex));
  int status = co_await child.wait();
  co_return std::tuple{out, err, status};
}

rt::Task<int> kill_and_wait(Child& child) {
  EXPECT_TRUE(child.kill().ok());
  co_return co_await child.wait();
}

struct StatusCase {
  std::vector<std::string> args;
  std::string text;
};

TEST(Process, WaitStatusesAreRendered) {
  const StatusCase cases[] = {
      {{"exit", "0"}, "exit status: 0"},
      {{"exit", "3"}, "exit status: 3"},
      {{"exit", "255"}, "exit status: 255"},
      {{"raise", "15"}, "signal: 15 (SIGTERM)"},
      {{"raise", "9"}, "signal: 9 (SIGKILL)"},
  };
  rt::Runtime runtime(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto blocking = Child::spawn(helper(c.args));
    ASSERT_TRUE(blocking.ok()) << os_error_text(blocking.error());
    EXPECT_EQ(exit_status_text(blocking->wait_blocking()), c.text);
    // Asking again gives the same answer; the child is reaped only once.
    EXPECT_EQ(exit_status_text(*blocking->try_wait()), c.text);

    auto awaited = Child::spawn(helper(c.args));
    ASSERT_TRUE(awaited.ok());
    auto [out, err, status] = runtime.block_on(collect(std::move(*awaited)));
    EXPECT_EQ(exit_status_text(status), c.text);
  }
}

TEST(Process, OutputAndErrorArriveThroughThePipes) {
  rt::Runtime runtime(2);
  // A line feed inside an argument and non-ASCII text pass through unchanged: no shell parses argv.
  auto child = Child::spawn(helper({"print", "line one\nзапись $HOME", "'quoted' \"err\""}, Stdio::Pipe));
  ASSERT_TRUE(child.ok());
  auto [out, err, status] = runtime.block_on(collect(std::move(*child)));
  EXPECT_EQ(out, "line one\nзапись $HOME");
  EXPECT_EQ(err, "'quoted' \"err\"");
  EXPECT_EQ(status, 0);
}

TEST(Process, EnvironmentIsReplacedOnlyWhenGiven) {
  testing::ScopedEnv outer("KORVANTA_PROCESS_TEST", "outer");
  struct Case {
    std::optional<std::vector<std::string>> env;
    std::string seen;
  };
  const Case cases[] = {
      {std::nullopt, "outer"},
      {std::vector<std::string>{"KORVANTA_PROCESS_TEST=inner"}, "inner"},
      {std::vector<std::string>{}, "<unset>"},
  };
  for (const auto& c : cases) {
    auto opts = helper({"env", "KORVANTA_PROCESS_TEST"}, Stdio::Pipe);
    opts.env = c.env;
    auto out = run_to_end(opts);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->out, c.seen);
  }
}

TEST(Process, RunToEndCollectsBothStreams) {
  auto out = run_to_end(helper({"print", "to out", "to err"}, Stdio::Pipe));
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->out, "to out");
  EXPECT_EQ(out->err, "to err");
  EXPECT_EQ(exit_status_text(out->status), "exit status: 0");
}

TEST(Process, StartFailuresGiveTheSystemError) {
  testing::TempDir dir;
  auto not_executable = dir / "plain-file";
  std::ofstream(not_executable) << "data";
  auto no_format = dir / "executable-data";
  std::ofstream(no_format) << "data";
  std::filesystem::permissions(no_format, std::filesystem::perms::owner_all);
  struct Case {
    std::vector<std::string> argv;
    std::errc error;
  };
  const Case cases[] = {
      {{(dir / "missing").string()}, std::errc::no_such_file_or_directory},
      {{"korvanta-no-such-program-anywhere"}, std::errc::no_such_file_or_directory},
      {{not_executable.string()}, std::errc::permission_denied},
      {{no_format.string()}, std::errc::executable_format_error},
      {{dir.path().string()}, std::errc::permission_denied},
      {{}, std::errc::invalid_argument},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv.empty() ? "(empty)" : c.argv[0]);
    auto child = Child::spawn({.argv = c.argv});
    ASSERT_FALSE(child.ok());
    EXPECT_EQ(child.error(), c.error);
  }
  // A bare name is looked up in PATH.
  auto found = run_to_end({.argv = {"true"}});
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->status, 0);
}

TEST(Process, ChildGetsOnlyItsStandardStreams) {
  struct Case {
    Stdio in, out, err;
  };
  const Case cases[] = {
      {Stdio::Inherit, Stdio::Inherit, Stdio::Inherit},
      {Stdio::Pipe, Stdio::Pipe, Stdio::Pipe},
      {Stdio::Null, Stdio::Null, Stdio::Null},
      {Stdio::Null, Stdio::Pipe, Stdio::Inherit},
  };
  testing::TempDir dir;
  LeakedDescriptors leaked;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "modes " << static_cast<int>(c.in) << static_cast<int>(c.out)
                                      << static_cast<int>(c.err));
    auto opts = helper({"fds", (dir / "fds").string()});
    opts.stdin_mode = c.in;
    opts.stdout_mode = c.out;
    opts.stderr_mode = c.err;
    auto child = Child::spawn(opts);
    ASSERT_TRUE(child.ok()) << os_error_text(child.error());
    const UniqueFd ends[] = {child->take_stdin_fd(), child->take_stdout_fd(), child->take_stderr_fd()};
    ASSERT_EQ(child->wait_blocking(), 0);

    auto seen = descriptors_in(dir / "fds");
    const Stdio modes[] = {c.in, c.out, c.err};
    std::map<int, std::string> expected;
    for (int fd = 0; fd < 3; ++fd) {
      struct stat st {};
      switch (modes[fd]) {
        case Stdio::Inherit: expected[fd] = target_of(fd); break;
        case Stdio::Null: expected[fd] = "/dev/null"; break;
        case Stdio::Pipe:
          ASSERT_EQ(fstat(ends[fd].get(), &st), 0);
          expected[fd] = "pipe:[" + std::to_string(st.st_ino) + "]";
          break;
      }
    }
    EXPECT_EQ(seen, expected);
  }
}

TEST(Process, NewSessionOnlyWhenAsked) {
  testing::TempDir dir;
  for (bool new_session : {false, true}) {
    auto opts = helper({"session", (dir / "session").string()});
    opts.new_session = new_session;
    auto child = Child::spawn(opts);
    ASSERT_TRUE(child.ok());
    ASSERT_EQ(child->wait_blocking(), 0);
    EXPECT_EQ(testing::read_text_file(dir / "session"), new_session ? "leader" : "member");
  }
}

// A program started with descriptors it does not know of passes none of them on once start-up
// has marked them; without the marking they would reach what it runs.
TEST(Process, StartUpKeepsInheritedDescriptorsFromWhatTheProgramRuns) {
  testing::TempDir dir;
  LeakedDescriptors leaked;
  struct Case {
    const char* command;
    bool passed_on;
  };
  for (const Case c : {Case{"fds", true}, Case{"startup", false}}) {
    SCOPED_TRACE(c.command);
    testing::ChildProgram program({.argv = {kHelper, c.command, (dir / "fds").string()}, .keep_fds = leaked.all()});
    UniqueFd watched = watch(program.pid());
    ASSERT_TRUE(ended(watched));
    EXPECT_FALSE(program.running());

    auto seen = descriptors_in(dir / "fds");
    for (int fd : leaked.all()) EXPECT_EQ(seen.count(fd), c.passed_on ? 1u : 0u) << "descriptor " << fd;
    for (int fd = 0; fd < 3; ++fd) EXPECT_EQ(seen.count(fd), 1u) << "descriptor " << fd;
  }
}

TEST(Process, KillThenWaitGivesSigkill) {
  rt::Runtime runtime(2);
  auto child = Child::spawn(helper({"sleep"}));
  ASSERT_TRUE(child.ok());
  EXPECT_FALSE(child->try_wait().has_value());
  int status = runtime.block_on(kill_and_wait(*child));
  EXPECT_EQ(exit_status_text(status), "signal: 9 (SIGKILL)");
  // Once reaped, the pid may belong to someone else: the handle refuses to signal it.
  auto again = child->kill();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), std::errc::no_such_process);
}

TEST(Process, ReleasedChildIsKilledAndReaped) {
  pid_t pid;
  UniqueFd watched;
  {
    auto child = Child::spawn(helper({"sleep"}));
    ASSERT_TRUE(child.ok());
    pid = child->pid();
    watched = watch(pid);
    ASSERT_TRUE(watched.valid());
    Child moved = std::move(*child);
    EXPECT_FALSE(child->valid());
    EXPECT_EQ(moved.pid(), pid);
    // Releasing the moved-from handle must leave the child alone.
    *child = Child();
    pollfd p{watched.get(), POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0);
  }
  ASSERT_TRUE(ended(watched));
  // The background reaper collects it: no zombie stays in the process table.
  for (int i = 0; i < 20'000 && in_process_table(pid); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(in_process_table(pid));
}

TEST(Process, ChildOutlivesTheThreadThatAskedForIt) {
  std::optional<Child> child;
  pid_t tid = 0;
  std::thread([&] {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, nullptr);  // as on a pool thread
    tid = static_cast<pid_t>(syscall(SYS_gettid));
    auto c = Child::spawn(helper({"sleep"}));
    if (c) child.emplace(std::move(*c));
  }).join();
  ASSERT_TRUE(child.has_value());
  // Once the thread is gone from the task list, a death signal tied to it would have been sent.
  auto task = "/proc/self/task/" + std::to_string(tid);
  for (int i = 0; i < 20'000 && std::filesystem::exists(task); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_FALSE(std::filesystem::exists(task));
  // Still alive, and with the default disposition and an empty mask, SIGTERM ends it.
  ASSERT_EQ(kill(child->pid(), SIGTERM), 0);
  EXPECT_EQ(exit_status_text(child->wait_blocking()), "signal: 15 (SIGTERM)");
}

TEST(Process, ChildDiesWithTheClient) {
  // Orphans come to us instead of init, so the grandchild's end can be read back.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  struct Restore {
    ~Restore() { prctl(PR_SET_CHILD_SUBREAPER, 0); }
  } restore;
  auto parent = Child::spawn(helper({"parent"}, Stdio::Pipe));
  ASSERT_TRUE(parent.ok());
  UniqueFd out = parent->take_stdout_fd();
  std::string line;
  char c;
  while (read(out.get(), &c, 1) == 1 && c != '\n') line += c;
  pid_t grandchild = std::stoi(line);
  UniqueFd watched = watch(grandchild);
  ASSERT_TRUE(watched.valid());

  ASSERT_TRUE(parent->kill().ok());
  EXPECT_EQ(exit_status_text(parent->wait_blocking()), "signal: 9 (SIGKILL)");
  ASSERT_TRUE(ended(watched));
  siginfo_t info{};
  ASSERT_EQ(waitid(static_cast<idtype_t>(3), static_cast<id_t>(watched.get()), &info, WEXITED), 0);
  EXPECT_EQ(info.si_code, CLD_KILLED);
  EXPECT_EQ(info.si_status, SIGKILL);
}

}  // namespace
}  // namespace korvanta
