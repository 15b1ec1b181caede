// The release check and the download-verify-install against a loopback HTTPS endpoint, with
// packages built and signed at test time and the install chain's programs stood in for.
#include "update_rig.h"
#include "support/recording_logger.h"
#include "updater/install_step.h"
#include "updater/updater.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <regex>

#include <sys/stat.h>

namespace korvanta::updater {
namespace {

using testing::LoopbackHttpsServer;
using Reply = LoopbackHttpsServer::Reply;
using CheckResult = Result<std::optional<Release>, std::string>;

// Each test gets a fresh UpdateRig with its own folders, test PKI, HTTPS server, release key and
// runtime. Tests are skipped when minisign or dpkg-deb is missing.
class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::have_program("minisign") || !testing::have_program("dpkg-deb"))
      GTEST_SKIP() << "minisign and dpkg-deb are needed";
    // The logger comes from a static install() and outlives the fixture, so records left by
    // earlier tests are cleared.
    logs.clear();
  }

  CheckResult check(const UpdaterSettings& s) {
    // A settings error from create() is returned as the check's error, and nothing is sent.
    auto made = Updater::create(s, rig.timings, nullptr);
    if (!made) return err(made.error());
    // The updater is a parameter of a capture-less coroutine lambda, so the coroutine frame owns
    // the moved updater rather than referring to a local. block_on runs it to the end on the rig's
    // runtime.
    return *rig.runtime.block_on([](Updater u) -> rt::Task<std::optional<CheckResult>> {
      co_return co_await u.check();
    }(std::move(*made)));
  }
  CheckResult check() { return check(rig.settings()); }

  Result<Unit, std::string> install(Release release, const UpdaterSettings& s) {
    auto made = Updater::create(s, rig.timings, nullptr);
    if (!made) return err(made.error());
    return *rig.runtime.block_on([](Updater u, Release r) -> rt::Task<std::optional<Result<Unit, std::string>>> {
      co_return co_await u.download_and_install(std::move(r));
    }(std::move(*made), std::move(release)));
  }

  // Keeps the updater target's messages at Warn and at every level ordered before it.
  std::vector<std::string> errors() {
    std::vector<std::string> out;
    for (const auto& r : logs.records())
      if (r.level <= log::Level::Warn && r.target == log::target::kUpdater) out.push_back(r.message);
    return out;
  }

  // Declared before rig, so the recording logger is installed before the rig's server and runtime
  // are built.
  testing::RecordingLogger& logs = testing::RecordingLogger::install();
  testing::UpdateRig rig;
};

// Flattens a check into one string: "release <version>", "none" or the error.
std::string text_of(const CheckResult& r) { return r ? (*r ? "release " + (*r)->version : "none") : r.error(); }

TEST_F(UpdaterTest, CheckSendsItsRequestWithPlaceholdersAndHeaders) {
  // A 204 with no body is the endpoint's answer for no newer release.
  rig.server.script({{204, ""}});
  auto r = check();
  EXPECT_EQ(text_of(r), "none");
  auto seen = rig.server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  // The placeholders become the running version 0.1.1, the target linux and the arch x86_64.
  EXPECT_EQ(seen[0].target, "/api/v1/updates/desktop/0.1.1/linux/x86_64");
  EXPECT_EQ(seen[0].headers["accept"], "application/json");
  EXPECT_EQ(seen[0].headers["user-agent"], "korvanta-desktop-updater/0.1.1");
  EXPECT_TRUE(seen[0].body.empty());
}

