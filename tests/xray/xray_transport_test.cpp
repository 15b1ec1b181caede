#include "platform/exit_status.h"
#include "platform/runtime.h"
#include "platform/timings.h"
#include "support/loopback.h"
#include "support/recording_logger.h"
#include "support/script_file.h"
#include "support/temp_dir.h"
#include "transport/local_ports.h"
#include "xray/xray_transport.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

namespace korvanta {
namespace {

namespace fs = std::filesystem;
using testing::RecordingLogger;
using testing::TempDir;
using testing::write_script;
using namespace std::chrono_literals;

ProtocolServer ws_server() {
  ProtocolServer s;
  s.host = "vpn.example.com";
  s.port = 443;
  s.uuid = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
  s.transport = "ws";
  return s;
}

// The error_code overload makes a missing or unreadable folder yield an empty list instead of
// throwing, which the failure cases rely on.
std::vector<fs::path> entries(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path());
  return out;
}

class XrayStart : public ::testing::Test {
 protected:
  void SetUp() override {
    logger_.clear();
  }

  // A record matches only on the xray target with the exact level and the full message text.
  bool logged(log::Level level, const std::string& message) const {
    for (const auto& r : logger_.records())
      if (r.level == level && r.target == log::target::kXray && r.message == message) return true;
    return false;
  }

