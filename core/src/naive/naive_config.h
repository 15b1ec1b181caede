// The NaiveProxy configuration files: a private folder in the cache home, one file per instance,
// written by a short-lived thread of its own and deleted once the instance has read it.
#pragma once

#include "platform/result.h"
#include "platform/runtime.h"
#include "platform/timings.h"
#include "transport/engine_config.h"
#include "transport/transport.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace korvanta {

// `korvanta-naive` in the cache home: XDG_CACHE_HOME when absolute, else `.cache` in the home
// folder, else the temporary folder.
std::filesystem::path naive_config_dir();

// "naive-{pid}-{nanoseconds since the epoch}.json".
std::string naive_config_file_name();
std::filesystem::path naive_config_path(const std::filesystem::path& dir, std::string_view file_name);

// The compact document of one instance: "listen", "padding" and "proxy".
std::string naive_config_content(std::string_view listen, std::string_view proxy_url);

// Writes on a new thread with a private single-threaded runtime and waits for it.
Result<Unit, TransportError> write_naive_config(const std::filesystem::path& dir,
                                                const std::filesystem::path& path,
                                                std::string_view content);

// Creates the folder (0700, also when it existed with a wider mode) and the file (0600); gives the
// error of the first failed step.
rt::Task<Result<Unit, std::error_code>> write_naive_config_task(std::filesystem::path dir,
                                                                std::filesystem::path path,
                                                                std::string content);

// Deletes the file from `ex` once its instance has read it (`port` is the one it serves), after
// blocking for the delete delay; a failed deletion is the result's leftover.
ConfigFile remove_naive_config_later(const rt::Executor& ex, const std::filesystem::path& path, ReadWatch watch,
                                     const Child& child, std::uint16_t port, const Timings& timings);

}  // namespace korvanta
