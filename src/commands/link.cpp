/*
 * Stores, reads and clears the subscription link. The link is kept in the secure store when
 * possible, and otherwise in the app config file. set_subscription_url writes the store, reads it
 * back to confirm, and then rewrites the config so that the file keeps the link only when the
 * store did not take it. Every change drops the cached subscription and transports.
 */
#include "commands/link.h"

#include "config/app_config.h"
#include "platform/log.h"
#include "platform/utf8_text.h"

#include <fmt/format.h>

#include <vector>

namespace korvanta::commands {
namespace {

constexpr std::string_view kTarget = log::target::kCommands;

// The subscription and the transports built from it are stale once the link changes.
rt::Task<void> drop_cached_subscription(const CommandContext& ctx) {
  auto state = co_await ctx.state->lock();
  state->config.reset();
  state->transports.clear();
}

}  // namespace

// Whitespace alone, such as "  \t", counts as blank, and a blank link clears the stored one.
bool is_blank(std::string_view text) { return trim_unicode_space(text).empty(); }

rt::Task<CommandAnswer> get_subscription_url(CommandContext ctx) {
  auto link = co_await load_subscription_url(ctx.services->links);
  co_return link ? nlohmann::ordered_json(*link) : nlohmann::ordered_json(nullptr);
}

rt::Task<CommandAnswer> set_subscription_url(CommandContext ctx, std::string url) {
  const LinkStorage& storage = ctx.services->links;
  // Stored cut at the NUL, the link would become one the user never gave.
  if (url.find('\0') != std::string::npos) {
    log::warn(kTarget, "subscription URL refused: it contains a NUL character");
    // Refused before anything is touched, so neither the store nor the cache changes.
    co_return err(std::string(kLinkWithNul));
  }
  // The log line never includes the link itself.
  log::info(kTarget, "subscription URL updated");
  std::optional<std::string> link;
  if (!is_blank(url)) link = std::move(url);

  bool store_holds_link = false;
  if (link) {
    auto saved = co_await secure_store_save_task(storage.store, *link);
    if (!saved) {
      if (saved.error().task_failed)
        log::warn(kTarget, "secure store task panicked: {}", saved.error().text);
      else
        log::warn(kTarget, "secure store save failed: {}", saved.error().text);
    } else {
      auto back = co_await secure_store_read_task(storage.store);
      // Only a readback that finds a value counts as held. A save that reports success but reads
      // back nothing leaves the link to be kept in the config file.
      store_holds_link = back && back->has_value();
      if (!store_holds_link) log::warn(kTarget, "keyring save reported success but readback failed");
    }
  } else {
    auto removed = co_await secure_store_delete_task(storage.store);
    if (!removed) {
      if (removed.error().task_failed)
        log::warn(kTarget, "keyring delete task panicked: {}", removed.error().text);
      else
        log::warn(kTarget, "keyring delete failed: {}", removed.error().text);
    }
  }

  AppConfig config = co_await load_app_config(storage.data_dir);
  // A blank link, or one the store holds, clears the file's copy; otherwise the link is written to
  // the file so that it is not lost.
  config.subscription_url = (link && !store_holds_link) ? std::move(link) : std::nullopt;
  auto written = co_await save_app_config(std::move(config), storage.data_dir);
  // If the config write fails the cache is kept, even though the store may already hold the new
  // link.
  if (!written) co_return err(std::move(written).error());

  // Dropped so that the next connect fetches from the new link.
  co_await drop_cached_subscription(ctx);
  co_return nlohmann::ordered_json(nullptr);
}

rt::Task<CommandAnswer> clear_credentials(CommandContext ctx) {
  const LinkStorage& storage = ctx.services->links;
  log::info(kTarget, "clearing all stored credentials");
  std::vector<std::string> failures;

  auto removed = co_await secure_store_delete_task(storage.store);
  if (!removed) {
    const auto& text = removed.error().text;
    if (removed.error().task_failed) {
      log::warn(kTarget, "secure store task panicked: {}", text);
      failures.push_back(fmt::format("secure store task panic: {}", text));
    } else {
      log::warn(kTarget, "failed to clear secure store: {}", text);
      failures.push_back(fmt::format("secure store: {}", text));
    }
  }

  // A default config replaces the file, so every stored setting is reset, not just the link.
  auto written = co_await save_app_config(AppConfig{}, storage.data_dir);
  if (!written) {
    log::warn(kTarget, "failed to clear config file: {}", written.error());
    failures.push_back(fmt::format("config file: {}", written.error()));
  }

  co_await drop_cached_subscription(ctx);
  if (failures.empty()) co_return nlohmann::ordered_json(nullptr);
  // Both steps run even when the first fails. The failures are joined with "; ", for example
  // "partial cleanup failures: secure store: X; config file: Y".
  co_return err(fmt::format("partial cleanup failures: {}", fmt::join(failures, "; ")));
}

}  // namespace korvanta::commands
