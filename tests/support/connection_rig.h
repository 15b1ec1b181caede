// Everything a connect reaches, private to one test or benchmark process: Debian's v2ray as the
// engine with its VLESS server, a loopback panel that serves the subscription, the real
// `gsettings` on the keyfile backend, and a data folder and resource folder in a temporary
// directory. Commands go through the dispatcher as the page sends them.
#pragma once

#include "commands/command.h"
#include "support/keyfile_desktop.h"
#include "support/loopback_https_server.h"
#include "support/recording_app_handle.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"
#include "support/v2ray_rig.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvanta::testing {

class ConnectionRig {
 public:
  struct Reply {
    bool ok = false;
    std::string text;
  };
  struct Group {
    std::string type;
    std::uint32_t priority;
  };

  // `error` is set when v2ray is not installed or its server did not come up.
  explicit ConnectionRig(Timings timings);
  ~ConnectionRig();
  bool ok() const { return error.empty(); }

  // Dispatches a command and waits for its answer.
  Reply call(std::string_view name, nlohmann::json args = nlohmann::json::object());

  // A subscription document with one group per entry, each naming the rig's VLESS server.
  std::string document(const std::vector<Group>& groups) const;
  // The panel's answer to the next fetch.
  void serve(const std::string& document);

  // Puts `program` in the resource folder under the name the client looks for `engine` by.
  void install(std::string_view engine, const std::filesystem::path& program) const;
  void uninstall(std::string_view engine) const;

  // The HTTP port of the active transport; none while not connected.
  std::optional<std::uint16_t> active_port();
  // The processes descended from this one, less the rig's own servers.
  std::vector<pid_t> stray_children() const;

  std::string error;
  rt::Runtime runtime{4};
  TempDir dir;
  std::optional<V2rayRig> v2ray;
  KeyfileDesktop desktop;
  TestChain chain;
  std::unique_ptr<LoopbackHttpsServer> panel;
  std::shared_ptr<RecordingAppHandle> app = std::make_shared<RecordingAppHandle>();
  std::shared_ptr<Services> services = std::make_shared<Services>();
  CommandContext ctx;
};

}  // namespace korvanta::testing