  rt::Runtime runtime_{2};
  TempDir dir_;
  RecordingLogger& logger_ = RecordingLogger::install();
  // Only a sign of the engine's read ends the file's wait, never the limit.
  Timings timings_{.config_delete_delay = 1ms, .config_keep_limit = 30min};
};

// The four cases cover a missing binary, a server without a UUID, a binary without the execute bit
// and a config folder beneath a regular file; each reports its own error text and leaves no file.
TEST_F(XrayStart, FailuresLeaveNoFileBehind) {
  std::ofstream(dir_ / "not-executable") << "data";
  std::ofstream(dir_ / "a-file") << "data";
  write_script(dir_ / "xray", "exec sleep 1000\n");
  auto no_uuid = ws_server();
  no_uuid.uuid.reset();
  struct Case {
    fs::path binary;
    ProtocolServer server;
    fs::path config_dir;
    std::string text;
  };
  const Case cases[] = {
      {dir_ / "missing" / "xray", ws_server(), dir_ / "configs",
       fmt::format("binary not found: {}", (dir_ / "missing" / "xray").string())},
      {dir_ / "xray", no_uuid, dir_ / "configs", "failed to start transport: missing VLESS UUID"},
      {dir_ / "not-executable", ws_server(), dir_ / "configs",
       "failed to start transport: Permission denied (os error 13)"},
      {dir_ / "xray", ws_server(), dir_ / "a-file" / "configs",
       "failed to start transport: Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    XrayTransport t(c.binary, c.server, c.config_dir, timings_);
    auto started = t.start(runtime_.executor(), 10812);
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().text(), c.text);
    EXPECT_TRUE(entries(c.config_dir).empty());
  }
}

// The script echoes its arguments, prints a whitespace-only line, writes one line to stderr and
// reads its third argument, which is the config path after "run -c".
TEST_F(XrayStart, RunsTheProgramForwardsItsOutputAndDeletesTheFile) {
  write_script(dir_ / "xray",
               "echo \"args: $*\"\necho '   '\necho 'xray err' >&2\ncat \"$3\" >/dev/null\nexec sleep 1000\n");
  auto config_dir = dir_ / "data" / "xray-configs";
  fs::create_directories(config_dir);
  // A file left behind by an earlier start on the same port is replaced.
  std::ofstream(config_dir / "xray-10812.json") << "stale";
  // Opening the stale file's permissions to everyone checks that the start replaces it rather than
  // failing or reusing it.
  fs::permissions(config_dir / "xray-10812.json", fs::perms::all);

  struct Case {
    bool socks_range_taken;
  };
  // Holding the whole SOCKS5 range makes the start go ahead with socks_port empty and a warning,
  // instead of failing.
  for (auto c : {Case{false}, Case{true}}) {
    SCOPED_TRACE(c.socks_range_taken ? "SOCKS5 range taken" : "SOCKS5 range free");
    logger_.clear();
    std::optional<testing::PortBlock> taken;
    if (c.socks_range_taken) taken.emplace(kSocksPortFirst, kSocksPortLast);
    XrayTransport t(dir_ / "xray", ws_server(), config_dir, timings_);
    auto started = t.start(runtime_.executor(), 10812);
    ASSERT_TRUE(started.ok()) << started.error().text();
    auto& running = *started;
    EXPECT_EQ(running.name, "VLESS+WS");
    EXPECT_EQ(running.server, "vpn.example.com");
    EXPECT_EQ(running.http_port, 10812);
    EXPECT_FALSE(running.secondary_process.has_value());
    EXPECT_TRUE(testing::eventually([&] { return entries(config_dir).empty(); }));
    EXPECT_EQ(running.config.leftover(), std::nullopt);
    EXPECT_EQ(running.socks_port.has_value(), !c.socks_range_taken);
    // The spawn message prints the optional port as Some(n) or None.
    std::string socks = running.socks_port ? fmt::format("Some({})", *running.socks_port) : "None";
    EXPECT_TRUE(logged(log::Level::Info,
                       fmt::format("VLESS+WS spawned: HTTP port 10812, SOCKS5 port {} -> vpn.example.com:443", socks)));
    EXPECT_EQ(c.socks_range_taken,
              logged(log::Level::Warn, "no free port in 10900-11000 for SOCKS5 inbound, proceeding without it"));

    auto config = (config_dir / "xray-10812.json").string();
    EXPECT_TRUE(testing::eventually([&] {
      return logged(log::Level::Info, "[xray] args: run -c " + config) &&
             logged(log::Level::Warn, "[xray] xray err");
    }));
    // Stopping kills the engine, so its exit status reads as SIGKILL.
    runtime_.block_on(running.stop());
    EXPECT_EQ(exit_status_text(*running.process.try_wait()), "signal: 9 (SIGKILL)");
    // The whitespace-only output line is not forwarded to the log.
    for (const auto& r : logger_.records()) EXPECT_NE(r.message, "[xray]    ");
  }
}

// When the first file in `dir` is deleted, by the clock of a thread that waits for it from
// before the start: a moment no earlier than the deletion itself.
class DeletionClock {
 public:
  explicit DeletionClock(const fs::path& dir) : fd_(inotify_init1(IN_CLOEXEC)) {
    inotify_add_watch(fd_, dir.c_str(), IN_DELETE);
    thread_ = std::thread([this] {
      pollfd p{fd_, POLLIN, 0};
      // If no deletion arrives within 30 s, at_ keeps its default value, so the caller's elapsed
      // time comes out negative and its check fails.
      if (::poll(&p, 1, 30'000) > 0) at_ = std::chrono::steady_clock::now();
    });
  }
  ~DeletionClock() {
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  // Joins the watcher, so it may be called only once; the destructor then finds the thread no
  // longer joinable.
  std::chrono::steady_clock::time_point deleted() {
    thread_.join();
    return at_;
  }

 private:
  int fd_;
  std::thread thread_;
  std::chrono::steady_clock::time_point at_;
};

// A port that accepts ends a file's wait, so these starts keep out of the range the other
// transport tests of this machine listen in.
std::optional<std::uint16_t> quiet_port() { return find_free_port(29100, 29999); }

TEST_F(XrayStart, TheFileLivesUntilTheEngineHasReadItAndNoLonger) {
  struct Case {
    const char* what;
    std::string script;
    Timings::ms floor = 1ms;
    Timings::ms limit = 30min;
    bool listen_on_the_port = false;
  };
  const auto copy = dir_ / "read.json";
  // The cases end the wait in turn by a late read, by a read that comes too early and must wait
  // out a 300 ms floor, by the port accepting, by the engine's exit and by the 200 ms limit.
  const Case cases[] = {
      {"opens it 500 ms after its start", fmt::format("sleep 0.5\ncat \"$3\" > '{}'\nexec sleep 1000\n", copy.string())},
      {"reads it at once, within the delete delay", "cat \"$3\" >/dev/null\nexec sleep 1000\n", 300ms},
      {"never reads it, but its port accepts", "exec sleep 1000\n", 1ms, 30min, true},
      {"ends without reading it", "exit 3\n"},
      {"neither reads it nor listens nor ends", "exec sleep 1000\n", 1ms, 200ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    logger_.clear();
    write_script(dir_ / "xray", c.script);
    const auto config_dir = dir_ / c.what;
    fs::create_directories(config_dir);
    auto port = quiet_port();
    ASSERT_TRUE(port.has_value());
    const auto config = config_dir / fmt::format("xray-{}.json", *port);
    // Each case copies the fixture's timings and sets its own floor and limit.
    auto timings = timings_;
    timings.config_delete_delay = c.floor;
    timings.config_keep_limit = c.limit;

    // The watcher starts before the transport so that even an immediate deletion is caught.
    DeletionClock clock(config_dir);
    const auto t0 = std::chrono::steady_clock::now();
    auto started = XrayTransport(dir_ / "xray", ws_server(), config_dir, timings).start(runtime_.executor(), *port);
    ASSERT_TRUE(started.ok()) << started.error().text();
    std::optional<testing::PortBlock> listening;
    if (c.listen_on_the_port) {
      // Nothing but the port can end this wait.
      EXPECT_TRUE(fs::exists(config));
      // The test itself listens on the engine's port, since the script never does.
      listening.emplace(*port, *port);
      ASSERT_EQ(listening->held(), 1u);
    }
    EXPECT_TRUE(testing::eventually([&] { return !fs::exists(config); }));
    // Whatever ended the wait, the file lived at least as long as the delete delay.
    EXPECT_GE(clock.deleted() - t0, c.floor);
    EXPECT_EQ(started->config.leftover(), std::nullopt);
    for (const auto& r : logger_.records()) EXPECT_FALSE(r.message.starts_with("failed to remove")) << r.message;
  }
  // The late reader found the whole document.
  std::ifstream read(copy);
  // The late reader's copy must hold the whole document, proving the file was still complete 500
  // ms after the start.
  const std::string text(std::istreambuf_iterator<char>(read), {});
  EXPECT_NE(text.find("\"protocol\": \"vless\""), std::string::npos) << text;
}

TEST_F(XrayStart, TheHandleDeletesWhatTheWaitDidNot) {
  write_script(dir_ / "xray", "exec sleep 1000\n");
  const auto config_dir = dir_ / "configs";
  auto port = quiet_port();
  ASSERT_TRUE(port.has_value());
  const auto config = config_dir / fmt::format("xray-{}.json", *port);
  // Both starts use one transport on one port, so both write the same file name.
  XrayTransport t(dir_ / "xray", ws_server(), config_dir, timings_);

  // Released while the file waits for its engine: it goes with the handle.
  {
    auto started = t.start(runtime_.executor(), *port);
    ASSERT_TRUE(started.ok()) << started.error().text();
    EXPECT_TRUE(fs::exists(config));
  }
  EXPECT_FALSE(fs::exists(config));

  // A deletion that fails leaves the file to the handle, which deletes it on release.
  {
    auto started = t.start(runtime_.executor(), *port);
    ASSERT_TRUE(started.ok()) << started.error().text();
    // Removing the file from outside makes the wait's own deletion fail with ENOENT, which is
    // logged and leaves the path to the handle as leftover.
    fs::remove(config);
    EXPECT_TRUE(testing::eventually([&] { return started->config.leftover() == config; }));
    EXPECT_TRUE(logged(log::Level::Warn, "failed to remove xray config file: No such file or directory (os error 2)"));
    // A new file at that path shows the handle deletes whatever is there when it is released.
    std::ofstream(config) << "left";
  }
  EXPECT_FALSE(fs::exists(config));
}

}  // namespace
}  // namespace korvanta
