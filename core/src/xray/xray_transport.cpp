/*
 * Starts Xray-core for one VLESS server. start checks that the program exists and that the server
 * has a UUID, then picks an optional SOCKS5 port near the HTTP port. It writes the generated
 * configuration as a private file named after the HTTP port, spawns the program on that file and
 * hands back a RunningTransport. The file is removed if the spawn fails; otherwise
 * delete_once_read takes charge of it, using the read watch made before the spawn.
 */
#include "xray/xray_transport.h"

#include "platform/exit_status.h"
#include "platform/log.h"
#include "platform/make_folders.h"
#include "platform/process.h"
#include "platform/program_files.h"
#include "transport/engine_config.h"
#include "transport/local_ports.h"
#include "transport/output_forwarder.h"
#include "transport/private_file.h"
#include "xray/xray_config.h"

#include <fmt/format.h>

namespace korvanta {

namespace {
constexpr std::string_view kTarget = log::target::kXray;
}

std::string XrayTransport::name() const { return xray_display_name(server_); }

Result<RunningTransport, TransportError> XrayTransport::start(const rt::Executor& ex,
                                                             std::uint16_t http_port) const {
  if (!program_exists(binary_)) return err(TransportError::binary_not_found(binary_.string()));
  if (!server_.uuid) return err(TransportError::start_failed("missing VLESS UUID"));

  // A missing SOCKS5 port is not fatal: the configuration is built without a SOCKS5 inbound and
  // the running transport records the port as absent.
  auto socks_port = find_socks_port(http_port);
  if (!socks_port)
    log::warn(kTarget, "no free port in {}-{} for SOCKS5 inbound, proceeding without it", kSocksPortFirst,
              kSocksPortLast);

  std::string text = xray_config_text(build_xray_config(server_, http_port, socks_port));

  if (auto made = make_folders(config_dir_); !made)
    return err(TransportError::start_failed(os_error_text(made.error())));
  // One file per HTTP port, so port 10809 gives xray-10809.json and transports on different ports
  // never share a file.
  auto path = config_dir_ / fmt::format("xray-{}.json", http_port);
  if (auto written = write_private_file(path, text); !written)
    return err(TransportError::start_failed(os_error_text(written.error())));

  // The watch exists before the child starts, so a read made right after the spawn falls within
  // its reach.
  ReadWatch watch(path);
  auto child = Child::spawn({.argv = {binary_.string(), "run", "-c", path.string()}});
  if (!child) {
    (void)remove_file(path);
    return err(TransportError::start_failed(os_error_text(child.error())));
  }
  spawn_output_forwarders(ex, *child, kTarget, "xray");

  RunningTransport running;
  running.config = delete_once_read(ex, path, std::move(watch), *child, http_port, timings_, kTarget, "xray");

  std::string name = xray_display_name(server_);
  log::info(kTarget, "{} spawned: HTTP port {}, SOCKS5 port {} -> {}:{}", name, http_port,
            socks_port ? fmt::format("Some({})", *socks_port) : std::string("None"), server_.host,
            server_.port);
  running.process = std::move(*child);
  running.name = std::move(name);
  running.server = server_.host;
  running.socks_port = socks_port;
  running.http_port = http_port;
  return running;
}

}  // namespace korvanta
