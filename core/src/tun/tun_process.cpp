#include "tun/tun_process.h"

#include "platform/exit_status.h"
#include "platform/log.h"
#include "platform/make_folders.h"
#include "platform/program_files.h"
#include "platform/task.h"
#include "platform/text_file.h"
#include "platform/timings.h"
#include "platform/unique_fd.h"
#include "platform/utf8_text.h"
#include "tun/tun_config.h"
#include "tun/tun_marker.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>

#include <fcntl.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <fmt/format.h>
#include <string>
#include <vector>

namespace korvanta {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Pipe = asio::posix::stream_descriptor;

constexpr std::string_view kDevice = "tun0";
// What `stopped` is told of a child found ended, whatever its status (reaped elsewhere included).
constexpr int kEnded = 0;

// The one read of a dead child's standard error: what a single read gave within the limit.
rt::Task<std::string> first_stderr_read(Pipe pipe, Timings::ms read_limit) {
  if (!pipe.is_open()) co_return std::string();
  std::array<char, 4096> buf;
  asio::steady_timer limit(co_await asio::this_coro::executor, read_limit);
  auto got = co_await (pipe.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable)) ||
                       limit.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (got.index() != 0) co_return std::string();
  auto [ec, n] = std::get<0>(got);
  if (ec || n == 0) co_return std::string();
  co_return utf8_lossy(std::string_view(buf.data(), n));
}

// A pidfd becomes readable when its process ends.
rt::Task<void> readable(Pipe end) {
  if (!end.is_open()) co_return;
  co_await end.async_wait(Pipe::wait_read, asio::use_awaitable);
}

// Reads until end of stream so the tunnel never blocks on a full pipe.
rt::Task<void> discard(Pipe pipe) {
  if (!pipe.is_open()) co_return;
  std::array<char, 16384> buf;
  for (;;) {
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

Result<Unit, std::string> ip_route_add(const SystemTools& tools, std::vector<std::string> args) {
  auto run = run_program(tools.ip, args, tools.child_env);
  if (!run) return err(run.error());
  if (!run->success()) return err(utf8_lossy(run->err));
  return Unit{};
}

// The two halves of each address space are more specific than the default route and less
// specific than the server's host route, and they vanish with the device.
Result<Unit, TunError> route_into_tunnel(const SystemTools& tools) {
  for (const char* half : {"0.0.0.0/1", "128.0.0.0/1"}) {
    auto r = ip_route_add(tools, {"route", "add", half, "dev", std::string(kDevice)});
    if (!r) return err(TunError::start_failed(fmt::format("ip route add failed: {}", r.error())));
  }
  std::vector<const char*> added;
  for (const char* half : {"::/1", "8000::/1"}) {
    auto r = ip_route_add(tools, {"-6", "route", "add", half, "dev", std::string(kDevice)});
    if (!r) {
      log::warn(log::target::kTun, "IPv6 traffic is not routed through {}: {}", kDevice,
                trim_unicode_space(r.error()));
      for (const char* undo : added)
        (void)run_program(tools.ip, {"-6", "route", "delete", undo, "dev", std::string(kDevice)},
                          tools.child_env);
      break;
    }
    added.push_back(half);
  }
  return Unit{};
}

// Steps up to the running child: the program's presence, the configuration, the start.
Result<Child, TunError> launch(const std::filesystem::path& program, std::uint16_t socks_port,
                               const SystemTools& tools) {
  if (!program_exists(program)) return err(TunError::binary_not_found(program.string()));

  if (auto made = make_folders(tools.data_folder()); !made)
    return err(TunError::config_write_failed(os_error_text(made.error())));
  const auto config = tun_config_path(tools);
  if (auto w = write_whole_file(config, tun_config_text(socks_port), 0666); !w)
    return err(TunError::config_write_failed(w.error()));

  SpawnOptions options;
  options.argv = {program.string(), config.string()};
  auto spawned = Child::spawn(options);
  if (!spawned) {
    const std::error_code e = spawned.error();
    if (e == std::errc::operation_not_permitted || e == std::errc::permission_denied)
      return err(TunError::elevation_required());
    return err(TunError::start_failed(os_error_text(e)));
  }
  return std::move(spawned).value();
}

// Why the child is gone: its status and the first of what it wrote on standard error.
rt::Task<TunError> end_reason(Child& child, int status, const Timings& timings) {
  auto ex = co_await asio::this_coro::executor;
  auto text = co_await first_stderr_read(child.take_stderr(ex), timings.tun_stderr_read_limit);
  auto exit = exit_status_text(status);
  co_return TunError::start_failed(text.empty() ? fmt::format("exit code: {}", exit)
                                                : fmt::format("exit code: {}, stderr: {}", exit, text));
}

// The reason the child is gone, as soon as it goes within the health delay; nothing when it
// is still running after the delay.
rt::Task<std::optional<TunError>> health_check(Child& child, const Timings& timings) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer pause(ex, timings.tun_health_delay);
  auto paused = pause.async_wait(asio::use_awaitable);
  auto exited = child.wait();
  auto ended = co_await (std::move(paused) || std::move(exited));
  if (ended.index() == 0) {
    log::info(log::target::kTun, "hev-socks5-tunnel health check passed (still running after 500 ms)");
    co_return std::nullopt;
  }
  const int status = std::get<1>(ended);
  if (status < 0) {
    log::warn(log::target::kTun, "failed to query child status: {}, assuming TUN is running",
              os_error_text(ECHILD));
    co_return std::nullopt;
  }
  co_return co_await end_reason(child, status, timings);
}

bool device_up(std::string_view name) {
  UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock.valid()) return false;
  ifreq request{};
  name.copy(request.ifr_name, IFNAMSIZ - 1);
  return ::ioctl(sock.get(), SIOCGIFFLAGS, &request) == 0 && (request.ifr_flags & IFF_UP) != 0;
}

