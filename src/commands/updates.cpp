/*
 * Two commands for the page, each building a fresh updater from the services' updater settings,
 * timings and roots. The check command answers the available version string, or JSON null when
 * there is none. The install command runs its check, download and install while holding the shared
 * install gate, so that installs do not overlap.
 */
#include "commands/updates.h"

#include "platform/log.h"
#include "updater/updater.h"

namespace korvanta::commands {
namespace {

constexpr std::string_view kTarget = log::target::kCommands;

}  // namespace

rt::Task<CommandAnswer> check_for_updates(CommandContext ctx) {
  auto made = co_await updater::create_updater(ctx.services->updater, ctx.services->timings, ctx.services->roots);
  // A failure to build the updater is returned as the command's error without being logged.
  if (!made) co_return err(std::move(made).error());
  const updater::Updater updater = std::move(*made);
  auto checked = co_await updater.check();
  if (!checked) {
    log::warn(kTarget, "Update check failed: {}", checked.error());
    co_return err(std::move(checked).error());
  }
  // The check succeeded but found no release.
  if (!*checked) {
    log::info(kTarget, "No updates available");
    co_return nlohmann::ordered_json(nullptr);
  }
  log::info(kTarget, "Update available: {}", (*checked)->version);
  co_return nlohmann::ordered_json((*checked)->version);
}

rt::Task<CommandAnswer> install_update(CommandContext ctx) {
  auto made = co_await updater::create_updater(ctx.services->updater, ctx.services->timings, ctx.services->roots);
  if (!made) co_return err(std::move(made).error());
  const updater::Updater updater = std::move(*made);
  auto gate = ctx.services->updater.install_gate;
  // `turn` holds the gate until the coroutine returns, covering the check, the download and the
  // install.
  auto turn = co_await gate->lock();
  // The check is made again inside the gate, so it reflects what an earlier install through the
  // gate has already done.
  auto checked = co_await updater.check();
  if (!checked) co_return err(std::move(checked).error());
  // No release counts as an error here, unlike in the check command.
  if (!*checked) co_return err(std::string("No update available"));
  updater::Release release = std::move(**checked);
  // The version is copied before `release` is moved into the install, for the log line after it.
  const std::string version = release.version;
  auto installed = co_await updater.download_and_install(std::move(release));
  if (!installed) co_return err(std::move(installed).error());
  log::info(kTarget, "Update {} installed, restart required", version);
  co_return nlohmann::ordered_json(nullptr);
}

}  // namespace korvanta::commands
