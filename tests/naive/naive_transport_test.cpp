#include "naive/naive_transport.h"
#include "platform/exit_status.h"
#include "platform/runtime.h"
#include "platform/timings.h"
#include "support/loopback.h"
#include "support/recording_logger.h"
#include "support/temp_dir.h"
#include "transport/local_ports.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace korvanta {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::RecordingLogger;
using testing::ScopedEnv;
using testing::TempDir;

ProtocolServer naive_server() {
  ProtocolServer s;
  s.host = "proxy.example.com";
  s.port = 443;
  s.username = "us@er";
  s.password = "pa:ss";
  s.padding = true;
  return s;
}

struct Seen {
  fs::path path;
  std::string file_mode, dir_mode, content;
};

class NaiveStart : public ::testing::Test {
 protected:
  void SetUp() override {
    logger_.clear();
    for (const char* mode : {"naive", "naive-noisy", "naive-exit", "naive-silent", "naive-socks-exit", "naive-late"})
      fs::create_symlink(KORVANTA_FAKE_NAIVE, bin_ / mode);
  }

  std::vector<Seen> seen() const {
    std::vector<Seen> out;
    std::ifstream in(bin_ / "seen.log");
    std::string line;
    while (std::getline(in, line)) {
      std::stringstream fields(line);
      Seen s;
      std::string path;
      std::getline(fields, path, '\t');
      s.path = path;
      std::getline(fields, s.file_mode, '\t');
      std::getline(fields, s.dir_mode, '\t');
      std::getline(fields, s.content);
      out.push_back(s);
    }
    return out;
  }

  bool logged(log::Level level, const std::string& message) const {
    for (const auto& r : logger_.records())
      if (r.level == level && r.target == log::target::kNaive && r.message == message) return true;
    return false;
  }

  std::vector<fs::path> config_files() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(cache_ / "korvanta-naive", ec)) out.push_back(e.path());
    return out;
  }

  rt::Runtime runtime_{2};
  TempDir dir_;
  fs::path bin_ = [this] {
    fs::create_directories(dir_ / "bin");
    return dir_ / "bin";
  }();
  fs::path cache_ = dir_ / "cache";
  ScopedEnv xdg_{"XDG_CACHE_HOME", cache_.c_str()};
  RecordingLogger& logger_ = RecordingLogger::install();
  // The SOCKS5 check ends when the instance answers or exits; a check that waited out this
  // bound instead would hold the test past ctest's time-out.
  Timings timings_{.naive_socks_check_delay = 30min};
};

TEST_F(NaiveStart, FailuresLeaveNoFileAndNoProcess) {
  std::ofstream(bin_ / "not-executable") << "data";
  auto no_user = naive_server();
  no_user.username.reset();
  auto no_password = naive_server();
  no_password.password.reset();
  auto bare_ipv6 = naive_server();
  bare_ipv6.host = "2001:db8::1";
  auto host_with_path = naive_server();
  host_with_path.host = "proxy.example/x";
  host_with_path.port = 8443;
  struct Case {
    fs::path binary;
    ProtocolServer server;
    std::string text;
  };
  const Case cases[] = {
      {bin_ / "absent", naive_server(), fmt::format("binary not found: {}", (bin_ / "absent").string())},
      {bin_ / "naive", no_user, "failed to start transport: missing naive username"},
      {bin_ / "naive", no_password, "failed to start transport: missing naive password"},
      {bin_ / "naive", bare_ipv6, "failed to start transport: invalid server URL: invalid port number"},
      {bin_ / "naive", host_with_path,
       "failed to start transport: invalid server URL: host `proxy.example/x` with port 8443 gives another host or port"},
      {bin_ / "not-executable", naive_server(), "failed to start transport: Permission denied (os error 13)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto started = NaiveTransport(c.binary, c.server, timings_).start(runtime_.executor(), 10833);
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().text(), c.text);
    EXPECT_TRUE(config_files().empty());
  }
  EXPECT_TRUE(seen().empty());
}

