// The root side of an update's install, a program of its own (korvanta-install-update) that
// pkexec or sudo runs with the package's path and the SHA-256 taken while it was verified. The
// package's folder is the user's, so another process of the user could replace the file while a
// password prompt waits: the step copies it into a new folder only root can write, checks the
// copy's digest and installs only that copy. What the client and the step share is here.
#pragma once

#include <string_view>

namespace korvanta::updater::install_step {

// Exit statuses beside 0 (installed) and 1 (dpkg failed), after sysexits.h.
inline constexpr int kUsage = 64;
// The file is not the one verified: another digest, or not a regular file.
inline constexpr int kNotVerified = 65;
inline constexpr int kNoPackage = 66;
inline constexpr int kNoFolder = 73;
inline constexpr int kCopyFailed = 74;

inline constexpr std::string_view kNotVerifiedText =
    "the update package changed after it was verified; nothing was installed";

}  // namespace korvanta::updater::install_step
