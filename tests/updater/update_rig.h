// What the updater tests share: minisign keys made by the real tool, Debian packages built by
// `dpkg-deb --build`, stand-ins for the install chain's programs that record what they were given,
// and a loopback HTTPS update endpoint on the test PKI.
#pragma once

#include "platform/runtime.h"
#include "platform/timings.h"
#include "support/loopback_https_server.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"
#include "updater/updater_settings.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace korvanta::testing {

namespace fs = std::filesystem;

std::string base64(std::string_view bytes);
std::string unbase64(std::string_view text);
std::string read_text(const fs::path& file);
// Lowercase hex, by libsodium: another hand than the client's.
std::string sha256_hex(std::string_view bytes);
void write_text(const fs::path& file, std::string_view text);
bool have_program(const char* name);

// A minisign key pair made by `minisign -G -W` (no password).
struct SigningKey {
  fs::path pub, sec;
  std::string pubkey;  // base64 of the public-key file, as the settings carry it

  static SigningKey make(const fs::path& dir, const std::string& name);
  // Base64 of the signature file `minisign -S` writes; `legacy` signs the bytes themselves.
  std::string sign(const fs::path& file, bool legacy = false, const std::string& trusted = "timestamp:1") const;
};

// A package with this control data and `payload` random bytes in one file, built uncompressed
// in `dir`.
fs::path build_deb(const fs::path& dir, const std::string& package, const std::string& version,
                   std::uint64_t payload = 0);

// The install chain's programs, written as scripts into one folder, each recording its arguments
// (one "[arg]" each, a line per run), its environment, its session and its standard input.
class StandIns {
 public:
  explicit StandIns(fs::path dir);
  // `body` runs after the recording; it decides the exit status and prints an answer.
  void add(const std::string& name, const std::string& body);
  // A program that exists but cannot be started.
  void add_broken(const std::string& name);
  const fs::path& dir() const { return dir_; }

  std::vector<std::string> runs() const;  // program names, in order
  std::vector<std::string> args(const std::string& name) const;
  std::string stdin_of(const std::string& name) const;
  std::vector<std::string> env_of(const std::string& name) const;
  // Everything recorded, for the leak checks.
  std::string all_records() const;
  // "pid sid tty" of every run.
  std::vector<std::string> sessions() const;

 private:
  fs::path dir_;
  fs::path rec_;
};

// Stand-in bodies that run the install step they were given, as pkexec and sudo do.
inline constexpr const char* kPkexecRunsStep = "exec \"$@\"";
inline constexpr const char* kSudoRunsStep = "[ \"$1\" = -S ] && shift; exec \"$@\"";

inline constexpr const char* kUpdateHost = "updates.korvanta.test";
inline constexpr const char* kMirrorHost = "mirror.korvanta.test";

// The endpoint on the test PKI, its settings and a runtime. The settings' install step is the
// tests' build of it, with a stand-in dpkg that keeps the package it got (`installed.deb` among
// the records) and `step_root` for its private folders: under pkexec the package is the fourth
// argument.
struct UpdateRig {
  TempDir tmp;
  TestChain chain = make_chain("Updates", {{kUpdateHost, kMirrorHost}, {"127.0.0.1"}, false});
  LoopbackHttpsServer server{chain.served_chain_pem(), chain.leaf.key_pem()};
  SigningKey key = SigningKey::make(tmp.path(), "release");
  StandIns tools{tmp / "bin"};
  fs::path places = tmp / "places";
  fs::path step_root = tmp / "root";
  rt::Runtime runtime{4};
  Timings timings;

  UpdateRig();
  updater::UpdaterSettings settings() const;
  std::string package_url(const char* host, const std::string& name = "pkg.deb") const;
  // A manifest naming `version` with one platform entry.
  std::string manifest(const std::string& version, const std::string& url, const std::string& signature,
                       const std::string& platform = "linux-x86_64-deb") const;
  // What is left in the package places and the step's folder.
  std::vector<fs::path> left_in_places() const;
  // The package dpkg got; empty when dpkg did not run. Its folder's mode then is in
  // `installed.mode`.
  std::string installed() const;
};

}  // namespace korvanta::testing
