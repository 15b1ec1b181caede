// Installing a verified Debian package with privilege elevation: the install step (install_step.h)
// is given the package and the SHA-256 taken while verifying it, and run by `pkexec`, else with a
// password asked through `zenity` or `kdialog` and given to `sudo -S` on its standard input, else
// by plain `sudo`. Every program runs in a session of its own (no controlling terminal) and is
// waited for on the calling thread, which must be a blocking-pool thread: a password dialog may
// stay open for minutes.
#pragma once

#include "korvanta_settings.h"
#include "platform/result.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvanta::updater {

struct InstallTools {
  // Where pkexec, zenity, kdialog and sudo are looked up, and the PATH they get; absent: the
  // client's own PATH.
  std::optional<std::string> search_path;
  // Reads the package's fields; found by the client's own PATH.
  std::filesystem::path dpkg_deb = "dpkg-deb";
  // The install step, and what it is given before the package and its digest. Its absolute path
  // is the one the package's polkit action names.
  std::vector<std::string> install_step = {settings::kInstallStep};
};

inline constexpr std::string_view kInstallFailed = "Failed to install package";

// A step that finds the file changed ends the chain with install_step::kNotVerifiedText.
Result<Unit, std::string> install_deb(const std::filesystem::path& package, std::string_view sha256,
                                      const InstallTools& tools);

}  // namespace korvanta::updater
