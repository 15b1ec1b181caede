// config.json in the application data folder: the link, only while the credential store cannot
// hold it.
#pragma once

#include "platform/result.h"
#include "platform/runtime.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvanta {

struct AppConfig {
  std::optional<std::string> subscription_url;
  bool operator==(const AppConfig&) const = default;
};

// "{}" without a link, else the one member indented by two spaces, no final line feed. The link
// is valid UTF-8: it comes from the page's JSON or from a file the strict reader accepted.
std::string encode_app_config(const AppConfig& config);
// None when the text is rejected.
std::optional<AppConfig> decode_app_config(std::string_view text);

// Never fails: a missing, unreadable or rejected file reads as a file without a link.
rt::Task<AppConfig> load_app_config(std::filesystem::path data_dir);
// The folder is made 0700 and the file 0600; the error is the file-system error's text.
rt::Task<Result<Unit, std::string>> save_app_config(AppConfig config, std::filesystem::path data_dir);

}  // namespace korvanta
