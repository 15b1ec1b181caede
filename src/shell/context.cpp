/*
 * Builds the application's fixed configuration in code: identity, the main window, the content
 * policy with the generated script hash, build and bundle paths, plugin settings, permissions, the
 * window icon and the embedded page. context_thread_main runs that build on another thread and
 * leaves in the given slot either the context or the exception it threw.
 */
#include "shell/context.h"

#include "shell/page_assets.h"

#include "korvanta_settings.h"

namespace korvanta::shell {

Context generate_context() {
  Context c;
  c.identity = {"Korvanta", settings::kAppVersion, "site.korvanta.desktop", "korvanta-desktop", "Korvanta VPN Desktop Client"};

  WindowConfig main;
  main.label = "main";
  main.url = "index.html";
  main.title = "Korvanta VPN";
  main.width = 420;
  main.height = 640;
  main.min_width = 360;
  main.min_height = 520;
  main.center = true;
  c.windows.push_back(std::move(main));

  c.security.csp = "default-src 'self'; style-src 'self' 'unsafe-inline'";
  // The hash comes from the asset generator, so it matches the first script of the embedded
  // index.html.
  c.security.script_hashes = {{"/index.html", {std::string(page::document_script_hash())}}};

  c.build = {"../dist", "http://localhost:5173"};
  c.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                    "icons/icon.ico"};
  c.bundle.external_bin = {"binaries/naive", "binaries/xray", "binaries/hev-socks5-tunnel"};

  insert_plugin_config(c.plugins, "shell", {{"open", true}});
  insert_plugin_config(c.plugins, "updater",
                       {{"endpoints", nlohmann::json::array({settings::kUpdateEndpoint})},
                        {"pubkey", settings::kUpdatePubkey}});

  c.permissions = default_permissions();
  c.default_window_icon = default_window_icon();
  c.assets = page::assets();
  return c;
}

void insert_plugin_config(PluginConfig& plugins, std::string name, nlohmann::json value) {
  // insert_or_assign means a plugin configured twice keeps its last value.
  plugins.insert_or_assign(std::move(name), std::move(value));
}

void* context_thread_main(void* slot) {
  auto* out = static_cast<ContextSlot*>(slot);
  // Any exception is stored instead of leaving the thread function; whoever reads the slot must
  // check failure as well as context.
  try {
    out->context.emplace(generate_context());
  } catch (...) {
    out->failure = std::current_exception();
  }
  return nullptr;
}

}  // namespace korvanta::shell
