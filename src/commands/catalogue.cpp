/*
 * Maps a protocol group's type to an engine, turns a subscription's groups into a transport list
 * ordered by group priority, and finds the external programs on disk. build_transports calls
 * resolve_binary once for each server, which probes the file system, so catalogue_of and
 * find_binary run that work on the blocking pool. The lookup tries the resource folders and then
 * the executable's folder, and finally falls back to a compile-time folder without checking it.
 */
#include "commands/catalogue.h"

#include "korvanta_settings.h"
#include "naive/naive_transport.h"
#include "platform/log.h"
#include "platform/program_files.h"
#include "platform/xdg_dirs.h"
#include "xray/xray_transport.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace korvanta::commands {

namespace {
constexpr std::string_view kTarget = log::target::kCommands;
// Suffix of the bundled program names, so "xray" is first looked for as
// "xray-x86_64-unknown-linux-gnu".
constexpr std::string_view kTargetTriple = "x86_64-unknown-linux-gnu";
}  // namespace

std::optional<TransportKind> transport_kind(std::string_view type) {
  if (type == "naive") return TransportKind::Naive;
  for (std::string_view vless : {"vless_ws", "vless_ws_cf", "vless_xhttp", "vless_xhttp_cdn", "vless_reality"})
    if (type == vless) return TransportKind::Xray;
  return std::nullopt;
}

TransportList build_transports(const AppHandle& app, const Services& services,
                               const std::vector<ProtocolConfig>& protocols) {
  std::vector<std::pair<std::uint32_t, std::shared_ptr<const Transport>>> ranked;
  for (const auto& group : protocols) {
    for (const auto& server : group.servers) {
      // An unknown type logs one warning for each of the group's servers, each naming that server.
      auto kind = transport_kind(group.type);
      if (!kind) {
        log::warn(kTarget, "truly unknown protocol type '{}', skipping server {}:{}", group.type,
                  server.host, server.port);
        continue;
      }
      std::shared_ptr<const Transport> transport;
      if (*kind == TransportKind::Naive)
        transport = std::make_shared<NaiveTransport>(resolve_binary(app, "naive"), server, services.timings);
      else
        transport = std::make_shared<XrayTransport>(resolve_binary(app, "xray"), server,
                                                    services.tools.data_folder() / "xray-configs",
                                                    services.timings);
      // The priority is paired with each transport only for sorting and is dropped when the list
      // is built.
      ranked.emplace_back(group.priority, std::move(transport));
    }
  }
  // The sort is stable, so with group priorities 2, 1, 1 the two priority-1 transports come first
  // in their group and server order, then the priority-2 one.
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  TransportList list;
  for (auto& [priority, transport] : ranked) list.push_back(std::move(transport));
  return list;
}

rt::Task<Catalogue> catalogue_of(SubscriptionConfig config, std::shared_ptr<AppHandle> app,
                                 std::shared_ptr<const Services> services) {
  auto job = [config = std::move(config), app = std::move(app), services = std::move(services)]() mutable {
    auto transports = build_transports(*app, *services, config.protocols);
    return Catalogue{std::move(config), std::move(transports)};
  };
  // The job owns moved copies of the config and the handles, so it uses nothing from the
  // coroutine's frame while it runs on the pool.
  co_return co_await rt::run_blocking(std::move(job));
}

std::vector<std::filesystem::path> binary_search_dirs(const AppHandle& app) {
  std::vector<std::filesystem::path> dirs;
  if (auto resources = app.resource_dir()) {
    dirs.push_back(*resources / "binaries");
    dirs.push_back(*resources);
  }
  // The executable's folder comes last, so a copy under the resource folder wins over one next to
  // the executable.
  if (auto exe_dir = executable_dir()) dirs.push_back(*exe_dir);
  return dirs;
}

std::filesystem::path resolve_binary_in(const std::vector<std::filesystem::path>& dirs,
                                        std::string_view name,
                                        const std::filesystem::path& fallback_dir) {
  std::string suffixed = fmt::format("{}-{}", name, kTargetTriple);
  for (const auto& dir : dirs) {
    // Within each folder the suffixed name wins over the plain one, and both names are tried in a
    // folder before the next folder is searched.
    for (const std::string& file : {suffixed, std::string(name)}) {
      auto candidate = dir / file;
      if (program_exists(candidate)) {
        log::debug(kTarget, "resolved binary '{}' at: {}", name, candidate.string());
        return candidate;
      }
    }
  }
  // Returned without checking that it exists, so a later Xray start reports binary_not_found.
  auto fallback = fallback_dir / "binaries" / suffixed;
  log::warn(kTarget, "binary '{}' not found in any search dir, using compile-time fallback: {}", name,
            fallback.string());
  return fallback;
}

std::filesystem::path resolve_binary(const AppHandle& app, std::string_view name) {
  return resolve_binary_in(binary_search_dirs(app), name, settings::kBinaryFallbackDir);
}

rt::Task<std::filesystem::path> find_binary(std::shared_ptr<AppHandle> app, std::string name) {
  auto job = [app = std::move(app), name = std::move(name)] { return resolve_binary(*app, name); };
  co_return co_await rt::run_blocking(std::move(job));
}

}  // namespace korvanta::commands
