// The release manifest the update endpoint answers with, read by its rules: `version` (or
// `name`) with leading "v"s skipped, `pub_date` in RFC 3339, `platforms` of url and signature
// pairs, and the top-level `url` and `signature` when there are no platforms.
#pragma once

#include "platform/result.h"
#include "updater/semver.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvanta::updater {

struct PlatformEntry {
  std::string url;  // an absolute address
  std::string signature;
};

struct ReleaseManifest {
  Version version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::optional<std::map<std::string, PlatformEntry>> platforms;
  // Set when `platforms` is absent.
  std::optional<PlatformEntry> top_level;
};

// The manifest of a JSON text; a text that is not JSON and a value that is not a manifest give
// texts of their own kinds.
struct ManifestError {
  bool not_json = false;
  std::string text;
};
Result<ReleaseManifest, ManifestError> read_release_manifest(std::string_view body);

// Whether `text` is an RFC 3339 date-time (e.g. "2024-05-01T12:00:00.5+03:00").
bool is_rfc3339(std::string_view text);

// The platform keys, tried in order: target-arch-kind, then target-arch.
std::vector<std::string> platform_keys(std::string_view target, std::string_view arch, std::string_view kind);

// The package of the first key present; without platforms, the top-level pair.
Result<PlatformEntry, std::string> pick_package(const ReleaseManifest& manifest, const std::vector<std::string>& keys);

}  // namespace korvanta::updater
