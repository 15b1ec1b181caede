/*
 * Builds an updater from settings, checks a release manifest, and downloads, verifies and installs
 * a package. create validates the endpoint, key, version and platform, and fills the endpoint's
 * placeholders once. check and download_and_install each build a fresh HTTP client for their
 * address, pinned only for the panel host. File work, JSON reading, signature checks and
 * installation run on the blocking pool, while the transfers run in the task. A download streams
 * into a private folder's file, and that folder is destroyed on the blocking pool whatever the
 * outcome.
 */
#include "updater/updater.h"

#include "platform/exit_status.h"
#include "platform/http.h"
#include "platform/log.h"
#include "platform/text_file.h"
#include "platform/url.h"
#include "updater/package_folder.h"
#include "updater/release_manifest.h"
#include "updater/verified_package.h"

#include <fmt/format.h>

#include <memory>

namespace korvanta::updater {
namespace {

constexpr std::string_view kTarget = log::target::kUpdater;
// These fill the {{target}} and {{bundle_type}} placeholders and, with the processor, name the
// manifest's platform entry.
constexpr std::string_view kTargetSystem = "linux";
constexpr std::string_view kPackageKind = "deb";

// The version goes into a path segment: control characters and "+" are percent-encoded.
std::string encoded_version(std::string_view v) {
  std::string out;
  for (unsigned char c : v) {
    // Example: "1.2.0+build.5" becomes "1.2.0%2Bbuild.5"; other printable bytes, including ones
    // above 0x7f, pass unchanged.
    if (c < 0x20 || c == 0x7f || c == '+')
      out += fmt::format("%{:02X}", c);
    else
      out += static_cast<char>(c);
  }
  return out;
}

// Chosen at compile time from the build target; any other processor makes create fail.
Result<std::string, std::string> this_processor() {
#if defined(__x86_64__)
  return std::string("x86_64");
#elif defined(__aarch64__)
  return std::string("aarch64");
#elif defined(__i386__)
  return std::string("i686");
#else
  return err(std::string("unsupported processor"));
#endif
}

// Writes the body into the package file as it arrives.
struct PackageWriter {
  int fd;
  std::error_code error;

  // Returns false once a write fails, keeping the error so the finish step can report it ahead of
  // the body's own error.
  bool write(std::string_view piece) {
    error = write_all(fd, piece);
    return !error;
  }
};

struct Verified {
  minisign::PublicKey key;
  minisign::Signature signature;
  std::string version;
};

// Runs on the blocking pool and owns the folder, so the folder goes when this ends. Only the bytes
// verified here are installed: the install step checks their digest.
Result<Unit, std::string> verify_and_install(PackageFolder folder, const Verified& release, const UpdaterSettings& s) {
  const auto package = folder.package();
  auto verified = verify_package(package, release.key, release.signature, s.tools.dpkg_deb);
  if (!verified) return err(std::move(verified).error());
  // The manifest is not signed: the signed package itself must say what it is.
  const PackageFields& fields = verified->fields;
  // Both must match exactly; a package with the right name but another version, such as 1.4.0 when
  // the manifest said 1.4.1, is refused before install.
  if (fields.package != s.package_name || fields.version != release.version)
    return err(fmt::format("the update package is {} {}, not {} {}", fields.package, fields.version,
                           s.package_name, release.version));
  return install_deb(package, verified->sha256, s.tools);
}

}  // namespace

std::string fill_placeholders(std::string text, const std::vector<Placeholder>& values) {
  for (const auto& p : values) {
    // The first form is "{{name}}" after fmt's brace escaping; the second is the same with the
    // braces percent-encoded.
    for (const std::string& form : {fmt::format("{{{{{}}}}}", p.name), fmt::format("%7B%7B{}%7D%7D", p.name)}) {
      // Searching resumes after the inserted value, so a value that itself contains the
      // placeholder is not replaced again.
      for (std::size_t at = 0; (at = text.find(form, at)) != std::string::npos; at += p.value.size())
        text.replace(at, form.size(), p.value);
    }
  }
  return text;
}

std::string_view reason_phrase(unsigned status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 410: return "Gone";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    // Unknown codes give an empty phrase, so the download error then ends with the bare number.
    default: return "";
  }
}

