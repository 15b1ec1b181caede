// The update's heavy steps on a 100 MB package: the check of the file (a pass for the signature and
// the SHA-256, then one that feeds dpkg-deb and hashes again) beside its floor (one BLAKE2b-512
// and one SHA-256 pass over the bytes in memory), and the peak memory of the whole download-verify-install
// from a loopback endpoint (the install chain stood in for).
#include "updater/minisign.h"
#include "updater/updater.h"
#include "updater/verified_package.h"

#include "../tests/updater/update_rig.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <vector>

using namespace korvanta;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint64_t kPayload = 100u << 20;
constexpr int kRuns = 5;

template <class F>
double median_seconds(F f) {
  std::vector<double> times;
  for (int i = 0; i < kRuns; ++i) {
    auto t0 = Clock::now();
    f();
    times.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  std::sort(times.begin(), times.end());
  return times[kRuns / 2];
}

// A field of /proc/self/status in kB.
long status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field)) return std::stol(line.substr(std::string(field).size()));
  return -1;
}

}  // namespace

int main() {
  if (sodium_init() < 0) return 1;
  testing::UpdateRig rig;
  const auto dir = rig.tmp / "build";
  fs::create_directories(dir);
  const auto deb = testing::build_deb(dir, "korvanta-desktop", "0.1.2", kPayload);
  const double mb = static_cast<double>(fs::file_size(deb)) / 1e6;
  fmt::print("package: {:.1f} MB\n", mb);

  // Peak memory of the download, measured first, before the floor's buffer exists.
  rig.tools.add("pkexec", "exit 0");
  const std::string signature = rig.key.sign(deb);
  rig.server.script({{.status = 200, .body_file = deb}});
  auto updater = updater::Updater::create(rig.settings(), rig.timings, nullptr);
  if (!updater) return 1;
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
  const long before = status_kb("VmRSS:");
  auto t0 = Clock::now();
  auto done = rig.runtime.block_on([](const updater::Updater* u, updater::Release r) -> rt::Task<std::optional<Result<Unit, std::string>>> {
    co_return co_await u->download_and_install(std::move(r));
  }(&*updater, {"0.1.2", rig.package_url(testing::kMirrorHost), signature}));
  const double whole = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!*done) {
    fmt::print("install failed: {}\n", done->error());
    return 1;
  }
  const long peak = status_kb("VmHWM:");
  fmt::print("download + verify + install: {:.2f} s; RSS before {} kB, peak {} kB: {:.1f} MB above ({:.1f}% of the package)\n",
             whole, before, peak, (peak - before) / 1024.0, 100.0 * (peak - before) * 1024.0 / (mb * 1e6));

  // The check, prehashed and legacy, beside one BLAKE2b-512 and one SHA-256 pass in memory.
  auto key = updater::minisign::PublicKey::decode(rig.key.pubkey);
  auto prehashed = updater::minisign::Signature::decode(signature);
  auto legacy = updater::minisign::Signature::decode(rig.key.sign(deb, true));
  if (!key || !prehashed || !legacy) return 1;
  bool ok = true;
  auto check = [&](const updater::minisign::Signature& sig) {
    ok = ok && updater::verify_package(deb, *key, sig, "dpkg-deb");
  };
  const double t_pre = median_seconds([&] { check(*prehashed); });
  const double t_legacy = median_seconds([&] { check(*legacy); });
  const std::string bytes = testing::read_text(deb);
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  unsigned char digest[crypto_generichash_BYTES_MAX];
  unsigned char sha[EVP_MAX_MD_SIZE];
  const double t_floor = median_seconds([&] {
    crypto_generichash(digest, sizeof digest, data, bytes.size(), nullptr, 0);
    EVP_Digest(data, bytes.size(), sha, nullptr, EVP_sha256(), nullptr);
  });
  if (!ok) {
    fmt::print("a package did not verify\n");
    return 1;
  }
  fmt::print("check (prehashed, two passes over the file): {:.1f} ms, {:.0f} MB/s\n", t_pre * 1e3, mb / t_pre);
  fmt::print("check (legacy, the file read into memory): {:.1f} ms, {:.0f} MB/s\n", t_legacy * 1e3, mb / t_legacy);
  fmt::print("floor, BLAKE2b-512 and SHA-256 over the bytes in memory: {:.1f} ms, {:.0f} MB/s; prehashed check at {:.2f} x the floor\n",
             t_floor * 1e3, mb / t_floor, t_pre / t_floor);
  return 0;
}
