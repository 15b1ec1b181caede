#include "update_rig.h"

#include "platform/process.h"
#include "platform/run_program.h"
#include "support/script_file.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sodium.h>

#include <fstream>
#include <sstream>

namespace korvanta::testing {

std::string base64(std::string_view bytes) {
  // sodium_base64_encoded_len counts the terminating zero, so 3 bytes get a buffer of 5 and come
  // back as 4 characters.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating zero
  return out;
}

std::string unbase64(std::string_view text) {
  // Four characters decode to at most three bytes, so the input length is always room enough. With
  // no ignore set, whitespace or a line break makes decoding fail. ADD_FAILURE records the failure
  // without stopping the caller.
  std::string out(text.size(), '\0');
  std::size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    ADD_FAILURE() << "not base64: " << text;
  out.resize(len);
  return out;
}

std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char sha[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(sha, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  // Two hex digits for each byte of the 32-byte digest, plus the terminating zero that
  // sodium_bin2hex writes.
  char hex[2 * sizeof sha + 1];
  sodium_bin2hex(hex, sizeof hex, sha, sizeof sha);
  return hex;
}

void write_text(const fs::path& file, std::string_view text) {
  // Truncates, so writing a file again replaces what it held.
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
}

bool have_program(const char* name) { return find_program(name).has_value(); }

namespace {

void run_or_fail(const std::string& program, const std::vector<std::string>& args) {
  auto r = run_program(program, args);
  // An ASSERT in a void helper returns only from this helper; the caller goes on, but the test is
  // marked failed. Both a failure to start and a non-zero exit are caught, the latter with the
  // program's standard error.
  ASSERT_TRUE(r) << program << ": " << r.error();
  ASSERT_TRUE(r->success()) << program << " " << fmt::format("{}", fmt::join(args, " ")) << ": " << r->err;
}

}  // namespace

SigningKey SigningKey::make(const fs::path& dir, const std::string& name) {
  SigningKey k{dir / (name + ".pub"), dir / (name + ".key"), {}};
  // -W makes the secret key without a password, so later signing needs no prompt.
  run_or_fail("minisign", {"-G", "-W", "-p", k.pub.string(), "-s", k.sec.string()});
  // The whole .pub file is encoded, comment line included, which is the form the settings carry.
  k.pubkey = base64(read_text(k.pub));
  return k;
}

std::string SigningKey::sign(const fs::path& file, bool legacy, const std::string& trusted) const {
  // Legacy and prehashed signatures go to different files, so both can exist side by side; signing
  // again in the same mode overwrites. -t sets the trusted comment.
  const fs::path sig = file.string() + (legacy ? ".legacy.minisig" : ".minisig");
  std::vector<std::string> args = {"-S", "-s", sec.string(), "-m", file.string(), "-x", sig.string(), "-t", trusted};
  if (legacy) args.push_back("-l");
  run_or_fail("minisign", args);
  return base64(read_text(sig));
}

fs::path build_deb(const fs::path& dir, const std::string& package, const std::string& version, std::uint64_t payload) {
  const fs::path root = dir / fmt::format("{}_{}", package, version);
  fs::create_directories(root / "DEBIAN");
  fs::create_directories(root / "usr/share/doc" / package);
  // The Package and Version fields here are what the updater compares against the release.
  write_text(root / "DEBIAN/control", fmt::format("Package: {}\nVersion: {}\nArchitecture: amd64\n"
                                                  "Maintainer: Tests <tests@korvanta.test>\n"
                                                  "Description: a package built by a test\n",
                                                  package, version));
  write_text(root / "usr/share/doc" / package / "README", "nothing to see\n");
  // The random payload makes two builds with the same name and version differ in their bytes.
  if (payload > 0) {
    std::ofstream out(root / "usr/share/doc" / package / "payload", std::ios::binary);
    std::string piece(1 << 20, '\0');
    for (std::uint64_t left = payload; left > 0;) {
      // Writes in pieces of at most 1 MiB: a 4096-byte payload is one write, 2.5 MiB takes three.
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()));
      randombytes_buf(piece.data(), n);
      out.write(piece.data(), static_cast<std::streamsize>(n));
      left -= n;
    }
  }
  const fs::path out = dir / fmt::format("{}_{}.deb", package, version);
  // -Znone skips compression; --root-owner-group gives the files root ownership inside the
  // archive.
  run_or_fail("dpkg-deb", {"-Znone", "--root-owner-group", "--build", root.string(), out.string()});
  return out;
}

// rec_ is declared after dir_, so dir_ is already set when rec_ takes its parent; the records
// folder sits beside the scripts' folder.
StandIns::StandIns(fs::path dir) : dir_(std::move(dir)), rec_(dir_.parent_path() / "records") {
  fs::create_directories(dir_);
  fs::create_directories(rec_);
}