TEST_F(NaiveStart, RunsAnHttpAndASocksInstanceWithPrivateShortLivedFiles) {
  // Under HOME's .cache when XDG_CACHE_HOME is not set; a folder that was wider becomes 0700.
  ScopedEnv no_xdg("XDG_CACHE_HOME", nullptr);
  ScopedEnv home("HOME", dir_.path().c_str());
  auto folder = dir_ / ".cache" / "korvanta-naive";
  fs::create_directories(folder);
  fs::permissions(folder, fs::perms::all);
  auto http_port = find_free_port(kHttpPortFirst, kHttpPortLast);
  ASSERT_TRUE(http_port.has_value());

  NaiveTransport transport(bin_ / "naive-noisy", naive_server(), timings_);
  EXPECT_EQ(transport.name(), "NaiveProxy");
  auto started = transport.start(runtime_.executor(), *http_port);
  ASSERT_TRUE(started.ok()) << started.error().text();
  auto& running = *started;
  ASSERT_TRUE(running.socks_port.has_value()) << "the SOCKS5 range is taken on this machine";
  EXPECT_TRUE(running.secondary_process.has_value());
  EXPECT_EQ(running.name, "NaiveProxy");
  EXPECT_EQ(running.server, "proxy.example.com");
  EXPECT_EQ(running.http_port, *http_port);
  EXPECT_TRUE(logged(log::Level::Info,
                     fmt::format("NaiveProxy spawned: HTTP port {}, SOCKS5 port {} -> proxy.example.com:443",
                                 *http_port, *running.socks_port)));
  EXPECT_TRUE(connect_local_port(*running.socks_port));
  EXPECT_TRUE(testing::eventually([&] { return connect_local_port(*http_port); }));

  auto files = seen();
  ASSERT_EQ(files.size(), 2u);
  const std::string proxy = "https://us%40er:pa%3Ass@proxy.example.com/";
  EXPECT_EQ(files[0].content,
            fmt::format(R"({{"listen":"http://127.0.0.1:{}","padding":true,"proxy":"{}"}})", *http_port, proxy));
  EXPECT_EQ(files[1].content,
            fmt::format(R"({{"listen":"socks://127.0.0.1:{}","padding":true,"proxy":"{}"}})",
                        *running.socks_port, proxy));
  EXPECT_NE(files[0].path, files[1].path);
  for (const auto& f : files) {
    EXPECT_EQ(f.path.parent_path(), folder);
    EXPECT_EQ(f.file_mode, "600");
    EXPECT_EQ(f.dir_mode, "700");
  }
  // Both instances have read their files.
  EXPECT_TRUE(testing::eventually([&] { return fs::is_empty(folder); }));
  EXPECT_EQ(running.config.leftover(), std::nullopt);
  EXPECT_EQ(running.secondary_config.leftover(), std::nullopt);

  EXPECT_TRUE(testing::eventually([&] {
    return logged(log::Level::Warn, "[naive] first warning") && logged(log::Level::Warn, "[naive] second warning") &&
           logged(log::Level::Warn, "[naive-socks] second warning") &&
           logged(log::Level::Info, fmt::format("[naive] listening on http://127.0.0.1:{}", *http_port));
  }));
  for (const auto& r : logger_.records()) EXPECT_NE(r.message, "[naive] ") << "blank line logged";

  runtime_.block_on(running.stop());
  EXPECT_EQ(exit_status_text(*running.secondary_process->try_wait()), "signal: 9 (SIGKILL)");
  EXPECT_EQ(exit_status_text(*running.process.try_wait()), "signal: 9 (SIGKILL)");
}

TEST_F(NaiveStart, WithoutAWorkingSocksInstanceTheStartStillSucceeds) {
  struct Case {
    const char* program;
    bool socks_range_taken;
    std::string warning_start;  // the SOCKS5 warning, up to the port when it names one
    std::string warning_end;
    // Only one that neither listens nor exits waits out the check, whatever its length.
    bool waits_out_the_check = false;
  };
  const Case cases[] = {
      {"naive", true, "No free port in 10900-11000 for SOCKS5, TUN mode unavailable", ""},
      {"naive-socks-exit", false, "NaiveProxy SOCKS5 port ", " not responding after spawn — discarding"},
      {"naive-silent", false, "NaiveProxy SOCKS5 port ", " not responding after spawn — discarding", true},
      // The HTTP instance is not checked here: one that died is the health check's to find.
      {"naive-exit", false, "NaiveProxy SOCKS5 port ", " not responding after spawn — discarding"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    logger_.clear();
    std::optional<testing::PortBlock> taken;
    if (c.socks_range_taken) taken.emplace(kSocksPortFirst, kSocksPortLast);
    auto timings = timings_;
    if (c.waits_out_the_check) timings.naive_socks_check_delay = 50ms;
    auto started = NaiveTransport(bin_ / c.program, naive_server(), timings).start(runtime_.executor(), 10834);
    ASSERT_TRUE(started.ok()) << started.error().text();
    EXPECT_FALSE(started->socks_port.has_value());
    EXPECT_FALSE(started->secondary_process.has_value());
    EXPECT_TRUE(logged(log::Level::Info, "NaiveProxy spawned: HTTP port 10834 (SOCKS5 unavailable) -> proxy.example.com:443"));
    bool warned = false;
    for (const auto& r : logger_.records())
      warned |= r.level == log::Level::Warn && r.message.starts_with(c.warning_start) &&
                r.message.ends_with(c.warning_end);
    EXPECT_TRUE(warned);
    EXPECT_TRUE(testing::eventually([&] { return config_files().empty(); }));
  }
  EXPECT_TRUE(testing::eventually([&] {
    return logged(log::Level::Warn, "[naive] fatal: cannot start") &&
           logged(log::Level::Warn, "[naive-socks] fatal: cannot start");
  }));
}

TEST_F(NaiveStart, InstancesThatOpenTheirFilesLateStillFindThem) {
  // A port that accepts ends a file's wait: this one is out of the range other tests listen in.
  auto http_port = find_free_port(29100, 29999);
  ASSERT_TRUE(http_port.has_value());
  auto started = NaiveTransport(bin_ / "naive-late", naive_server(), timings_).start(runtime_.executor(), *http_port);
  ASSERT_TRUE(started.ok()) << started.error().text();
  ASSERT_TRUE(started->socks_port.has_value()) << "the SOCKS5 range is taken on this machine";
  EXPECT_TRUE(testing::eventually([&] { return connect_local_port(*http_port); }));
  auto files = seen();
  ASSERT_EQ(files.size(), 2u);
  for (const auto& f : files) EXPECT_TRUE(f.content.starts_with(R"({"listen":)")) << f.content;
  EXPECT_TRUE(testing::eventually([&] { return config_files().empty(); }));
}

}  // namespace
}  // namespace korvanta
