/*
 * Builds the YAML text given to hev-socks5-tunnel, where only the SOCKS5 port varies, and names
 * and deletes the file it is written to in the data folder.
 */
#include "tun/tun_config.h"

#include <fmt/format.h>

namespace korvanta {

std::string tun_config_text(std::uint16_t socks_port) {
  // Every other setting is fixed here; the device name must stay tun0, the device the routing code
  // in tun_process.cpp adds its routes to, and the SOCKS5 server is always sought on loopback.
  return fmt::format(
      "tunnel:\n"
      "  name: tun0\n"
      "  mtu: 1420\n"
      "  ipv4: 198.18.0.1\n"
      "  ipv6: fd00::1\n"
      "\n"
      "socks5:\n"
      "  port: {}\n"
      "  address: 127.0.0.1\n"
      "  udp: udp\n"
      "\n"
      "misc:\n"
      "  task-stack-size: 86016\n"
      "  connect-timeout: 5000\n"
      "  tcp-read-write-timeout: 300000\n"
      "  udp-read-write-timeout: 60000\n"
      "  tcp-buffer-size: 262144\n"
      "  udp-recv-buffer-size: 2097152\n"
      "  log-file: stderr\n"
      "  log-level: warn\n",
      socks_port);
}

std::filesystem::path tun_config_path(const SystemTools& tools) {
  return tools.data_folder() / "hev-socks5-tunnel.yml";
}

void remove_tun_config(const SystemTools& tools) {
  std::error_code ec;
  std::filesystem::remove(tun_config_path(tools), ec);
}

}  // namespace korvanta