TEST_F(UpdaterTest, CheckAnswers) {
  const std::string pkg = rig.package_url(testing::kMirrorHost);
  auto manifest = [&](nlohmann::json m) { return m.dump(); };
  const nlohmann::json entry = {{"url", pkg}, {"signature", "c2ln"}};
  const std::string fallback_text =
      R"(None of the fallback platforms `["linux-x86_64-deb", "linux-x86_64"]` were found in the response `platforms` object)";
  struct Case {
    const char* why;
    Reply reply;
    std::string outcome;
    std::string logged = "";  // the updater's error line, if any
  };
  // Outcomes and logged lines are matched as prefixes. "v0.1.2" loses its v, and "0.1.1-rc.1" is a
  // pre-release before the running 0.1.1, so it gives no release. A top-level url and signature
  // stand in for platforms, and "name" stands in for a missing version. Platform keys are tried as
  // linux-x86_64-deb, then linux-x86_64. The 52,428,800-byte body and the endless one both pass
  // the 2,097,152-byte cap.
  const std::vector<Case> cases = {
      {"no newer release", {204, ""}, "none"},
      {"a server error", {500, "oops"}, std::string(kNoValidRelease),
       "update endpoint did not respond with a successful status code"},
      {"not found", {404, ""}, std::string(kNoValidRelease), "update endpoint did not respond with a successful status code"},
      {"v0.1.2", {200, manifest({{"version", "v0.1.2"}, {"platforms", {{"linux-x86_64-deb", entry}}}})}, "release 0.1.2"},
      {"the running version, no url", {200, manifest({{"version", "0.1.1"}, {"platforms", nlohmann::json::object()}})},
       "none"},
      {"an older version", {200, manifest({{"version", "0.1.1-rc.1"}, {"url", pkg}, {"signature", "c2ln"}})}, "none"},
      {"only linux-x86_64", {200, manifest({{"version", "0.2.0"}, {"platforms", {{"linux-x86_64", entry}}}})},
       "release 0.2.0"},
      {"another system only", {200, manifest({{"version", "0.2.0"}, {"platforms", {{"windows-x86_64", entry}}}})},
       fallback_text},
      {"name for version", {200, manifest({{"name", "0.3.0"}, {"url", pkg}, {"signature", "c2ln"}})}, "release 0.3.0"},
      {"a bad pub_date",
       {200, manifest({{"version", "0.2.0"}, {"pub_date", "2025-02-30T00:00:00Z"}, {"url", pkg}, {"signature", "x"}})},
       "invalid value for `pub_date`: not an RFC 3339 date-time",
       "failed to deserialize update response: invalid value for `pub_date`: not an RFC 3339 date-time"},
      {"a relative url", {200, manifest({{"version", "0.2.0"}, {"url", "/pkg.deb"}, {"signature", "x"}})},
       "invalid value for `url`: ", "failed to deserialize update response: invalid value for `url`: "},
      {"a file address", {200, manifest({{"version", "0.2.0"}, {"url", "file:///tmp/pkg.deb"}, {"signature", "x"}})},
       "the package address must use https or http, not `file`"},
      {"not JSON", {200, "<html>no</html>", "text/html"}, "the update response is not JSON (at byte 1)"},
      {"a manifest of 50 MB", {200, std::string(50u << 20, ' ')}, "error reading a body from connection: the body is larger than 2097152 bytes",
       "failed to check for updates: error reading a body from connection: the body is larger than 2097152 bytes"},
      {"an endless manifest", {.status = 200, .body = "{\"version\":", .endless = true},
       "error reading a body from connection: the body is larger than 2097152 bytes",
       "failed to check for updates: error reading a body from connection: the body is larger than 2097152 bytes"},
      {"a version of 5,000 digits", {200, manifest({{"version", std::string(5000, '1') + ".0.0"}, {"url", pkg}, {"signature", "x"}})},
       "invalid value for `version`: the major number is too large",
       "failed to deserialize update response: invalid value for `version`: the major number is too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    logs.clear();
    rig.server.script({c.reply});
    auto r = check();
    // A prefix lets the error's tail vary, such as the parser's details after "invalid value for
    // `url`: ".
    EXPECT_TRUE(text_of(r).starts_with(c.outcome)) << text_of(r);
    auto lines = errors();
    if (c.logged.empty()) {
      // The message is built only when the check fails, and then lines has an entry.
      EXPECT_TRUE(lines.empty()) << lines.front();
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_TRUE(lines[0].starts_with(c.logged)) << lines[0];
    }
  }
  auto r = check();  // unscripted: 599
  // An unscripted reply gets the same text as the 500 and 404 cases.
  EXPECT_EQ(text_of(r), kNoValidRelease);
}

TEST_F(UpdaterTest, RequestsThatHangOrFailEnd) {
  // A check that never gets an answer ends by the stall window, not a total time.
  rig.timings.update_stall_window = std::chrono::seconds(1);
  auto s = rig.settings();
  // A hung server sends nothing, so with a floor of 1 byte per second the stall check ends the
  // request after about a second.
  s.min_bytes_per_second = 1;
  rig.server.script({{.hang = true}});
  auto r = check(s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("error sending request for url")) << r.error();
  EXPECT_TRUE(errors().at(0).starts_with("failed to check for updates: ")) << errors().at(0);

  // The panel host's pins apply to the check.
  logs.clear();
  s = rig.settings();
  // Three pins that match none of the chain's certificates make the connection fail before any
  // request, with the same error prefix.
  s.tls.pins = {"Z2FyYmFnZSBwaW4gdGhhdCBtYXRjaGVzIG5vdGhpbmc=", "Z2FyYmFnZSBwaW4gdGhhdCBtYXRjaGVzIG5vdGhpbmc=",
                "Z2FyYmFnZSBwaW4gdGhhdCBtYXRjaGVzIG5vdGhpbmc="};
  rig.server.script({{204, ""}});
  r = check(s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("error sending request for url")) << r.error();
}

struct InstallCase {
  const char* why;
  std::string served;      // the package bytes the download gets
  std::string signature;   // base64 signature file
  std::string version;     // the release's version
  std::string outcome;     // "ok" or the error text's start
  bool installed = false;  // pkexec ran
};

TEST_F(UpdaterTest, DownloadVerifyInstall) {
  // Stands in for pkexec without running the step, so dpkg never runs here. It records the modes
  // of the package's folder and of the package ($4), then succeeds.
  rig.tools.add("pkexec", "echo \"$(stat -c %a \"$(dirname \"$4\")\") $(stat -c %a \"$4\")\" >> \"$R/modes\"; exit 0");
  const auto dir = rig.tmp / "build";
  std::filesystem::create_directories(dir);
  const auto good = testing::build_deb(dir, "korvanta-desktop", "0.1.2");
  const auto foreign = testing::build_deb(dir, "korvanta-other", "0.1.2");
  const auto older = testing::build_deb(dir, "korvanta-desktop", "0.1.0");
  const auto text = dir / "notes.txt";
  // Starts with the ar archive signature but holds no Debian members. Signed with the release key,
  // it passes the signature check and fails on format.
  testing::write_text(text, "!<arch>\nnot a debian archive at all");
  const std::string good_bytes = testing::read_text(good);
  std::string tampered = good_bytes;
  // One bit is flipped mid-file, while the signature stays the one made over the good package.
  tampered[tampered.size() / 2] ^= 0x01;
  auto other = testing::SigningKey::make(rig.tmp.path(), "other");

  // Only the first two cases reach pkexec, and each adds one line to the modes record.
  const std::vector<InstallCase> cases = {
      {"a prehashed signature", good_bytes, rig.key.sign(good), "0.1.2", "ok", true},
      {"a legacy signature", good_bytes, rig.key.sign(good, true), "0.1.2", "ok", true},
      {"another key", good_bytes, other.sign(good), "0.1.2", std::string(minisign::kOtherKey)},
      {"a tampered package", tampered, rig.key.sign(good), "0.1.2", std::string(minisign::kVerificationFailed)},
      {"not a Debian archive", testing::read_text(text), rig.key.sign(text), "0.1.2", "invalid updater binary format"},
      {"another package", testing::read_text(foreign), rig.key.sign(foreign), "0.1.2",
       "the update package is korvanta-other 0.1.2, not korvanta-desktop 0.1.2"},
      {"an older package under a newer manifest", testing::read_text(older), rig.key.sign(older), "9.9.9",
       "the update package is korvanta-desktop 0.1.0, not korvanta-desktop 9.9.9"},
      {"a signature that is no base64", good_bytes, "not base64", "0.1.2", "Invalid encoding in minisign data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    logs.clear();
    std::filesystem::remove(rig.tmp / "records" / "runs");
    rig.server.script({{200, c.served, "application/vnd.debian.binary-package"}});
    // The Release is built from the version, URL and signature.
    auto r = install({c.version, rig.package_url(testing::kMirrorHost), c.signature}, rig.settings());
    EXPECT_TRUE((r ? std::string("ok") : r.error()).starts_with(c.outcome)) << (r ? "ok" : r.error());
    auto runs = rig.tools.runs();
    EXPECT_EQ(!runs.empty(), c.installed);
    // Whether the install succeeds or fails, nothing stays in the package places or the step's
    // root.
    EXPECT_TRUE(rig.left_in_places().empty());
    if (c.outcome == "invalid updater binary format") {
      EXPECT_TRUE(logs.contains("update is not a valid deb package"));
    }
    if (c.outcome == "Invalid encoding in minisign data") {
      // A signature that does not decode is refused before the download starts, so the server sees
      // no request.
      EXPECT_TRUE(rig.server.requests().empty());
    } else {
      ASSERT_EQ(rig.server.requests().size(), 1u);
      EXPECT_EQ(rig.server.requests()[0].headers["accept"], "application/octet-stream");
      EXPECT_EQ(rig.server.requests()[0].target, "/releases/pkg.deb");
    }
  }
  // While the install ran, the folder was the owner's alone and so was the package.
  EXPECT_EQ(testing::read_text(rig.tmp / "records" / "modes"), "700 600\n700 600\n");
}

// Whichever way of elevating runs the install step, dpkg gets exactly the bytes that were verified,
// from a folder only the step's user can write; a package replaced while a prompt waits installs
// nothing and ends the chain.
TEST_F(UpdaterTest, OnlyTheVerifiedBytesAreInstalled) {
  const auto dir = rig.tmp / "build";
  const auto other_dir = rig.tmp / "other";
  std::filesystem::create_directories(dir);
  std::filesystem::create_directories(other_dir);
  const auto good = testing::build_deb(dir, "korvanta-desktop", "0.1.2");
  const std::string good_bytes = testing::read_text(good);
  // What another process of the user puts in its place: the same name and version, other bytes.
  const auto other = testing::build_deb(other_dir, "korvanta-desktop", "0.1.2", 4096);
  // The shell loop walks every per-run folder the updater made under the package places.
  const std::string each_package = fmt::format("for f in '{}'/korvanta-update-*/package.deb; do", rig.places.string());
  // replace writes a new file and renames it over the package, while overwrite truncates and
  // rewrites the same file. Both happen before the elevator runs its step.
  const std::string replace = fmt::format("{} cp '{}' \"$f.new\"; mv \"$f.new\" \"$f\"; done; ", each_package, other.string());
  const std::string overwrite = fmt::format("{} cat '{}' > \"$f\"; done; ", each_package, other.string());
  // Prints a password line, as a password dialog does on success.
  const std::string answer = "printf 'pw\\n'; ";
  const std::string sudo = testing::kSudoRunsStep;
  const std::string not_verified(install_step::kNotVerifiedText);

  // The digest of the verified bytes. Every elevator run must end its arguments with it, so the
  // step is given the hash to check against.
  const std::string digest = testing::sha256_hex(good_bytes);

  struct Case {
    const char* why;
    std::map<std::string, std::string> programs;  // name: script body
    std::string outcome;                          // "ok" or the error text
    std::vector<std::string> runs;
    bool legacy = false;
  };
  // Without pkexec the chain asks zenity for a password and uses sudo -S; when zenity and kdialog
  // both exit 1 it falls back to plain sudo. After a not-verified refusal nothing later in the
  // chain runs, so the runs stop at the elevator.
  const std::vector<Case> cases = {
      {"pkexec runs the step", {{"pkexec", testing::kPkexecRunsStep}}, "ok", {"pkexec", "dpkg"}},
      {"a legacy signature", {{"pkexec", testing::kPkexecRunsStep}}, "ok", {"pkexec", "dpkg"}, true},
      {"sudo -S runs the step", {{"zenity", answer}, {"sudo", sudo}}, "ok", {"zenity", "sudo", "dpkg"}},
      {"plain sudo runs the step",
       {{"zenity", "exit 1"}, {"kdialog", "exit 1"}, {"sudo", sudo}},
       "ok",
       {"zenity", "kdialog", "sudo", "dpkg"}},
      {"replaced while pkexec prompts",
       {{"pkexec", replace + testing::kPkexecRunsStep}, {"zenity", answer}, {"sudo", sudo}},
       not_verified,
       {"pkexec"}},
      {"overwritten while pkexec prompts",
       {{"pkexec", overwrite + testing::kPkexecRunsStep}, {"zenity", answer}, {"sudo", sudo}},
       not_verified,
       {"pkexec"}},
      {"replaced while zenity asks for sudo -S", {{"zenity", replace + answer}, {"sudo", sudo}}, not_verified,
       {"zenity", "sudo"}},
      {"replaced before plain sudo",
       {{"zenity", replace + "exit 1"}, {"kdialog", "exit 1"}, {"sudo", sudo}},
       not_verified,
       {"zenity", "kdialog", "sudo"}},
  };
  const auto records = rig.tmp / "records";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::filesystem::remove_all(records);
    std::filesystem::create_directories(records);
    // Removes the previous case's programs, so the chain finds only this case's programs.
    for (const char* name : {"pkexec", "zenity", "kdialog", "sudo"}) std::filesystem::remove(rig.tools.dir() / name);
    for (const auto& [name, body] : c.programs) rig.tools.add(name, body);
    rig.server.script({{200, good_bytes}});
    auto r = install({"0.1.2", rig.package_url(testing::kMirrorHost), rig.key.sign(good, c.legacy)}, rig.settings());
    EXPECT_EQ(r ? "ok" : r.error(), c.outcome);
    EXPECT_EQ(rig.tools.runs(), c.runs);
    // The step's arguments sit on pkexec when it runs first, and on sudo otherwise.
    const std::string elevator = c.runs.front() == "pkexec" ? "pkexec" : "sudo";
    for (const auto& line : rig.tools.args(elevator)) EXPECT_TRUE(line.ends_with("][" + digest + "]")) << line;
    if (c.outcome == "ok") {
      EXPECT_TRUE(rig.installed() == good_bytes) << "dpkg got another package";
      const auto dpkg = rig.tools.args("dpkg");
      ASSERT_EQ(dpkg.size(), 1u);
      // dpkg gets -i and a copy in an update- folder under step_root whose name ends in six
      // letters or digits, not the package in the user's place.
      const std::regex copy("\\[-i\\]\\[" + rig.step_root.string() + "/update-[A-Za-z0-9]{6}/package\\.deb\\]");
      EXPECT_TRUE(std::regex_match(dpkg[0], copy)) << dpkg[0];
      EXPECT_EQ(testing::read_text(records / "installed.mode"), "700\n");
      // dpkg starts with an environment of its own, nothing of the caller's.
      std::vector<std::string> env;
      for (const auto& line : rig.tools.env_of("dpkg"))
        if (!line.starts_with("PWD=")) env.push_back(line);
      EXPECT_EQ(env, std::vector<std::string>{"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"});
    } else {
      EXPECT_TRUE(rig.installed().empty()) << "dpkg ran";
    }
    EXPECT_TRUE(rig.left_in_places().empty());
  }
}

TEST_F(UpdaterTest, DownloadFailures) {
  rig.tools.add("pkexec", "exit 0");
  auto s = rig.settings();
  // With a 1 MiB cap, the endless body fails at 1,048,576 bytes.
  s.max_package_bytes = 1 << 20;
  // A valid signature of another file: it decodes, so each case gets as far as the download, which
  // fails before any check against the package.
  const auto sig = rig.key.sign(rig.key.pub);
  struct Case {
    const char* why;
    Reply reply;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"not found", {404, "gone"}, "Download request failed with status: 404 Not Found"},
      {"a server error", {503, ""}, "Download request failed with status: 503 Service Unavailable"},
      {"an endless body", {.status = 200, .body = std::string(4096, 'x'), .endless = true},
       "error reading a body from connection: the body is larger than 1048576 bytes"},
      {"a body cut short", {.status = 200, .body = "!<arch>\n", .cut_short = true}, "error reading a body from connection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    rig.server.script({c.reply});
    auto r = install({"0.1.2", rig.package_url(testing::kMirrorHost), sig}, s);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(c.outcome)) << r.error();
    EXPECT_TRUE(rig.left_in_places().empty());
  }
  EXPECT_TRUE(rig.tools.runs().empty());
}

