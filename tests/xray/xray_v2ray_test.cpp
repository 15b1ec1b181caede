#include "platform/runtime.h"
#include "platform/timings.h"
#include "support/loopback.h"
#include "support/recording_logger.h"
#include "support/script_file.h"
#include "support/temp_dir.h"
#include "support/v2ray_rig.h"
#include "transport/local_ports.h"
#include "xray/xray_transport.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace korvanta {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// The client's own WebSocket + TLS document, run by a real engine against a real VLESS server,
// with the product's timings: also by an engine that opens its file only 500 ms after its start.
TEST(XrayWithV2ray, RequestsThroughBothPortsReachTheOrigin) {
  if (!V2rayRig::v2ray()) GTEST_SKIP() << "v2ray is not installed";
  auto& logger = RecordingLogger::install();
  rt::Runtime runtime(2);
  const Timings timings;
  TempDir dir;
  V2rayRig rig(dir.path());
  ASSERT_TRUE(rig.ok()) << rig.error;
  const auto config_dir = dir / "data" / "xray-configs";
  OriginServer origin("korvanta-origin");
  const auto late = write_script(dir / "late-xray", fmt::format("sleep 0.5\nexec '{}' \"$@\"\n", rig.wrapper.string()));

  for (const auto& engine : {rig.wrapper, late}) {
    SCOPED_TRACE(engine.filename().string());
    logger.clear();
    auto http_port = find_free_port(kHttpPortFirst, kHttpPortLast);
    ASSERT_TRUE(http_port.has_value());
    XrayTransport transport(engine, rig.server, config_dir, timings);
    auto started = transport.start(runtime.executor(), *http_port);
    ASSERT_TRUE(started.ok()) << started.error().text();
    ASSERT_TRUE(started->socks_port.has_value()) << "the SOCKS5 range is taken on this machine";
    ASSERT_TRUE(eventually([&] {
      return connect_local_port(*http_port) && connect_local_port(*started->socks_port);
    })) << "engine did not listen";

    auto url = fmt::format("http://127.0.0.1:{}/", origin.port());
    EXPECT_EQ(fetch_through(fmt::format("http://127.0.0.1:{}", *http_port), url), "korvanta-origin");
    EXPECT_EQ(fetch_through(fmt::format("socks5h://127.0.0.1:{}", *started->socks_port), url), "korvanta-origin");
    // Read, so gone.
    EXPECT_TRUE(eventually([&] { return fs::is_empty(config_dir); }));

    runtime.block_on(started->stop());
    // No engine error reached the log.
    for (const auto& r : logger.records())
      EXPECT_FALSE(r.level == log::Level::Warn && r.message.starts_with("[xray]")) << r.message;
  }
}

}  // namespace
}  // namespace korvanta
