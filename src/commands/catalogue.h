// The transport catalogue: which engine a protocol group's type selects, the ordered transport
// list of a subscription, and where the external programs are found.
#pragma once

#include "config/subscription_config.h"
#include "manager/services.h"
#include "platform/app_handle.h"
#include "platform/runtime.h"
#include "transport/transport.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace korvanta::commands {

enum class TransportKind { Naive, Xray };

// Exact, case-sensitive match of the group's type; absent for a type outside the catalogue.
std::optional<TransportKind> transport_kind(std::string_view type);

// Transports sorted by group priority (stable: equal priorities keep group, then server order).
// The transports start with the record's timings and keep their files in its data folder.
TransportList build_transports(const AppHandle& app, const Services& services,
                               const std::vector<ProtocolConfig>& protocols);

// A fetched subscription with the transports built from it.
struct Catalogue {
  SubscriptionConfig config;
  TransportList transports;
};
// build_transports on the blocking pool: it looks on disk for each server's program.
rt::Task<Catalogue> catalogue_of(SubscriptionConfig config, std::shared_ptr<AppHandle> app,
                                 std::shared_ptr<const Services> services);

// The external program `name` ("xray", "naive", "hev-socks5-tunnel"); never fails.
std::filesystem::path resolve_binary(const AppHandle& app, std::string_view name);
// resolve_binary on the blocking pool.
rt::Task<std::filesystem::path> find_binary(std::shared_ptr<AppHandle> app, std::string name);

// The folders resolve_binary searches, in order: the resource folder's `binaries`, the resource
// folder, the folder of the running executable.
std::vector<std::filesystem::path> binary_search_dirs(const AppHandle& app);

// The first existing entry of the suffixed, then the plain name in each folder in order; else the
// fallback folder's `binaries` with the suffixed name.
std::filesystem::path resolve_binary_in(const std::vector<std::filesystem::path>& dirs,
                                        std::string_view name,
                                        const std::filesystem::path& fallback_dir);

}  // namespace korvanta::commands
