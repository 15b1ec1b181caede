/*
 * Tests starting and stopping the tunnel program. start_tun checks the program, writes the
 * configuration under the data folder, spawns the child and waits out tun_health_delay. It then
 * waits up to tun_device_wait for the device and adds split routes with ip. stop_tun and
 * stop_tun_blocking end the child and remove the configuration and marker, and tun_ended finishes
 * when the child ends. The fixture drives these coroutines with block_on on a two-thread runtime,
 * records every ip call, and runs links to KORVANTA_FAKE_HEV named after the mode each test asks
 * for.
 */
#include "platform/process.h"
#include "platform/task.h"
#include "platform/timings.h"
#include "support/netns/private_netns.h"
#include "support/recording_logger.h"
#include "support/script_file.h"
#include "support/temp_dir.h"
#include "tun/tun_config.h"
#include "tun/tun_marker.h"
#include "tun/tun_process.h"

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

namespace korvanta {
namespace {

using namespace std::chrono_literals;

std::optional<std::string> slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// These wrap each task's result in an optional for block_on; start and stop unwrap it without a
// check.
rt::Task<std::optional<Result<Child, TunError>>> started(rt::Task<Result<Child, TunError>> t) {
  co_return co_await std::move(t);
}
rt::Task<std::optional<Result<Unit, TunError>>> stopped(rt::Task<Result<Unit, TunError>> t) {
  co_return co_await std::move(t);
}

class TunProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log().clear();
    tools.data_dir = dir / "data";
    // Route commands are recorded and succeed unless a test says otherwise.
    use_ip("exit 0\n");
  }

