// The downloaded package, through one descriptor: a first read checks its minisign signature
// and its start for a Debian archive and takes its SHA-256; only then a second read feeds
// dpkg-deb for its Package and Version fields and must give the same digest. The install step
// then insists on exactly those bytes however the file changes afterwards.
#pragma once

#include "platform/result.h"
#include "updater/minisign.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace korvanta::updater {

struct PackageFields {
  std::string package;
  std::string version;
};

struct VerifiedPackage {
  PackageFields fields;
  std::string sha256;  // lowercase hex
};

inline constexpr std::string_view kInvalidFormat = "invalid updater binary format";

// Fails with the first of: the read's error, the signature's, the archive check's (logged as the
// warning "update is not a valid deb package"), dpkg-deb's.
Result<VerifiedPackage, std::string> verify_package(const std::filesystem::path& file, const minisign::PublicKey& key,
                                                    const minisign::Signature& signature,
                                                    const std::filesystem::path& dpkg_deb);

// A Debian archive begins with the ar magic and the "debian-binary" member.
bool is_debian_archive(std::string_view head);

}  // namespace korvanta::updater
