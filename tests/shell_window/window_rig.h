// What the test build of the program connects through: Debian's v2ray as its Xray-core engine with
// a VLESS server, and the loopback panel under the build's host name, pinned to the build's key and
// trusted through the root bundle the build names. The build's folder is filled anew.
#pragma once

#include "support/child_program.h"
#include "support/loopback_https_server.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"
#include "support/v2ray_rig.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace korvanta::testing {

class WindowRig {
 public:
  // `answers` subscription fetches are served the one-group document, after the replies `before`.
  explicit WindowRig(std::size_t answers, std::vector<LoopbackHttpsServer::Reply> before = {})
      : v2ray(dir.path()) {
    if (!v2ray.ok()) return;
    namespace fs = std::filesystem;
    fs::remove_all(folder());
    fs::create_directories(folder() / "binaries");
    auto chain = make_chain("Korvanta window", {.dns_names = {PANEL_HOST}, .key_pem = read_text_file(PANEL_KEY)});
    std::ofstream(folder() / "roots.pem") << chain.root.cert_pem();
    // A link, not a script that starts the wrapper: one shell fewer before the engine opens its
    // configuration, which is deleted soon after the start.
    fs::create_symlink(v2ray.wrapper, folder() / "binaries/xray-x86_64-unknown-linux-gnu");

    const auto& s = v2ray.server;
    nlohmann::json server = {{"host", s.host}, {"port", s.port}, {"uuid", *s.uuid}, {"transport", *s.transport},
                             {"path", *s.path}, {"security", "tls"}, {"sni", *s.sni}};
    nlohmann::json document = {
        {"version", 3},
        {"protocols", nlohmann::json::array({{{"type", "vless_ws"}, {"priority", 1}, {"servers", {server}}}})},
        {"routing",
         {{"ru_exit", nlohmann::json::array()}, {"warp", nlohmann::json::array()}, {"block", nlohmann::json::array()}}},
        {"settings", {{"device_limit", 2}, {"expire_at", "2030-01-01"}}}};
    panel = std::make_unique<LoopbackHttpsServer>(chain.served_chain_pem(), chain.leaf.key_pem());
    before.insert(before.end(), answers, {.body = document.dump()});
    panel->script(std::move(before));
    link = fmt::format("https://{}:{}/sub/Tk-window1", PANEL_HOST, panel->port());
  }
  bool ok() const { return v2ray.ok() && panel; }
  static std::filesystem::path folder() { return RIG_DIR; }

  TempDir dir;
  V2rayRig v2ray;
  std::unique_ptr<LoopbackHttpsServer> panel;
  std::string link;
};

}  // namespace korvanta::testing