  static testing::RecordingLogger& log() { return testing::RecordingLogger::install(); }
  // The link is made only once per fixture, so repeated calls for the same mode reuse it.
  std::filesystem::path fake(const std::string& mode) const {
    auto link = dir / ("hev-socks5-tunnel-" + mode);
    if (!std::filesystem::is_symlink(link)) std::filesystem::create_symlink(KORVANTA_FAKE_HEV, link);
    return link;
  }
  // Every ip call is logged first, then the given body decides how it exits.
  void use_ip(const std::string& body) {
    tools.ip = testing::write_script(dir / "ip", "printf '%s\\n' \"$*\" >> '" + (dir / "ip.log").string() +
                                                     "'\n" + body);
  }
  std::vector<std::string> ip_log() const {
    std::vector<std::string> lines;
    std::ifstream in(dir / "ip.log");
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  // The default port 10900 is the one the configuration checks expect.
  Result<Child, TunError> start(const std::filesystem::path& program, std::uint16_t port = 10900) {
    return std::move(*runtime.block_on(started(start_tun(program, port, tools, timings))));
  }
  Result<Unit, TunError> stop(Child child) { return std::move(*runtime.block_on(stopped(stop_tun(std::move(child), tools)))); }
  std::string failure(const Result<Child, TunError>& r) const { return r ? "" : display_tun_error(r.error()); }
  std::filesystem::path config() const { return dir / "data" / "hev-socks5-tunnel.yml"; }

  // Waits for a file the fake writes; gives up after a generous bound so a fault fails instead
  // of hanging.
  bool appears(const std::filesystem::path& p) const {
    for (int i = 0; i < 2000; ++i) {
      if (std::filesystem::exists(p)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  testing::TempDir dir;
  SystemTools tools;
  // The idle fake makes no device: the routes go in at once, but where a test waits for one.
  Timings timings{.tun_device_wait = 0ms};
  rt::Runtime runtime{2};
};

TEST(TunConfig, ByteForByte) {
  const std::string text = tun_config_text(10900);
  // Compared byte for byte, along with the length of 339 and the port's offset of 85, so any
  // change of layout shows up.
  EXPECT_EQ(text,
            "tunnel:\n  name: tun0\n  mtu: 1420\n  ipv4: 198.18.0.1\n  ipv6: fd00::1\n\n"
            "socks5:\n  port: 10900\n  address: 127.0.0.1\n  udp: udp\n\n"
            "misc:\n  task-stack-size: 86016\n  connect-timeout: 5000\n  tcp-read-write-timeout: 300000\n"
            "  udp-read-write-timeout: 60000\n  tcp-buffer-size: 262144\n  udp-recv-buffer-size: 2097152\n"
            "  log-file: stderr\n  log-level: warn\n");
  EXPECT_EQ(text.size(), 339u);
  EXPECT_EQ(text.find("10900"), 85u);
  // Port 1 is written as is, with no padding.
  EXPECT_NE(tun_config_text(1).find("  port: 1\n"), std::string::npos);
}

// Removal fails for none of these: nothing there, a file, or a folder with content. Only the file
// goes, and the folder stays.
TEST_F(TunProcessTest, RemoveConfigIgnoresFailures) {
  remove_tun_config(tools);
  std::filesystem::create_directories(config().parent_path());
  std::ofstream(config()) << "x";
  remove_tun_config(tools);
  EXPECT_FALSE(std::filesystem::exists(config()));
  std::filesystem::create_directories(config() / "inner");
  remove_tun_config(tools);
  EXPECT_TRUE(std::filesystem::exists(config()));
}

TEST_F(TunProcessTest, StartFailuresBeforeTheChildRuns) {
  std::ofstream(dir / "file") << "";
  std::ofstream(dir / "garbage") << "\x7f" "ELF garbage";
  ::chmod((dir / "garbage").c_str(), 0755);
  std::ofstream(dir / "not-executable") << "#!/bin/sh\n";
  ::chmod((dir / "not-executable").c_str(), 0644);
  struct Case {
    std::string name;
    std::filesystem::path program;
    std::filesystem::path data_dir;
    TunError error;
    bool config_written;
  } cases[] = {
      {"missing program", dir / "missing", dir / "data",
       TunError::binary_not_found((dir / "missing").string()), false},
      {"folder under a file", fake("idle"), dir / "file" / "data",
       TunError::config_write_failed("Not a directory (os error 20)"), false},
      {"not executable", dir / "not-executable", dir / "data", TunError::elevation_required(), true},
      {"not a program", dir / "garbage", dir / "data", TunError::start_failed("Exec format error (os error 8)"),
       true},
  };
  // Each case fails at a later step. A missing program is found before any configuration is
  // written. The write fails when the folder lies under a file. A program without execute
  // permission maps to elevation_required, and a non-program to the exec error; both fail after
  // the configuration is on disk.
  for (const auto& c : cases) {
    std::filesystem::remove(config());
    tools.data_dir = c.data_dir;
    auto r = start(c.program);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name << ": " << display_tun_error(r.error());
    EXPECT_EQ(std::filesystem::exists(config()), c.config_written) << c.name;
  }
  EXPECT_EQ(display_tun_error(TunError::elevation_required()),
            "TUN requires elevated privileges: TUN mode requires root or CAP_NET_ADMIN on Linux");

  // Something other than a file at the configuration's path is never written through.
  tools.data_dir = dir / "data";
  std::ofstream(dir / "users-file") << "the user's own";
  // A folder or a symbolic link at the configuration path must make the write fail with error 21
  // or 40, instead of being replaced or followed.
  const std::pair<std::function<void()>, std::string> standing[] = {
      {[&] { std::filesystem::create_directories(config()); }, "Is a directory (os error 21)"},
      {[&] { std::filesystem::create_symlink(dir / "users-file", config()); },
       "Too many levels of symbolic links (os error 40)"},
  };
  for (const auto& [make, os_error] : standing) {
    std::filesystem::remove(config());
    make();
    auto r = start(fake("idle"));
    ASSERT_FALSE(r) << os_error;
    EXPECT_EQ(r.error(), TunError::config_write_failed(os_error));
  }
  EXPECT_EQ(slurp(dir / "users-file"), "the user's own");
}

TEST_F(TunProcessTest, ChildEndingBeforeHealthCheck) {
  struct Case {
    std::string mode;
    std::string text;
  } cases[] = {
      {"exit1", "failed to start TUN: exit code: exit status: 1, stderr: [E] tunnel init failed: device busy\n"},
      {"kill9", "failed to start TUN: exit code: signal: 9 (SIGKILL)"},
  };
  // The check ends with the child: one that waited out this delay instead would hold the test
  // past ctest's time-out.
  timings.tun_health_delay = 30min;
  // For exit1 the error carries the exit status and the child's stderr; for kill9, only the
  // signal. In both, the configuration stays and the start message is logged. seen-config holds
  // what the child read. No route is added, because the health check never passed.
  for (const auto& c : cases) {
    log().clear();
    auto r = start(fake(c.mode));
    EXPECT_EQ(failure(r), c.text);
    EXPECT_EQ(slurp(config()), tun_config_text(10900)) << "the configuration stays";
    EXPECT_EQ(slurp(dir / "data" / "seen-config"), "name=tun0 mtu=1420 socks5=127.0.0.1:10900 log=stderr\n");
    EXPECT_TRUE(log().contains("hev-socks5-tunnel started, routing all traffic through SOCKS5 127.0.0.1:10900"));
    EXPECT_FALSE(log().contains("health check passed"));
    EXPECT_TRUE(ip_log().empty());
  }
}

TEST_F(TunProcessTest, OutputIsDrainedAndStopCleansUp) {
  auto r = start(fake("flood"), 10901);
  ASSERT_TRUE(r) << failure(r);
  // Names the 500 ms delay as the health check waited it out.
  EXPECT_TRUE(log().contains("hev-socks5-tunnel health check passed (still running after 500 ms)"));
  // The two IPv4 halves come first, then the two IPv6 halves, all on tun0. Together they cover
  // every address while being more specific than the default route.
  EXPECT_EQ(ip_log(), (std::vector<std::string>{"route add 0.0.0.0/1 dev tun0", "route add 128.0.0.0/1 dev tun0",
                                                "-6 route add ::/1 dev tun0", "-6 route add 8000::/1 dev tun0"}));
  // The flood child writes a lot to stderr before it writes flood-done, so finding the file shows
  // that its output was read after the start.
  ASSERT_TRUE(appears(dir / "data" / "flood-done")) << "the tunnel blocked on its standard error";
  EXPECT_EQ(r->try_wait(), std::nullopt);
  EXPECT_EQ(slurp(dir / "data" / "seen-config"), "name=tun0 mtu=1420 socks5=127.0.0.1:10901 log=stderr\n");

  ASSERT_TRUE(stop(std::move(r).value()));
  EXPECT_TRUE(log().contains("hev-socks5-tunnel stopped"));
  // Stopping also removes the configuration.
  EXPECT_FALSE(std::filesystem::exists(config()));
}

// A tunnel that died by itself, reaped already or not yet, is stopped without a kill of a
// process that is gone, and leaves nothing behind.
TEST_F(TunProcessTest, EndedTunnelStopsQuietly) {
  // A short health delay so each start returns quickly.
  timings.tun_health_delay = 50ms;
  struct Case {
    const char* why;
    bool reaped;
    bool blocking;
  } cases[] = {
      {"reaped, on the runtime", true, false},
      {"not yet reaped, on the runtime", false, false},
      {"reaped, blocking", true, true},
      {"not yet reaped, blocking", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    log().clear();
    auto r = start(fake("idle"));
    ASSERT_TRUE(r) << failure(r);
    ASSERT_TRUE(std::filesystem::exists(tun_marker_path(tools)));
    ASSERT_EQ(::kill(r->pid(), SIGKILL), 0);
    // tun_ended finishes once the child is dead. In the reaped cases try_wait then collects
    // SIGKILL, so stop meets a handle that was already waited on.
    runtime.block_on(tun_ended(runtime.executor(), *r));
    if (c.reaped) {
      EXPECT_EQ(r->try_wait(), SIGKILL);
    }
    // Both stop paths must succeed for a dead child and still remove the configuration and the
    // marker.
    auto stopped = c.blocking ? stop_tun_blocking(std::move(r).value(), tools) : stop(std::move(r).value());
    EXPECT_TRUE(stopped) << display_tun_error(stopped.error());
    EXPECT_TRUE(log().contains("hev-socks5-tunnel stopped"));
    EXPECT_FALSE(std::filesystem::exists(config()));
    EXPECT_FALSE(std::filesystem::exists(tun_marker_path(tools)));
  }
}

// The end event watches the process, not its handle: the handle may be stopped, dropped or kept
// meanwhile, and only its holder reaps the child.
TEST_F(TunProcessTest, EndEventComesWhateverBecomesOfTheHandle) {
  // A short health delay so each start returns quickly.
  timings.tun_health_delay = 50ms;
  struct Case {
    const char* why;
    std::function<void(std::optional<Child>&)> end;
  } cases[] = {
      {"dies by itself", [](std::optional<Child>& c) { ::kill(c->pid(), SIGKILL); }},
      {"handle stopped", [this](std::optional<Child>& c) { ASSERT_TRUE(stop(*std::exchange(c, std::nullopt))); }},
      {"handle dropped", [](std::optional<Child>& c) { c.reset(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto r = start(fake("idle"));
    ASSERT_TRUE(r) << failure(r);
    std::optional<Child> child = std::move(r).value();
    // The watch is spawned before anything happens to the handle; each way the handle ends must
    // still let the watch finish.
    auto watch = rt::spawn(runtime.executor(), tun_ended(runtime.executor(), *child), "end watch");
    c.end(child);
    runtime.block_on(watch.join());
    EXPECT_TRUE(watch.is_finished());
    // Only the "dies by itself" case keeps the handle. Its try_wait must still see the kill, so
    // the watch must not have taken the exit status.
    if (child) {
      EXPECT_EQ(child->try_wait(), SIGKILL) << "the watch reaped the child";
      ASSERT_TRUE(stop(std::move(*child)));
    }
  }
  // Made for a child that has ended, it ends at once.
  auto r = start(fake("idle"));
  ASSERT_TRUE(r) << failure(r);
  ::kill(r->pid(), SIGKILL);
  // The child is reaped here, before the watch is made.
  EXPECT_EQ(r->wait_blocking(), SIGKILL);
  runtime.block_on(tun_ended(runtime.executor(), *r));
}

TEST_F(TunProcessTest, TunnelRoutesRefused) {
  struct Case {
    std::string ip_body;
    std::string text;  // empty: the start succeeds
    std::vector<std::string> commands;
  } cases[] = {
      {"case \"$*\" in *0.0.0.0/1*) echo 'RTNETLINK answers: File exists' >&2; exit 2;; esac\n",
       "failed to start TUN: ip route add failed: RTNETLINK answers: File exists\n",
       {"route add 0.0.0.0/1 dev tun0"}},
      {"case \"$*\" in *128.0.0.0/1*) echo 'Error: Device does not exist.' >&2; exit 1;; esac\n",
       "failed to start TUN: ip route add failed: Error: Device does not exist.\n",
       {"route add 0.0.0.0/1 dev tun0", "route add 128.0.0.0/1 dev tun0"}},
      // IPv6 is optional: the half that went in is taken out again.
      {"case \"$*\" in *8000::/1*) echo 'RTNETLINK answers: Permission denied' >&2; exit 2;; esac\n",
       "",
       {"route add 0.0.0.0/1 dev tun0", "route add 128.0.0.0/1 dev tun0", "-6 route add ::/1 dev tun0",
        "-6 route add 8000::/1 dev tun0", "-6 route delete ::/1 dev tun0"}},
  };
  for (const auto& c : cases) {
    log().clear();
    // ip.log is removed so each case's list holds only its own calls.
    std::filesystem::remove(dir / "ip.log");
    use_ip(c.ip_body);
    auto r = start(fake("idle"));
    EXPECT_EQ(failure(r), c.text);
    EXPECT_EQ(ip_log(), c.commands);
    if (c.text.empty()) {
      EXPECT_TRUE(log().contains("IPv6 traffic is not routed through tun0: RTNETLINK answers: Permission denied"));
      ASSERT_TRUE(r);
      ASSERT_TRUE(stop(std::move(r).value()));
    } else {
      // The tunnel went down with the failure.
      EXPECT_TRUE(log().contains("hev-socks5-tunnel stopped"));
      EXPECT_FALSE(std::filesystem::exists(config()));
    }
  }
}

// Runs a real tun device in the private namespace with the system's ip. It skips when /dev/net/tun
// is missing or the kernel refuses to open a device. The device wait is 10 seconds because here
// the routes need the device to exist.
TEST_F(TunProcessTest, RealDeviceCarriesTheSplitRoutes) {
  KORVANTA_REQUIRE_NETNS();
  if (!std::filesystem::exists("/dev/net/tun")) GTEST_SKIP() << "no /dev/net/tun on this machine";
  tools.ip = find_program("ip").value();
  timings.tun_device_wait = 10s;
  auto r = start(fake("tun"));
  if (!r && failure(r).find("open tun device") != std::string::npos)
    GTEST_SKIP() << "the kernel refuses tun devices here: " << failure(r);
  ASSERT_TRUE(r) << failure(r);
  const auto routes = testing::netns_ip("route show dev tun0");
  EXPECT_NE(routes.find("0.0.0.0/1"), std::string::npos) << routes;
  EXPECT_NE(routes.find("128.0.0.0/1"), std::string::npos) << routes;
  // The server's host route and the default route stay more and less specific than these.
  EXPECT_NE(testing::netns_ip("route show default").find("via 10.200.0.1"), std::string::npos);
  const auto routes6 = testing::netns_ip("-6 route show dev tun0");
  // IPv6 routes may be refused, but then the refusal must be in the log.
  EXPECT_TRUE(routes6.find("::/1") != std::string::npos || log().contains("IPv6 traffic is not routed")) << routes6;

  ASSERT_TRUE(stop(std::move(r).value()));
  EXPECT_EQ(testing::netns_ip("route show 0.0.0.0/1"), "");
  // After stop, the split routes and the device itself are gone.
  EXPECT_EQ(testing::netns_ip("-o link show").find("tun0"), std::string::npos);
}

}  // namespace
}  // namespace korvanta
