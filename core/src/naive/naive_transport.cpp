/*
 * Runs NaiveProxy for the kind "naive". NaiveTransport::start checks the binary and the
 * credentials and builds the proxy URL before it writes any file. It then writes a configuration
 * that listens for HTTP on the given local port and spawns the main instance. It then tries a
 * second instance that listens for SOCKS5 on a port from find_socks_port; when any step of that
 * second instance fails, only a warning is logged and start still succeeds. Each instance's
 * configuration is handed to remove_naive_config_later together with the child it belongs to.
 */
#include "naive/naive_transport.h"

#include "naive/naive_config.h"
#include "naive/naive_proxy_url.h"
#include "platform/exit_status.h"
#include "platform/log.h"
#include "platform/program_files.h"
#include "transport/local_ports.h"
#include "transport/output_forwarder.h"
#include "transport/private_file.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace korvanta {

namespace {

constexpr std::string_view kTarget = log::target::kNaive;

// What start_socks_instance hands back. When the instance could not be used, child and port stay
// empty, and config is filled only if a process was spawned.
struct SocksInstance {
  std::optional<Child> child;
  std::optional<std::uint16_t> port;
  ConfigFile config;
};

// Whether the instance listens on `port` within `limit`: taken as soon as it answers, given up
// as soon as it exits.
bool answers_in_time(Child& child, std::uint16_t port, Timings::ms limit) {
  using Clock = std::chrono::steady_clock;
  // The time between probes. The last sleep is shortened so the loop does not wait past the
  // deadline.
  constexpr auto kStep = std::chrono::milliseconds(5);
  const auto deadline = Clock::now() + limit;
  for (;;) {
    // The port is probed before the deadline is checked, so even a limit of zero gets one
    // connection attempt.
    if (connect_local_port(port)) return true;
    const auto now = Clock::now();
    if (child.try_wait() || now >= deadline) return false;
    // For example, with 3 ms left this sleeps 3 ms instead of 5 ms, and the next pass probes once
    // more before it returns false.
    std::this_thread::sleep_for(std::min<Clock::duration>(kStep, deadline - now));
  }
}

SocksInstance start_socks_instance(const rt::Executor& ex, const std::filesystem::path& binary,
                                   const std::filesystem::path& dir, const std::string& proxy_url,
                                   std::uint16_t http_port, const Timings& timings) {
  SocksInstance out;
  // The SOCKS5 port is chosen with the HTTP port passed in, so that the two instances can be kept
  // on different ports.
  auto port = find_socks_port(http_port);
  if (!port) {
    log::warn(kTarget, "No free port in {}-{} for SOCKS5, TUN mode unavailable", kSocksPortFirst, kSocksPortLast);
    // Nothing was spawned, so the returned instance is empty and TUN mode is simply off; start
    // itself does not fail.
    return out;
  }
  auto path = naive_config_path(dir, naive_config_file_name());
  auto content = naive_config_content(fmt::format("socks://127.0.0.1:{}", *port), proxy_url);
  // A partial file may be left after a failed write, so it is deleted before returning.
  if (auto written = write_naive_config(dir, path, content); !written) {
    (void)remove_file(path);
    log::warn(kTarget, "NaiveProxy SOCKS5 config write failed, TUN mode unavailable: {}",
              written.error().text());
    return out;
  }
  ReadWatch watch(path);
  auto child = spawn_naive_process(ex, binary, path, "naive-socks");
  if (!child) {
    log::warn(kTarget, "NaiveProxy SOCKS5 failed to spawn, TUN mode unavailable: {}", child.error().text());
    return out;
  }
  // This is set before the port check, so the configuration travels back to the caller even when
  // the instance is then discarded.
  out.config = remove_naive_config_later(ex, path, std::move(watch), *child, *port, timings);
  if (!answers_in_time(*child, *port, timings.naive_socks_check_delay)) {
    log::warn(kTarget, "NaiveProxy SOCKS5 port {} not responding after spawn — discarding", *port);
    return out;  // the child is released here, which kills it
  }
  out.child = std::move(*child);
  out.port = port;
  return out;
}

}  // namespace

Result<Child, TransportError> spawn_naive_process(const rt::Executor& ex, const std::filesystem::path& binary,
                                                  const std::filesystem::path& config,
                                                  std::string_view program) {
  // The configuration path is the only argument the binary receives.
  auto child = Child::spawn({.argv = {binary.string(), config.string()}});
  if (!child) {
    (void)remove_file(config);
    return err(TransportError::start_failed(os_error_text(child.error())));
  }
  spawn_output_forwarders(ex, *child, kTarget, program);
  return std::move(*child);
}

Result<RunningTransport, TransportError> NaiveTransport::start(const rt::Executor& ex,
                                                              std::uint16_t http_port) const {
  // All three checks run before any file is written or any process is started, so a failure here
  // leaves nothing behind.
  if (!program_exists(binary_)) return err(TransportError::binary_not_found(binary_.string()));
  if (!server_.username) return err(TransportError::start_failed("missing naive username"));
  if (!server_.password) return err(TransportError::start_failed("missing naive password"));
  auto proxy_url = naive_proxy_url(server_);
  // A host or port that the URL parser would read differently stops the start here.
  if (!proxy_url) return err(std::move(proxy_url).error());

  auto dir = naive_config_dir();
  auto path = naive_config_path(dir, naive_config_file_name());
  auto content = naive_config_content(fmt::format("http://127.0.0.1:{}", http_port), *proxy_url);
  if (auto written = write_naive_config(dir, path, content); !written) {
    (void)remove_file(path);
    return err(std::move(written).error());
  }
  ReadWatch watch(path);
  auto child = spawn_naive_process(ex, binary_, path, "naive");
  // spawn_naive_process has already deleted the configuration file on this path.
  if (!child) return err(std::move(child).error());

  RunningTransport running;
  running.process = std::move(*child);
  // The cleanup is tied to the main child and to the HTTP port.
  running.config = remove_naive_config_later(ex, path, std::move(watch), running.process, http_port, timings_);

  // The SOCKS5 instance reuses the configuration directory and the proxy URL; its failure only
  // changes which message is logged below.
  auto socks = start_socks_instance(ex, binary_, dir, *proxy_url, http_port, timings_);
  if (socks.port)
    log::info(kTarget, "NaiveProxy spawned: HTTP port {}, SOCKS5 port {} -> {}:{}", http_port,
              *socks.port, server_.host, server_.port);
  else
    log::info(kTarget, "NaiveProxy spawned: HTTP port {} (SOCKS5 unavailable) -> {}:{}", http_port,
              server_.host, server_.port);

  // This stays empty when the SOCKS5 instance was not started or was discarded.
  running.secondary_process = std::move(socks.child);
  running.name = "NaiveProxy";
  running.server = server_.host;
  running.secondary_config = std::move(socks.config);
  running.socks_port = socks.port;
  running.http_port = http_port;
  return running;
}

}  // namespace korvanta