TEST_F(UpdaterTest, PackageFolderGoesToTheFirstPlaceThatWorks) {
  // Records the package path ($4), so the test can tell which place held it.
  rig.tools.add("pkexec", "echo \"$4\" >> \"$R/packages\"; exit 0");
  const auto dir = rig.tmp / "build";
  std::filesystem::create_directories(dir);
  const auto good = testing::build_deb(dir, "korvanta-desktop", "0.1.2");
  const auto not_a_folder = rig.tmp / "plain-file";
  testing::write_text(not_a_folder, "x");
  const auto read_only = rig.tmp / "read-only";
  std::filesystem::create_directories(read_only);
  std::filesystem::permissions(read_only, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  // root ignores the folder's mode, so under root the read-only folder is the first place that
  // works.
  const bool root = ::geteuid() == 0;  // root writes into a read-only folder

  auto s = rig.settings();
  // The places are tried in order: a missing folder, a plain file, a read-only folder, then the
  // rig's places.
  s.package_places = {rig.tmp / "missing", not_a_folder, read_only, rig.places};
  rig.server.script({{200, testing::read_text(good)}});
  auto r = install({"0.1.2", rig.package_url(testing::kMirrorHost), rig.key.sign(good)}, s);
  ASSERT_TRUE(r) << r.error();
  // The package sits at place/folder/package.deb, so two parent_path calls give the place; echo's
  // line feed stays in the file-name part that gets dropped.
  const auto used = std::filesystem::path(testing::read_text(rig.tmp / "records" / "packages")).parent_path().parent_path();
  EXPECT_EQ(used, root ? read_only : rig.places);
  // The per-run folder is removed after the install, so the place is empty whether it was used or
  // refused.
  EXPECT_TRUE(std::filesystem::is_empty(read_only));
  EXPECT_TRUE(rig.left_in_places().empty());

  s.package_places = {rig.tmp / "missing", not_a_folder};
  rig.server.script({{200, testing::read_text(good)}});
  r = install({"0.1.2", rig.package_url(testing::kMirrorHost), rig.key.sign(good)}, s);
  ASSERT_FALSE(r);
  // With no usable place the install fails before the download; the server, given a fresh script,
  // records no request.
  EXPECT_EQ(r.error(), "failed to create temporary directory");
  EXPECT_TRUE(rig.server.requests().empty());
  // Restores write access so the temporary folder can be removed.
  std::filesystem::permissions(read_only, std::filesystem::perms::owner_all);
}

}  // namespace
}  // namespace korvanta::updater