// In the template, {0} is the records folder, {1} the program name and {2} the body; doubled
// braces are fmt escapes for the shell's literal braces.
void StandIns::add(const std::string& name, const std::string& body) {
  // Each argument is bracketed, so arguments "a b" and "c" record as "[a b][c]". Fields 1, 6 and 7
  // of /proc stat are the pid, session id and tty. cat reads standard input to its end before the
  // body runs.
  const std::string rec = rec_.string();
  // The environment is recorded as given; then the tools the script needs are found.
  write_script(dir_ / name, fmt::format(R"(R='{0}'
/usr/bin/env >> "$R/{1}.env"
PATH=/usr/bin:/bin
echo '{1}' >> "$R/runs"
{{ for a in "$@"; do printf '[%s]' "$a"; done; echo; }} >> "$R/{1}.args"
session() {{ set -- $(cat /proc/$$/stat); echo "$1 $6 $7"; }}
session >> "$R/sessions"
cat >> "$R/{1}.stdin"
{2}
)",
                                        rec, name, body));
}

void StandIns::add_broken(const std::string& name) {
  // The interpreter path does not exist, so starting the file fails even though owner_all makes it
  // executable.
  write_text(dir_ / name, "#!/nonexistent/interpreter\n");
  fs::permissions(dir_ / name, fs::perms::owner_all);
}

namespace {
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  // getline drops the line feeds, and a final line feed adds no empty entry.
  for (std::string line; std::getline(ss, line);) out.push_back(line);
  return out;
}
}  // namespace

// Every run appends to these files and nothing here clears them, so callers remove the records
// between cases to see a single run.
std::vector<std::string> StandIns::runs() const { return lines_of(read_text(rec_ / "runs")); }
std::vector<std::string> StandIns::args(const std::string& name) const { return lines_of(read_text(rec_ / (name + ".args"))); }
std::string StandIns::stdin_of(const std::string& name) const { return read_text(rec_ / (name + ".stdin")); }
std::vector<std::string> StandIns::env_of(const std::string& name) const {
  return lines_of(read_text(rec_ / (name + ".env")));
}
std::vector<std::string> StandIns::sessions() const { return lines_of(read_text(rec_ / "sessions")); }

std::string StandIns::all_records() const {
  std::string all;
  for (const auto& entry : fs::directory_iterator(rec_))
    if (!entry.path().string().ends_with(".stdin")) all += read_text(entry.path());
  return all;
}

UpdateRig::UpdateRig() {
  fs::create_directories(places);
  fs::create_directories(step_root);
  // dpkg is called as "dpkg -i <package>", so $2 is the package. The copy and its folder's mode
  // become installed.deb and installed.mode.
  tools.add("dpkg", R"sh(cp "$2" "$R/installed.deb"; stat -c %a "$(dirname "$2")" > "$R/installed.mode")sh");
}

updater::UpdaterSettings UpdateRig::settings() const {
  updater::UpdaterSettings s;
  // Four braces in a fmt string print two, so the endpoint keeps literal placeholders for the
  // updater to fill; a test sees them become 0.1.1, linux and x86_64.
  s.endpoint = fmt::format("https://{}:{}/api/v1/updates/desktop/{{{{current_version}}}}/{{{{target}}}}/{{{{arch}}}}",
                           kUpdateHost, server.port());
  s.pubkey = key.pubkey;
  s.current_version = "0.1.1";
  s.tls.panel_host = kUpdateHost;
  // Pins for all three certificates of the test chain.
  s.tls.pins = {chain.root.spki_pin(), chain.leaf.spki_pin(), chain.intermediate.spki_pin()};
  s.tls.root_pem = chain.root.cert_pem();
  // Both test host names resolve to loopback at the server's port, so the certificate names match
  // without any DNS lookup.
  s.resolve = {fmt::format("{}:{}:127.0.0.1", kUpdateHost, server.port()),
               fmt::format("{}:{}:127.0.0.1", kMirrorHost, server.port())};
  s.tools.search_path = tools.dir().string();
  s.tools.install_step = {INSTALL_STEP, (tools.dir() / "dpkg").string(), step_root.string()};
  s.package_places = {places};
  return s;
}

std::string UpdateRig::package_url(const char* host, const std::string& name) const {
  return fmt::format("https://{}:{}/releases/{}", host, server.port(), name);
}

std::string UpdateRig::manifest(const std::string& version, const std::string& url, const std::string& signature,
                                const std::string& platform) const {
  nlohmann::json m = {{"version", version},
                      {"notes", "fixes"},
                      {"pub_date", "2025-03-01T10:00:00Z"},
                      {"platforms", {{platform, {{"url", url}, {"signature", signature}}}}}};
  return m.dump();
}

std::vector<fs::path> UpdateRig::left_in_places() const {
  std::vector<fs::path> out;
  for (const auto& folder : {places, step_root})
    for (const auto& entry : fs::recursive_directory_iterator(folder)) out.push_back(entry.path());
  return out;
}

std::string UpdateRig::installed() const {
  const auto rec = tmp / "records";
  if (!fs::exists(rec / "installed.deb")) return "";
  return read_text(rec / "installed.deb");
}

}  // namespace korvanta::testing
