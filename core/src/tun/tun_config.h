// The configuration file of hev-socks5-tunnel, `hev-socks5-tunnel.yml` in the data folder.
#pragma once

#include "platform/system_tools.h"

#include <cstdint>
#include <filesystem>
#include <string>

namespace korvanta {

std::string tun_config_text(std::uint16_t socks_port);
std::filesystem::path tun_config_path(const SystemTools& tools);
// Deletes the file; every failure, a missing file included, is ignored.
void remove_tun_config(const SystemTools& tools);

}  // namespace korvanta
