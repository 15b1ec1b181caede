// Everything the shell is created from, built into the program: identity, the window, the
// security policy, the bundle, plugin settings, permissions, the window icon and the page.
#pragma once

#include "shell/asset_table.h"
#include "shell/csp.h"
#include "shell/permissions.h"
#include "shell/window_icon.h"

#include <nlohmann/json.hpp>

#include <exception>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace korvanta::shell {

struct AppIdentity {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string package_name;
  std::string package_description;
};

struct WindowConfig {
  std::string label;
  std::string url;  // an asset of the page
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool center = false;
  bool resizable = true;
  bool decorations = true;
  bool visible = true;
  bool focus = true;
};

struct BuildConfig {
  std::string frontend_dist;
  std::string dev_url;
};

struct BundleConfig {
  std::vector<std::string> icons;
  std::vector<std::string> external_bin;
};

using PluginConfig = std::map<std::string, nlohmann::json>;

struct Context {
  AppIdentity identity;
  std::vector<WindowConfig> windows;
  SecurityConfig security;
  BuildConfig build;
  BundleConfig bundle;
  PluginConfig plugins;
  PermissionList permissions;
  RgbaImage default_window_icon;
  AssetTable assets;
};

Context generate_context();

// Enters `value` under `name`, replacing an entry of that name.
void insert_plugin_config(PluginConfig& plugins, std::string name, nlohmann::json value);

// The body of the start-up thread that builds the context. `slot` points at a ContextSlot.
struct ContextSlot {
  std::optional<Context> context;
  std::exception_ptr failure;
};
void* context_thread_main(void* slot);

}  // namespace korvanta::shell