// The tunnel makes its device after it has started, on a busy machine only after the health
// check, and a route into a device that is not up yet fails. So the routes wait for it while the
// tunnel runs, up to a limit; past that they are tried as they are.
rt::Task<std::optional<TunError>> device_check(Child& child, const Timings& timings) {
  auto ex = co_await asio::this_coro::executor;
  const auto until = std::chrono::steady_clock::now() + timings.tun_device_wait;
  asio::steady_timer pause(ex);
  for (;;) {
    if (device_up(kDevice)) co_return std::nullopt;
    if (auto status = child.try_wait()) {
      const int ended = *status;
      co_return co_await end_reason(child, ended, timings);
    }
    if (std::chrono::steady_clock::now() >= until) {
      log::warn(log::target::kTun, "{} is not up after {} ms; routing into it anyway", kDevice,
                timings.tun_device_wait.count());
      co_return std::nullopt;
    }
    pause.expires_after(std::chrono::milliseconds(10));
    co_await pause.async_wait(asio::use_awaitable);
  }
}

// After the child has been waited for (a negative status: it could not be).
Result<Unit, TunError> stopped(int wait_status, const SystemTools& tools) {
  if (wait_status < 0) return err(TunError::stop_failed(os_error_text(ECHILD)));
  forget_tun_process(tools);
  remove_tun_config(tools);
  log::info(log::target::kTun, "hev-socks5-tunnel stopped");
  return Unit{};
}

}  // namespace

rt::Task<Result<Child, TunError>> start_tun(std::filesystem::path program, std::uint16_t socks_port,
                                            SystemTools tools, Timings timings) {
  // The configuration and the marker are files: written on the blocking pool.
  auto launch_job = [program = std::move(program), socks_port, tools]() -> Result<Child, TunError> {
    auto launched = launch(program, socks_port, tools);
    if (launched) record_tun_process(tools, launched->pid());
    return launched;
  };
  auto launched = co_await rt::run_blocking(std::move(launch_job));
  if (!launched) co_return launched;
  Child child = std::move(launched).value();
  log::info(log::target::kTun, "hev-socks5-tunnel started, routing all traffic through SOCKS5 127.0.0.1:{}",
            socks_port);

  auto failed = co_await health_check(child, timings);
  if (!failed) failed = co_await device_check(child, timings);
  if (failed) {
    auto forget = [tools] { forget_tun_process(tools); };
    co_await rt::run_blocking(std::move(forget));
    co_return err(std::move(*failed));
  }

  auto ex = co_await asio::this_coro::executor;
  rt::spawn(ex, discard(child.take_stdout(ex)), "hev-socks5-tunnel stdout");
  rt::spawn(ex, discard(child.take_stderr(ex)), "hev-socks5-tunnel stderr");

  // `ip` runs on the blocking pool: the engine thread goes on meanwhile.
  auto route_job = [tools] { return route_into_tunnel(tools); };
  auto routed = co_await rt::run_blocking(std::move(route_job));
  if (routed) co_return std::move(child);
  (void)co_await stop_tun(std::move(child), tools);
  co_return err(std::move(routed).error());
}
rt::Task<Result<Unit, TunError>> stop_tun(Child child, SystemTools tools) {
  // A child that has ended, reaped by now, can no longer be signalled; it only needs forgetting.
  int status = kEnded;
  if (!child.try_wait()) {
    if (auto killed = child.kill(); !killed) co_return err(TunError::stop_failed(os_error_text(killed.error())));
    status = co_await child.wait();
  }
  // Forgetting it removes the marker and the configuration: file steps, on the blocking pool.
  auto forget = [status, tools = std::move(tools)] { return stopped(status, tools); };
  co_return co_await rt::run_blocking(std::move(forget));
}

Result<Unit, TunError> stop_tun_blocking(Child child, const SystemTools& tools) {
  if (child.try_wait()) return stopped(kEnded, tools);
  if (auto killed = child.kill(); !killed) return err(TunError::stop_failed(os_error_text(killed.error())));
  return stopped(child.wait_blocking(), tools);
}

rt::Task<void> tun_ended(rt::Executor ex, Child& child) {
  Pipe end(ex);
  if (!child.try_wait()) {
    if (UniqueFd fd = child.exit_fd(); fd.valid())
      end.assign(fd.release());
    else
      log::warn(log::target::kTun, "the end of hev-socks5-tunnel cannot be watched: {}", os_error_text(errno));
  }
  return readable(std::move(end));
}

}  // namespace korvanta
