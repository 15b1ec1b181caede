#include "shell/context.h"

#include "korvanta_settings.h"

#include <gtest/gtest.h>

namespace korvanta::shell {
namespace {

TEST(Context, BuiltInValues) {
  Context c = generate_context();
  EXPECT_EQ(c.identity.product_name, "Korvanta");
  EXPECT_EQ(c.identity.version, "0.1.1");
  EXPECT_EQ(c.identity.identifier, "site.korvanta.desktop");
  EXPECT_EQ(c.identity.package_name, "korvanta-desktop");
  EXPECT_EQ(c.identity.package_description, "Korvanta VPN Desktop Client");

  ASSERT_EQ(c.windows.size(), 1u);
  const auto& w = c.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Korvanta VPN");
  EXPECT_EQ(std::make_pair(w.width, w.height), std::make_pair(420, 640));
  EXPECT_EQ(std::make_pair(w.min_width, w.min_height), std::make_pair(360, 520));
  EXPECT_TRUE(w.center && w.resizable && w.decorations && w.visible && w.focus);

  EXPECT_EQ(c.security.csp, "default-src 'self'; style-src 'self' 'unsafe-inline'");
  ASSERT_EQ(c.security.script_hashes.size(), 1u);
  EXPECT_EQ(c.security.script_hashes[0].first, "/index.html");
  ASSERT_EQ(c.security.script_hashes[0].second.size(), 1u);
  const std::string& hash = c.security.script_hashes[0].second[0];
  EXPECT_EQ(hash.size(), 53u);
  EXPECT_TRUE(hash.starts_with("'sha256-") && hash.ends_with("='"));

  EXPECT_EQ(c.bundle.icons.front(), "icons/32x32.png");
  EXPECT_EQ(c.bundle.external_bin,
            (std::vector<std::string>{"binaries/naive", "binaries/xray", "binaries/hev-socks5-tunnel"}));

  ASSERT_EQ(c.plugins.size(), 2u);
  EXPECT_EQ(c.plugins.at("shell"), nlohmann::json({{"open", true}}));
  EXPECT_EQ(c.plugins.at("updater")["endpoints"], nlohmann::json::array({settings::kUpdateEndpoint}));
  EXPECT_EQ(c.plugins.at("updater")["pubkey"], settings::kUpdatePubkey);

  EXPECT_EQ(c.permissions.size(), 93u);
  EXPECT_EQ(c.default_window_icon.width, 32);
  EXPECT_EQ(c.default_window_icon.height, 32);
  EXPECT_EQ(c.default_window_icon.rgba.size(), 4096u);
  EXPECT_NE(c.assets.find("/index.html"), nullptr);
}

TEST(Context, InsertPluginConfigReplacesByName) {
  PluginConfig plugins;
  insert_plugin_config(plugins, "shell", {{"open", false}});
  insert_plugin_config(plugins, "updater", nlohmann::json::object());
  insert_plugin_config(plugins, "shell", {{"open", true}});
  ASSERT_EQ(plugins.size(), 2u);
  EXPECT_EQ(plugins.at("shell"), nlohmann::json({{"open", true}}));
}

TEST(Context, ThreadBodyHandsTheRecordBack) {
  ContextSlot slot;
  EXPECT_EQ(context_thread_main(&slot), nullptr);
  ASSERT_TRUE(slot.context.has_value());
  EXPECT_FALSE(slot.failure);
  EXPECT_EQ(slot.context->windows.at(0).label, "main");
}

}  // namespace
}  // namespace korvanta::shell
