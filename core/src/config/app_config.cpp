/*
 * Reads and writes config.json holding an optional subscription link. Decoding goes through the
 * shape-checked JSON reader with a one-member record, and encoding writes ordered JSON. Load and
 * save run their file work on the blocking pool through run_blocking, and the jobs catch their own
 * exceptions. Load turns any failure into a config without a link; save makes the folder, writes
 * the file, then sets the folder to 0700 and the file to 0600.
 */
#include "config/app_config.h"

#include "platform/exit_status.h"
#include "platform/json_reader.h"
#include "platform/make_folders.h"
#include "platform/text_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>

namespace korvanta {
namespace {

constexpr json::Shape kScalar = json::Shape::scalar();
constexpr json::Member kMembers[] = {{"subscription_url", &kScalar}};
constexpr json::Shape kShape = json::Shape::record(kMembers);

Result<Unit, std::string> save_blocking(const AppConfig& config, const std::filesystem::path& dir) {
  if (auto made = make_folders(dir); !made) return err(os_error_text(made.error()));
  ::chmod(dir.c_str(), 0700);
  auto written = write_whole_file(dir / "config.json", encode_app_config(config), 0600);
  if (!written) return written;
  ::chmod((dir / "config.json").c_str(), 0600);
  return Unit{};
}

}  // namespace

std::string encode_app_config(const AppConfig& config) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  if (config.subscription_url) doc["subscription_url"] = *config.subscription_url;
  // An empty object dumps as "{}"; otherwise there is one member indented two spaces.
  return doc.dump(2);
}

std::optional<AppConfig> decode_app_config(std::string_view text) {
  auto tree = json::read(text, kShape);
  if (!tree) return std::nullopt;
  // The reader gives the record by position in both forms; an empty array lacks the field.
  if (!tree->is_array() || tree->size() != 1) return std::nullopt;
  const nlohmann::json& link = (*tree)[0];
  AppConfig out;
  // A missing or null field gives a config without a link rather than a rejection.
  if (link.is_discarded() || link.is_null()) return out;
  // A link of any type other than string rejects the whole text.
  if (!link.is_string()) return std::nullopt;
  out.subscription_url = link.get<std::string>();
  return out;
}

// The blocking steps catch their own failures: the coroutines hold no try block around co_await,
// which g++ 12 miscompiles (a frame variable is destroyed twice).
rt::Task<AppConfig> load_app_config(std::filesystem::path data_dir) {
  std::filesystem::path file = data_dir / "config.json";
  auto job = [file]() noexcept -> AppConfig {
    try {
      auto text = read_utf8_file(file);
      // A file that cannot be read as UTF-8 text reads as a config without a link.
      if (!text) return AppConfig{};
      return decode_app_config(*text).value_or(AppConfig{});
    } catch (...) {
      return AppConfig{};
    }
  };
  co_return co_await rt::run_blocking(std::move(job));
}

rt::Task<Result<Unit, std::string>> save_app_config(AppConfig config, std::filesystem::path data_dir) {
  auto job = [config = std::move(config), dir = std::move(data_dir)]() noexcept -> Result<Unit, std::string> {
    try {
      return save_blocking(config, dir);
    } catch (...) {
      return err(std::string("background task failed"));
    }
  };
  co_return co_await rt::run_blocking(std::move(job));
}

}  // namespace korvanta
