// The updater: the release check against the endpoint, and the download, signature check and
// install of a newer release. Made afresh for each use from its settings; creating it fails
// without a usable endpoint or public key, so nothing is ever installed unverified.
#pragma once

#include "platform/http.h"
#include "platform/result.h"
#include "platform/runtime.h"
#include "platform/timings.h"
#include "updater/minisign.h"
#include "updater/semver.h"
#include "updater/updater_settings.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace korvanta::updater {

struct Release {
  std::string version;  // as the manifest gives it, leading "v"s skipped
  std::string url;
  std::string signature;
};

inline constexpr std::string_view kNoValidRelease = "Could not fetch a valid release JSON from the remote";

class Updater {
 public:
  // `roots`: the system's root set, for settings without their own anchors.
  static Result<Updater, std::string> create(const UpdaterSettings& settings, const Timings& timings,
                                             std::shared_ptr<http::RootSet> roots);

  // The endpoint with its placeholders filled in.
  const std::string& request_url() const { return request_url_; }
  const UpdaterSettings& settings() const { return settings_; }

  // A newer release, none, or the failure's text. The updater must outlive the task.
  rt::Task<Result<std::optional<Release>, std::string>> check() const;
  // Downloads the package into a private folder, verifies it and installs it.
  rt::Task<Result<Unit, std::string>> download_and_install(Release release) const;

 private:
  Updater() = default;
  UpdaterSettings settings_;
  Timings timings_;
  minisign::PublicKey key_{};
  Version current_;
  std::string arch_;
  std::string request_url_;
  std::shared_ptr<http::RootSet> roots_;
};

// Updater::create on the blocking pool: it decodes the public key.
rt::Task<Result<Updater, std::string>> create_updater(UpdaterSettings settings, Timings timings,
                                                      std::shared_ptr<http::RootSet> roots);

// Replaces each placeholder in its literal and its percent-encoded form.
struct Placeholder {
  std::string_view name;  // without braces
  std::string value;
};
std::string fill_placeholders(std::string text, const std::vector<Placeholder>& values);

// The canonical reason phrase of an HTTP status ("Not Found"), empty for an unknown one.
std::string_view reason_phrase(unsigned status);

}  // namespace korvanta::updater
