/*
 * Checks the context record the shell builds: its security policy holds one hash, for
 * `/index.html`, taken from the script that document loads; plugin settings replace earlier ones
 * of the same name; and the thread body fills a slot with the record.
 */
#include "fixture_assets.h"
#include "shell/context.h"

#include <gtest/gtest.h>

namespace korvanta::shell {
namespace {

// The policy's hash is that of the script the embedded document loads: the page the program
// serves runs under its own policy.
TEST(Context, PolicyHashesTheScriptOfTheEmbeddedDocument) {
  Context c = generate_context();
  const EmbeddedAsset* doc_asset = c.assets.find("/index.html");
  ASSERT_NE(doc_asset, nullptr);
  auto doc = decompress_asset(*doc_asset);
  ASSERT_TRUE(doc);
  auto src = doc->find("src=\"");
  ASSERT_NE(src, std::string::npos) << *doc;
  // Unlike a file path, the leading slash of the `src` value is kept so it matches a table key.
  std::string script_path = doc->substr(src + 5, doc->find('"', src + 5) - src - 5);
  const EmbeddedAsset* script_asset = c.assets.find(script_path);
  ASSERT_NE(script_asset, nullptr) << script_path;
  auto script = decompress_asset(*script_asset);
  ASSERT_TRUE(script);

  using Hashes = std::vector<std::pair<std::string, std::vector<std::string>>>;
  EXPECT_EQ(c.security.script_hashes, (Hashes{{"/index.html", {"'sha256-" + fixture::sha256_b64(*script) + "'"}}}));
}

TEST(Context, InsertPluginConfigReplacesByName) {
  PluginConfig plugins;
  insert_plugin_config(plugins, "shell", {{"open", false}});
  insert_plugin_config(plugins, "updater", nlohmann::json::object());
  insert_plugin_config(plugins, "shell", {{"open", true}});
  ASSERT_EQ(plugins.size(), 2u);
  // The second insert for `shell` replaced the first instead of adding an entry.
  EXPECT_EQ(plugins.at("shell"), nlohmann::json({{"open", true}}));
}

TEST(Context, ThreadBodyHandsTheRecordBack) {
  ContextSlot slot;
  // The thread body hands the record back through the slot, not through its return value.
  EXPECT_EQ(context_thread_main(&slot), nullptr);
  ASSERT_TRUE(slot.context.has_value());
  EXPECT_FALSE(slot.failure);
  EXPECT_EQ(slot.context->windows.at(0).label, "main");
}

}  // namespace
}  // namespace korvanta::shell
