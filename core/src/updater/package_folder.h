// Where a downloaded package waits for its install: a new folder (mode 0700) in the first place
// where it and its "package.deb" (mode 0600) can be created, removed with everything in it when
// the folder is released, whatever became of the install.
#pragma once

#include "platform/result.h"
#include "platform/unique_fd.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace korvanta::updater {

class PackageFolder {
 public:
  // Tried in order; the first that works is used.
  static Result<PackageFolder, std::string> create(const std::vector<std::filesystem::path>& places);

  PackageFolder(PackageFolder&& o) noexcept;
  PackageFolder& operator=(PackageFolder&&) = delete;
  ~PackageFolder();

  const std::filesystem::path& folder() const { return folder_; }
  std::filesystem::path package() const { return folder_ / "package.deb"; }
  // The package file, open for writing, until the download closes it.
  UniqueFd& writer() { return writer_; }

 private:
  PackageFolder(std::filesystem::path folder, UniqueFd writer) : folder_(std::move(folder)), writer_(std::move(writer)) {}
  std::filesystem::path folder_;
  UniqueFd writer_;
};

// The system's temporary folder, the user's cache folder, the folder of the running executable.
std::vector<std::filesystem::path> default_package_places();

}  // namespace korvanta::updater