Result<Updater, std::string> Updater::create(const UpdaterSettings& settings, const Timings& timings,
                                             std::shared_ptr<http::RootSet> roots) {
  // Checks run in order and the first failure is the answer: endpoint present, parseable and
  // https; key present and decodable; current version valid; then the system and processor.
  if (settings.endpoint.empty()) return err(std::string("no update endpoint configured"));
  auto endpoint = url::Url::parse(settings.endpoint);
  if (!endpoint) return err(fmt::format("invalid update endpoint: {}", endpoint.error()));
  if (endpoint->scheme() != "https") return err(std::string("the update endpoint must use https"));
  if (settings.pubkey.empty()) return err(std::string("no public key configured"));
  auto key = minisign::PublicKey::decode(settings.pubkey);
  if (!key) return err(fmt::format("invalid public key: {}", key.error()));
  auto current = Version::parse(settings.current_version);
  if (!current) return err(fmt::format("invalid current version: {}", current.error()));
#if !defined(__linux__)
  return err(std::string("unsupported system"));
#endif
  auto arch = this_processor();
  if (!arch) return err(std::move(arch).error());

  Updater u;
  u.settings_ = settings;
  u.timings_ = timings;
  u.key_ = *key;
  u.current_ = std::move(*current);
  u.arch_ = std::move(*arch);
  u.roots_ = std::move(roots);
  // Placeholders are filled once here; for example, {{arch}} becomes "x86_64" on an x86-64 build
  // and {{current_version}} gets the percent-encoded version.
  u.request_url_ = fill_placeholders(endpoint->href(), {{"current_version", encoded_version(settings.current_version)},
                                                        {"target", std::string(kTargetSystem)},
                                                        {"arch", u.arch_},
                                                        {"bundle_type", std::string(kPackageKind)}});
  return u;
}

rt::Task<Result<Updater, std::string>> create_updater(UpdaterSettings settings, Timings timings,
                                                      std::shared_ptr<http::RootSet> roots) {
  // Settings and roots are moved into the job, which runs create on the blocking pool while this
  // task waits for its result.
  auto job = [settings = std::move(settings), timings, roots = std::move(roots)]() mutable {
    return Updater::create(settings, timings, std::move(roots));
  };
  co_return co_await rt::run_blocking(std::move(job));
}

namespace {

// No total time: a slow download that keeps moving completes. Pinned where the address is on
// the panel host.
rt::Task<Result<http::Client, std::string>> client_for(const std::string& address, std::uint64_t max_body,
                                                       const UpdaterSettings& s, const Timings& t,
                                                       std::shared_ptr<http::RootSet> roots) {
  http::ClientConfig config;
  config.timeout = std::chrono::milliseconds(0);
  config.connect_timeout = t.update_connect_timeout;
  config.low_speed = http::ClientConfig::LowSpeed{
      s.min_bytes_per_second, std::chrono::duration_cast<std::chrono::seconds>(t.update_stall_window)};
  config.max_body = max_body;
  config.resolve = s.resolve;
  auto parsed = url::Url::parse(address);
  // An unparsable address or an IP-literal host is never pinned; it falls back to the settings'
  // root PEM.
  const bool pinned = parsed && parsed->host_kind() == url::HostKind::Domain && parsed->host() == s.tls.panel_host;
  if (pinned) {
    config.tls = pinning::build_pinned_client_config(s.tls);
  } else {
    config.tls.root_pem = s.tls.root_pem;
  }
  // Every client gets the shared root set, pinned or not.
  config.tls.roots = std::move(roots);
  auto built = co_await http::Client::build(std::move(config));
  if (!built) co_return err(built.error().text());
  co_return std::move(built).value();
}

// What the manifest offers this platform when it is newer than `current`; none when it is not.
Result<std::optional<Release>, std::string> newer_release(const std::string& body, const Version& current,
                                                          const std::string& arch) {
  auto manifest = read_release_manifest(body);
  if (!manifest) {
    // Only errors that are not a JSON parse failure are logged; both kinds are returned.
    if (!manifest.error().not_json) log::error(kTarget, "failed to deserialize update response: {}", manifest.error().text);
    return err(std::move(manifest.error().text));
  }
  // Strictly newer only: an equal or older manifest version gives an empty optional, not an error.
  if (!(manifest->version > current)) return std::optional<Release>();
  // The package is picked by the key built from the system, processor and package kind; if none
  // matches, that is an error.
  auto package = pick_package(*manifest, platform_keys(kTargetSystem, arch, kPackageKind));
  if (!package) return err(std::move(package).error());
  return std::optional<Release>(Release{manifest->version.text, std::move(package->url), std::move(package->signature)});
}

// The release's signature, then the package's private folder.
struct Prepared {
  minisign::Signature signature;
  PackageFolder folder;
};
Result<Prepared, std::string> prepare_download(const std::string& signature_text,
                                               const std::vector<std::filesystem::path>& places) {
  // The signature is decoded before the folder is made, so a bad signature leaves nothing on disk.
  auto signature = minisign::Signature::decode(signature_text);
  if (!signature) return err(std::move(signature).error());
  auto folder = PackageFolder::create(places);
  if (!folder) return err(std::move(folder).error());
  return Prepared{std::move(*signature), std::move(*folder)};
}

std::string user_agent(const UpdaterSettings& s) { return fmt::format("korvanta-desktop-updater/{}", s.current_version); }

// Any 2xx counts, such as 206; check handles 204 before this.
bool successful(unsigned status) { return status >= 200 && status <= 299; }

}  // namespace

