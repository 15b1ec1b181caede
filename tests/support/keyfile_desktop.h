// A private GNOME settings store for tests: the real `gsettings` with the keyfile backend in a
// temporary XDG_CONFIG_HOME, set only in the children's environment.
#pragma once

#include "platform/system_tools.h"
#include "support/temp_dir.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace korvanta::testing {

struct ProxySettings {
  std::string mode;
  std::string host;
  int port = 0;
};

class KeyfileDesktop {
 public:
  KeyfileDesktop();

  // Tools whose `gsettings` and data folder are this desktop's.
  const SystemTools& tools() const { return tools_; }
  SystemTools tools_with(std::filesystem::path gsettings) const;

  // Raw printed value of `gsettings get`, trimmed of the final line end.
  std::string get(std::string_view schema, std::string_view key) const;
  void put(std::string_view schema, std::string_view key, std::string_view value) const;

  // Mode, HTTP host and HTTP port.
  void set_http(const ProxySettings& s) const;
  ProxySettings http() const;
  ProxySettings https() const;

  // An executable script in the temporary folder.
  std::filesystem::path script(std::string_view name, std::string_view body) const;
  std::filesystem::path marker() const { return tools_.data_dir / ".proxy-active"; }
  const std::filesystem::path& root() const { return dir_.path(); }

 private:
  TempDir dir_;
  SystemTools tools_;
};

}  // namespace korvanta::testing
