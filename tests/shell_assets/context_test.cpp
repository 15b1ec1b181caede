#include "fixture_assets.h"
#include "shell/context.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>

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
  EXPECT_EQ(plugins.at("shell"), nlohmann::json({{"open", true}}));
}

TEST(Context, ThreadBodyHandsTheRecordBack) {
  ContextSlot slot;
  EXPECT_EQ(context_thread_main(&slot), nullptr);
  ASSERT_TRUE(slot.context.has_value());
  EXPECT_FALSE(slot.failure);
  EXPECT_EQ(slot.context->windows.at(0).label, "main");
}

// Every icon the bundle names is a picture in the repository, each PNG of the size its name gives
// (the containers hold several sizes; a loader picks one), and the built-in window icon is the
// 32 x 32 one.
TEST(Context, BundleIconsAreInTheRepositoryAndTheWindowIconIsTheSmallest) {
  const std::map<std::string, int> sizes{{"icons/32x32.png", 32},  {"icons/128x128.png", 128},
                                         {"icons/128x128@2x.png", 256}, {"icons/icon.icns", 0},
                                         {"icons/icon.ico", 0}};
  Context c = generate_context();
  ASSERT_EQ(c.bundle.icons.size(), sizes.size());
  for (const auto& path : c.bundle.icons) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(sizes.contains(path));
    GError* error = nullptr;
    GdkPixbuf* image = gdk_pixbuf_new_from_file((std::string(REPOSITORY_DIR) + "/" + path).c_str(), &error);
    ASSERT_NE(image, nullptr) << error->message;
    if (sizes.at(path) > 0) {
      EXPECT_EQ(gdk_pixbuf_get_width(image), sizes.at(path));
      EXPECT_EQ(gdk_pixbuf_get_height(image), sizes.at(path));
    }
    if (path == "icons/32x32.png") {
      ASSERT_TRUE(gdk_pixbuf_get_has_alpha(image));
      ASSERT_EQ(gdk_pixbuf_get_rowstride(image), 32 * 4);
      ASSERT_EQ(c.default_window_icon.rgba.size(), 4096u);
      EXPECT_EQ(std::memcmp(gdk_pixbuf_read_pixels(image), c.default_window_icon.rgba.data(), 4096), 0)
          << "the built-in window icon is not icons/32x32.png: run scripts/draw-icons.sh";
    }
    g_object_unref(image);
  }
}

}  // namespace
}  // namespace korvanta::shell