rt::Task<Result<std::optional<Release>, std::string>> Updater::check() const {
  // The manifest client caps the body at max_manifest_bytes, since the manifest is held in memory.
  auto client = co_await client_for(request_url_, settings_.max_manifest_bytes, settings_, timings_, roots_);
  if (!client) {
    log::error(kTarget, "failed to check for updates: {}", client.error());
    co_return err(std::move(client).error());
  }
  http::Request request;
  request.url = request_url_;
  request.header("Accept", "application/json").header("User-Agent", user_agent(settings_));
  auto sent = co_await client->send(std::move(request));
  if (!sent) {
    auto text = sent.error().text();
    log::error(kTarget, "failed to check for updates: {}", text);
    co_return err(std::move(text));
  }
  // 204 means no update, an empty optional rather than a failure; any other non-2xx answer gives
  // kNoValidRelease.
  if (sent->status == 204) co_return std::optional<Release>();
  if (!successful(sent->status)) {
    log::error(kTarget, "update endpoint did not respond with a successful status code");
    co_return err(std::string(kNoValidRelease));
  }
  if (sent->body_error) {
    auto text = sent->body_error->text();
    log::error(kTarget, "failed to check for updates: {}", text);
    co_return err(std::move(text));
  }
  // Up to max_manifest_bytes of JSON: read on the blocking pool.
  auto read = [body = std::move(sent->body), current = current_, arch = arch_] {
    return newer_release(body, current, arch);
  };
  co_return co_await rt::run_blocking(std::move(read));
}

rt::Task<Result<Unit, std::string>> Updater::download_and_install(Release release) const {
  // The signature text and places are copied, so the job holds nothing of the updater; an empty
  // list uses default_package_places().
  auto prepare = [text = release.signature, places = settings_.package_places] {
    return prepare_download(text, places.empty() ? default_package_places() : places);
  };
  auto prepared = co_await rt::run_blocking(std::move(prepare));
  if (!prepared) co_return err(std::move(prepared).error());

  auto client = co_await client_for(release.url, settings_.max_package_bytes, settings_, timings_, roots_);
  if (!client) {
    // Removing the folder is a file step too, done before the answer.
    auto discard = [unused = std::move(*prepared)]() mutable { Prepared gone = std::move(unused); };
    co_await rt::run_blocking(std::move(discard));
    co_return err(std::move(client).error());
  }
  // Shared by the body sink and the finish job, so its recorded write error survives the request.
  auto writer = std::make_shared<PackageWriter>(PackageWriter{prepared->folder.writer().get()});
  http::Request request;
  request.url = release.url;
  request.header("Accept", "application/octet-stream").header("User-Agent", user_agent(settings_));
  // Each arriving piece goes straight to the package file instead of memory, up to
  // max_package_bytes.
  request.body_sink = [writer](std::string_view piece) { return writer->write(piece); };
  auto sent = co_await client->send(std::move(request));
  // The transfer has ended: nothing writes to the file any more.
  prepared->folder.writer().reset();

  // The rest owns the folder on the blocking pool, so the folder goes there before the answer,
  // whatever the outcome.
  Verified verified{key_, std::move(prepared->signature), std::move(release.version)};
  // Checks run in order and the first failure wins: transport error, non-2xx status, file write
  // error, body error; only then verify and install. For example, a 404 gives "Download request
  // failed with status: 404 Not Found".
  auto finish = [taken = std::move(prepared->folder), sent = std::move(sent), writer, verified = std::move(verified),
                 s = settings_]() mutable -> Result<Unit, std::string> {
    // Taking the folder first means it is destroyed when the job returns, on every path.
    PackageFolder folder = std::move(taken);
    if (!sent) return err(sent.error().text());
    if (!successful(sent->status))
      return err(fmt::format("Download request failed with status: {} {}", sent->status, reason_phrase(sent->status)));
    if (writer->error) return err(fmt::format("failed to write the update package: {}", os_error_text(writer->error)));
    if (sent->body_error) return err(sent->body_error->text());
    return verify_and_install(std::move(folder), verified, s);
  };
  co_return co_await rt::run_blocking(std::move(finish));
}

}  // namespace korvanta::updater
