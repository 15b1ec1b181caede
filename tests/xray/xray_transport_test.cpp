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

#include <sys/stat.h>

#include <fstream>

namespace korvanta {
namespace {

namespace fs = std::filesystem;
using testing::RecordingLogger;
using testing::TempDir;
using testing::write_script;

ProtocolServer ws_server() {
  ProtocolServer s;
  s.host = "vpn.example.com";
  s.port = 443;
  s.uuid = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
  s.transport = "ws";
  return s;
}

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

  bool logged(log::Level level, const std::string& message) const {
    for (const auto& r : logger_.records())
      if (r.level == level && r.target == log::target::kXray && r.message == message) return true;
    return false;
  }

  rt::Runtime runtime_{2};
  TempDir dir_;
  RecordingLogger& logger_ = RecordingLogger::install();
  Timings timings_{.config_delete_delay = std::chrono::milliseconds(1)};
};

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
    auto started = t.start(10812);
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().text(), c.text);
    EXPECT_TRUE(entries(c.config_dir).empty());
  }
}

TEST_F(XrayStart, RunsTheProgramForwardsItsOutputAndDeletesTheFile) {
  write_script(dir_ / "xray",
               "echo \"args: $*\"\necho '   '\necho 'xray err' >&2\nexec sleep 1000\n");
  auto config_dir = dir_ / "data" / "xray-configs";
  fs::create_directories(config_dir);
  // A file left behind by an earlier start on the same port is replaced.
  std::ofstream(config_dir / "xray-10812.json") << "stale";
  fs::permissions(config_dir / "xray-10812.json", fs::perms::all);

  struct Case {
    bool socks_range_taken;
  };
  for (auto c : {Case{false}, Case{true}}) {
    SCOPED_TRACE(c.socks_range_taken ? "SOCKS5 range taken" : "SOCKS5 range free");
    logger_.clear();
    std::optional<testing::PortBlock> taken;
    if (c.socks_range_taken) taken.emplace(kSocksPortFirst, kSocksPortLast);
    XrayTransport t(dir_ / "xray", ws_server(), config_dir, timings_);
    auto started = t.start(10812);
    ASSERT_TRUE(started.ok()) << started.error().text();
    auto& running = *started;
    EXPECT_EQ(running.name, "VLESS+WS");
    EXPECT_EQ(running.server, "vpn.example.com");
    EXPECT_EQ(running.http_port, 10812);
    EXPECT_FALSE(running.secondary_process.has_value());
    EXPECT_EQ(running.leftover_config, std::nullopt);
    EXPECT_TRUE(entries(config_dir).empty());
    EXPECT_EQ(running.socks_port.has_value(), !c.socks_range_taken);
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
    runtime_.block_on(running.stop());
    EXPECT_EQ(exit_status_text(*running.process.try_wait()), "signal: 9 (SIGKILL)");
    for (const auto& r : logger_.records()) EXPECT_NE(r.message, "[xray]    ");
  }
}

}  // namespace
}  // namespace korvanta
