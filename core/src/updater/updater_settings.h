// What the updater is made from: the endpoint and public key of the build, the running version,
// the TLS set-up of the panel host, the limits of its requests, and where the install finds its
// programs and its temporary folder. The product's values come from the build settings; tests
// build their own.
#pragma once

#include "pinning/pinned_client_config.h"
#include "platform/async_mutex.h"
#include "updater/install_chain.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace korvanta::updater {

struct UpdaterSettings {
  // An https address with the placeholders {{current_version}}, {{target}}, {{arch}}.
  std::string endpoint;
  // The standard base64 of a minisign public-key file.
  std::string pubkey;
  std::string current_version;
  // Only a package of this name and of exactly the release's version is installed.
  std::string package_name = "korvanta-desktop";
  // The endpoint's host is the panel host, whose pins apply to it.
  pinning::PinSettings tls;
  // "host:port:address" entries that bypass name lookup (tests).
  std::vector<std::string> resolve;
  // The manifest is held in memory; the package is streamed to its file.
  std::uint64_t max_manifest_bytes = 2u << 20;
  std::uint64_t max_package_bytes = 1ull << 30;
  // A request moving fewer bytes a second than this over the stall window (Timings) fails.
  long min_bytes_per_second = 1024;
  InstallTools tools;
  // Where the package's folder may go, tried in order; empty: default_package_places().
  std::vector<std::filesystem::path> package_places;
  // One install at a time per process: a second waits for the first.
  std::shared_ptr<rt::AsyncMutex> install_gate = std::make_shared<rt::AsyncMutex>();

  static UpdaterSettings built_in();
};

}  // namespace korvanta::updater
