// Installing a verified Debian package with privilege elevation: `pkexec dpkg -i`, then a
// password asked through `zenity` or `kdialog` and given to `sudo -S` on its standard input,
// then plain `sudo`. Every program runs in a session of its own (no controlling terminal) and is
// waited for on the calling thread, which must be a blocking-pool thread: a password dialog may
// stay open for minutes.
#pragma once

#include "platform/result.h"

#include <filesystem>
#include <optional>
#include <string>

namespace korvanta::updater {

struct InstallTools {
  // Where pkexec, zenity, kdialog and sudo are looked up, and the PATH they get; absent: the
  // client's own PATH.
  std::optional<std::string> search_path;
  // Reads the package's fields; found by the client's own PATH.
  std::filesystem::path dpkg_deb = "dpkg-deb";
};

inline constexpr std::string_view kInstallFailed = "Failed to install package";

Result<Unit, std::string> install_deb(const std::filesystem::path& package, const InstallTools& tools);

}  // namespace korvanta::updater
