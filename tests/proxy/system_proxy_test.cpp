#include "proxy/gsettings.h"
#include "proxy/stale_proxy.h"
#include "proxy/system_proxy.h"
#include "support/keyfile_desktop.h"
#include "support/recording_logger.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <thread>

namespace korvanta {
namespace {

using testing::KeyfileDesktop;
using testing::ProxySettings;
using testing::RecordingLogger;

// Reads the whole file as bytes; a file that cannot be opened gives an empty string here rather
// than failing the test.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Compares only mode, host and port, the three values these tests set and check.
bool same(const ProxySettings& a, const ProxySettings& b) {
  return a.mode == b.mode && a.host == b.host && a.port == b.port;
}

class ProxyTest : public ::testing::Test {
 protected:
  // The logger is installed once and shared, so each test starts from an empty record; the tests
  // that loop over cases clear it again for each case.
  void SetUp() override { log().clear(); }
  static RecordingLogger& log() { return RecordingLogger::install(); }
  bool logged(std::string_view text) const { return log().contains(text); }
  // The real `gsettings`, but a run whose arguments begin with `refused` fails with `why` on its
  // standard error.
  SystemTools refusing(std::string_view refused, std::string_view why) const {
    return desktop.tools_with(desktop.script(
        "refusing-gsettings", fmt::format("case \"$*\" in \"{}\"*) echo \"{}\" >&2; exit 1;; esac\n"
                                          "exec gsettings \"$@\"\n",
                                          refused, why)));
  }
  KeyfileDesktop desktop;
};

TEST(ProxyValues, PortParsing) {
  struct Case {
    std::string_view text;
    std::optional<std::uint16_t> port;
  } cases[] = {
      {"8080", 8080}, {"+8080", 8080}, {"0", 0},          {"65535", 65535},     {"007", 7},
      {"8080x", {}},  {"70000", {}},   {"65536", {}},     {"", {}},             {"+", {}},
      {"++1", {}},    {"-1", {}},      {"'8080'", {}},    {"99999999999", {}},  {"80 80", {}},
  };
  // A single leading plus is accepted and leading zeros are dropped. Anything outside 0 to 65535,
  // negative, quoted, blank, with a second plus or with stray characters gives no port, and
  // 99999999999 is refused rather than wrapped into range.
  for (const auto& c : cases) EXPECT_EQ(parse_port(c.text), c.port) << c.text;
}

TEST(ProxyValues, QuotesStripped) {
  // Every leading and trailing single quote goes, not just one pair: "''a'b''" keeps only the
  // inner quote, three quotes leave nothing, and a value without quotes passes through.
  EXPECT_EQ(strip_single_quotes("'manual'"), "manual");
  EXPECT_EQ(strip_single_quotes("''a'b''"), "a'b");
  EXPECT_EQ(strip_single_quotes("'''"), "");
  EXPECT_EQ(strip_single_quotes("none"), "none");
}

TEST(ProxyValues, DesktopWarning) {
  const std::string warn = "System proxy only supported on GNOME. Current DE: ";
  struct Case {
    const char* value;
    std::optional<std::string> warning;
  } cases[] = {
      {"ubuntu:GNOME", {}},        {"Unity", {}},           {"GNOME-Flashback:gnome", {}},
      {"KDE", warn + "KDE"},       {"XFCE", warn + "XFCE"}, {nullptr, warn + "<unset>"},
      {"", warn + "<unset>"},      {"\xff\xfe", warn + "<unset>"},
  };
  // GNOME as part of the value, matched without regard to case as GNOME-Flashback:gnome shows, or
  // Unity gives no warning. An unset, empty or undecodable value is reported as <unset>.
  for (const auto& c : cases) EXPECT_EQ(desktop_warning(c.value), c.warning) << (c.value ? c.value : "(unset)");
}

TEST_F(ProxyTest, SetWritesBothSchemasAndMarker) {
  desktop.set_http({"none", "", 8080});
  SystemProxy proxy(desktop.tools());
  ASSERT_TRUE(proxy.set(10800));
  EXPECT_TRUE(same(desktop.http(), {"manual", "127.0.0.1", 10800}));
  EXPECT_TRUE(same(desktop.https(), {"manual", "127.0.0.1", 10800}));
  EXPECT_EQ(slurp(desktop.marker()), "http=127.0.0.1:10800");
  EXPECT_TRUE(logged("System HTTP proxy set: 127.0.0.1:10800"));
  EXPECT_TRUE(proxy.is_own_active());
}

// The desktop check only warns: whatever XDG_CURRENT_DESKTOP says, the settings are still written.
TEST_F(ProxyTest, DesktopCheckWarnsAndWritesAnyway) {
  struct Case {
    const char* value;
    bool warns;
  } cases[] = {{"ubuntu:GNOME", false}, {"Unity", false}, {"KDE", true}, {nullptr, true}};
  for (const auto& c : cases) {
    log().clear();
    testing::ScopedEnv env("XDG_CURRENT_DESKTOP", c.value);
    desktop.set_http({"none", "", 8080});
    SystemProxy proxy(desktop.tools());
    ASSERT_TRUE(proxy.set(10801));
    EXPECT_EQ(logged("System proxy only supported on GNOME"), c.warns) << (c.value ? c.value : "(unset)");
    EXPECT_TRUE(same(desktop.https(), {"manual", "127.0.0.1", 10801}));
  }
}

TEST_F(ProxyTest, RestorePutsBackWhatWasThere) {
  struct Case {
    ProxySettings before;
    ProxySettings http_after, https_after;
    std::string_view message;
  } cases[] = {
      {{"manual", "10.0.0.1", 3128}, {"manual", "10.0.0.1", 3128}, {"manual", "10.0.0.1", 3128},
       "System proxy restored to previous state (mode=manual)"},
      // Nothing to put back but the mode.
      {{"auto", "", 0}, {"auto", "127.0.0.1", 10850}, {"auto", "127.0.0.1", 10850},
       "System proxy restored to previous state (mode=auto)"},
      {{"none", "10.0.0.1", 3128}, {"none", "127.0.0.1", 10850}, {"none", "127.0.0.1", 10850},
       "System proxy disabled"},
  };
  for (const auto& c : cases) {
    log().clear();
    desktop.set_http(c.before);
    SystemProxy proxy(desktop.tools());
    ASSERT_TRUE(proxy.set(10850));
    ASSERT_TRUE(proxy.restore());
    EXPECT_TRUE(same(desktop.http(), c.http_after)) << c.before.mode;
    EXPECT_TRUE(same(desktop.https(), c.https_after)) << c.before.mode;
    EXPECT_TRUE(logged(c.message)) << c.message;
    // Every successful restore removes the marker and leaves no proxy of ours active.
    EXPECT_FALSE(std::filesystem::exists(desktop.marker()));
    EXPECT_FALSE(proxy.is_own_active());
  }
}

// With no snapshot from an earlier set, restore has nothing to put back and switches the proxy off
// instead. It still removes a marker it finds on disk.
TEST_F(ProxyTest, RestoreWithoutSetSwitchesOff) {
  desktop.set_http({"manual", "127.0.0.1", 10800});
  std::filesystem::create_directories(desktop.marker().parent_path());
  std::ofstream(desktop.marker()) << "http=127.0.0.1:10800";
  SystemProxy proxy(desktop.tools());
  ASSERT_TRUE(proxy.restore());
  EXPECT_EQ(desktop.http().mode, "none");
  EXPECT_TRUE(logged("System proxy disabled"));
  EXPECT_FALSE(std::filesystem::exists(desktop.marker()));
}

TEST_F(ProxyTest, SecondConnectKeepsFirstSnapshot) {
  desktop.set_http({"manual", "10.0.0.1", 3128});
  SystemProxy proxy(desktop.tools());
  ASSERT_TRUE(proxy.set(10800));
  ASSERT_TRUE(proxy.restore());
  desktop.set_http({"auto", "10.9.9.9", 9999});
  ASSERT_TRUE(proxy.set(10801));
  ASSERT_TRUE(proxy.restore());
  EXPECT_TRUE(same(desktop.http(), {"manual", "10.0.0.1", 3128}));
  EXPECT_TRUE(same(desktop.https(), {"manual", "10.0.0.1", 3128}));
  EXPECT_EQ(proxy.saved(), (ProxySnapshot{"manual", "10.0.0.1", 3128}));
}

TEST_F(ProxyTest, RacingFirstSetsShareOneSnapshot) {
  desktop.set_http({"manual", "10.0.0.1", 3128});
  SystemProxy proxy(desktop.tools());
  // Two sets race on the same SystemProxy. Their results are ignored, because only the saved
  // snapshot is checked.
  std::thread other([&] { (void)proxy.set(10801); });
  (void)proxy.set(10800);
  other.join();
  // A snapshot taken after the other caller's writes would restore our own proxy.
  EXPECT_EQ(proxy.saved(), (ProxySnapshot{"manual", "10.0.0.1", 3128}));
}

TEST_F(ProxyTest, OwnProxyTest) {
  struct Case {
    ProxySettings settings;
    bool own;
  } cases[] = {
      {{"manual", "127.0.0.1", 10800}, true},  {{"manual", "127.0.0.1", 10900}, true},
      {{"manual", "127.0.0.1", 10799}, false}, {{"manual", "127.0.0.1", 10901}, false},
      {{"manual", "localhost", 10850}, false}, {{"auto", "127.0.0.1", 10850}, false},
      {{"none", "127.0.0.1", 10850}, false},
  };
  // The settings change between cases while one SystemProxy stays, so is_own_active must read the
  // desktop again on each call.
  SystemProxy proxy(desktop.tools());
  for (const auto& c : cases) {
    desktop.set_http(c.settings);
    EXPECT_EQ(proxy.is_own_active(), c.own) << c.settings.mode << " " << c.settings.host << ":" << c.settings.port;
  }
}

// What `gsettings get` printed, from a stand-in, against what the reads make of it.
TEST_F(ProxyTest, PrintedValuesNormalised) {
  // Values are trimmed of spaces, tabs and the multibyte padding in the second case, and stripped
  // of every surrounding quote. The port takes a leading plus. A port that does not parse reads as
  // 0, which makes the proxy not ours, and the stray byte in the mode comes back replaced by the
  // sequence shown.
  struct Case {
    std::string mode, host, port;
    ProxySnapshot snapshot;
    bool own;
  } cases[] = {
      {"'manual'\n", "'127.0.0.1'\n", "10800\n", {"manual", "127.0.0.1", 10800}, true},
      {" \t''manual''\xC2\xA0\n", "\xE2\x80\x83'127.0.0.1'\n", "+10800\n", {"manual", "127.0.0.1", 10800}, true},
      {"'manual'\n", "'127.0.0.1'\n", "10800x\n", {"manual", "127.0.0.1", 0}, false},
      {"'manual'\n", "'127.0.0.1'\n", "70000\n", {"manual", "127.0.0.1", 0}, false},
      {"'manual'\n", "'127.0.0.1'\n", "", {"manual", "127.0.0.1", 0}, false},
      {"'man\xFF'\n", "''\n", "+8080\n", {"man\xEF\xBF\xBD", "", 8080}, false},
      {"", "", "", {"", "", 0}, false},
  };
  for (const auto& c : cases) {
    // Writes every byte as a three-digit octal escape for printf, so quotes, newlines and invalid
    // bytes reach the proxy unchanged through the shell; for example 'a', byte 97, becomes \141.
    auto out = [](const std::string& s) {
      std::string q;
      for (unsigned char ch : s) q += fmt::format("\\{:03o}", ch);
      return "printf '" + q + "'";
    };
    // The script prints the value for the key in its third argument, the key of a get call, and
    // then always exits 1. The expected snapshots show that the reads use the printed text
    // whatever that status is.
    auto standin = desktop.script(
        "printing-gsettings",
        "case \"$3\" in mode) " + out(c.mode) + ";; host) " + out(c.host) + ";; port) " + out(c.port) +
            ";; esac\nexit 1\n");
    SystemProxy proxy(desktop.tools_with(standin));
    EXPECT_EQ(proxy.read_snapshot(), c.snapshot) << c.mode << c.host << c.port;
    EXPECT_EQ(proxy.is_own_active(), c.own) << c.mode << c.host << c.port;
  }
}

TEST_F(ProxyTest, ThirdWriteFailing) {
  desktop.set_http({"none", "10.0.0.1", 3128});
  desktop.put(kHttpsProxySchema, "host", "10.0.0.2");
  SystemProxy proxy(refusing("set org.gnome.system.proxy.http port", "port refused"));
  auto r = proxy.set(10800);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ProxyError::Kind::SetFailed);
  // The refusing script's echo adds the newline that ends this message.
  EXPECT_EQ(display_proxy_error(r.error()), "failed to set system proxy: gsettings failed: port refused\n");
  EXPECT_TRUE(same(desktop.http(), {"manual", "127.0.0.1", 3128}));
  EXPECT_EQ(desktop.https().host, "10.0.0.2");
  EXPECT_FALSE(std::filesystem::exists(desktop.marker()));
  EXPECT_FALSE(logged("System HTTP proxy set"));
}

// The marker is what lets the next start undo the change after a crash: losing it is an error,
// and the user's own settings go back, since nothing would undo the change after a crash.
TEST_F(ProxyTest, MarkerWriteFailing) {
  enum class Fault { FolderUnderAFile, DirectoryAtMarker, LinkAtMarker };
  struct Case {
    const char* name;
    Fault fault;
    ProxySettings own;  // the user's, the same on both schemas: only the HTTP pair is saved
    std::string_view os_error;
  } cases[] = {
      {"data folder under a file", Fault::FolderUnderAFile, {"manual", "10.0.0.1", 3128},
       "Not a directory (os error 20)"},
      {"a folder at the marker", Fault::DirectoryAtMarker, {"none", "", 8080}, "Is a directory (os error 21)"},
      {"a link at the marker", Fault::LinkAtMarker, {"auto", "10.0.0.3", 8000},
       "Too many levels of symbolic links (os error 40)"},
  };
  std::ofstream(desktop.root() / "users-file") << "the user's own";
  for (const auto& c : cases) {
    log().clear();
    desktop.set_http(c.own);
    desktop.put(kHttpsProxySchema, "host", c.own.host);
    desktop.put(kHttpsProxySchema, "port", std::to_string(c.own.port));
    SystemTools tools = desktop.tools();
    std::filesystem::create_directories(desktop.marker().parent_path());
    // Clears whatever a previous case left at the marker, since each case places its own fault
    // there.
    std::filesystem::remove_all(desktop.marker());
    switch (c.fault) {
      case Fault::FolderUnderAFile:
        std::ofstream(desktop.root() / "file") << "";
        // Puts the data folder below a plain file, so creating it fails as Not a directory.
        tools.data_dir = desktop.root() / "file" / "data";
        break;
      case Fault::DirectoryAtMarker:
        std::filesystem::create_directories(desktop.marker());
        break;
      case Fault::LinkAtMarker:
        // The expected error 40 shows that the marker write does not follow a link, and the final
        // check on users-file confirms that the linked file keeps its content.
        std::filesystem::create_symlink(desktop.root() / "users-file", desktop.marker());
        break;
    }
    SystemProxy proxy(tools);
    auto r = proxy.set(10800);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(display_proxy_error(r.error()), fmt::format("failed to set system proxy: could not write {}: {}",
                                                          proxy.marker_path().string(), c.os_error));
    EXPECT_TRUE(logged("Proxy marker not written")) << c.name;
    EXPECT_FALSE(logged("System HTTP proxy set")) << c.name;
    // After a failed marker write, set puts the user's settings back on both schemas, whatever
    // their mode, and no proxy of ours stays active.
    EXPECT_TRUE(same(desktop.http(), c.own)) << c.name;
    EXPECT_TRUE(same(desktop.https(), c.own)) << c.name;
    EXPECT_FALSE(proxy.is_own_active()) << c.name;
  }
  EXPECT_EQ(slurp(desktop.root() / "users-file"), "the user's own");
}

// A failed put-back leaves what it could not undo and still answers the marker's error.
TEST_F(ProxyTest, MarkerWriteFailingWithSettingsThatWillNotGoBack) {
  desktop.set_http({"manual", "10.0.0.1", 3128});
  std::filesystem::create_directories(desktop.marker());
  // Only the put-back's write of the user's HTTP host is refused, so the writes made by set went
  // through. The marker fails because a folder stands at its path.
  SystemProxy proxy(refusing("set org.gnome.system.proxy.http host 10.0.0.1", "host refused"));
  auto r = proxy.set(10800);
  ASSERT_FALSE(r);
  EXPECT_EQ(display_proxy_error(r.error()),
            fmt::format("failed to set system proxy: could not write {}: Is a directory (os error 21)",
                        proxy.marker_path().string()));
  EXPECT_TRUE(logged("Failed to put the proxy settings back: failed to set system proxy: gsettings failed: host refused\n"));
  // The HTTP port still reads 10800, so the put-back went no further after the refused host.
  EXPECT_TRUE(same(desktop.http(), {"manual", "127.0.0.1", 10800}));
}

TEST_F(ProxyTest, GsettingsMissing) {
  // One missing tool is given by bare name and one by full path; both must report the same error.
  for (std::filesystem::path missing : {std::filesystem::path("korvanta-no-such-gsettings"),
                                        desktop.root() / "no-such-gsettings"}) {
    SystemProxy proxy(desktop.tools_with(missing));
    EXPECT_FALSE(proxy.is_own_active());
    auto set = proxy.set(10800);
    ASSERT_FALSE(set);
    EXPECT_EQ(display_proxy_error(set.error()),
              "failed to set system proxy: No such file or directory (os error 2)");
    // A failed set leaves the saved snapshot at none, with no host or port.
    EXPECT_EQ(proxy.saved(), (ProxySnapshot{"none", "", 0}));

    std::filesystem::create_directories(desktop.marker().parent_path());
    std::ofstream(desktop.marker()) << "http=127.0.0.1:10800";
    auto restore = proxy.restore();
    ASSERT_FALSE(restore);
    EXPECT_EQ(display_proxy_error(restore.error()),
              "failed to unset system proxy: No such file or directory (os error 2)");
    // A failed restore keeps the marker, so a later start can still try to undo the change.
    EXPECT_TRUE(std::filesystem::exists(desktop.marker()));
  }
}

// Restore is refused at the HTTPS host. The HTTP host is already back but its port is still ours,
// so restore writes the host of each schema before any port and leaves in place what it had
// already written.
TEST_F(ProxyTest, RestoreFailingPartWayKeepsMarker) {
  desktop.set_http({"manual", "10.0.0.1", 3128});
  SystemProxy proxy(refusing("set org.gnome.system.proxy.https host 10.0.0.1", "host refused"));
  ASSERT_TRUE(proxy.set(10800));
  auto r = proxy.restore();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ProxyError::unset_failed("gsettings failed: host refused\n"));
  EXPECT_TRUE(same(desktop.http(), {"manual", "10.0.0.1", 10800}));
  EXPECT_EQ(desktop.https().host, "127.0.0.1");
  EXPECT_TRUE(std::filesystem::exists(desktop.marker()));
  EXPECT_FALSE(logged("System proxy restored"));
}

// When our own proxy is still set, recovery restores it, which with no snapshot means switching
// off, so the marker message stays unlogged. When only the marker is found, the user's settings
// are force-disabled. With neither, nothing is touched. With the tool missing, the mode cannot
// change, but the marker is still removed and the force-disable line still logged.
TEST_F(ProxyTest, StaleProxyRecovery) {
  struct Case {
    const char* name;
    ProxySettings before;
    bool marker;
    bool missing_tool;
    std::string mode_after;
    std::vector<std::string_view> logs, no_logs;
  } cases[] = {
      {"own proxy left behind", {"manual", "127.0.0.1", 10850}, true, false, "none",
       {"Stale proxy detected via system check — cleaning up", "System proxy disabled"},
       {"Proxy marker file found"}},
      {"marker only", {"manual", "10.0.0.1", 3128}, true, false, "none",
       {"Proxy marker file found — verifying cleanup", "System proxy force-disabled (crash recovery)"},
       {"Stale proxy detected"}},
      {"nothing left", {"manual", "10.0.0.1", 3128}, false, false, "manual", {},
       {"Stale proxy", "Proxy marker", "force-disabled"}},
      {"tool missing", {"manual", "10.0.0.1", 3128}, true, true, "manual",
       {"System proxy force-disabled (crash recovery)"}, {"Stale proxy detected"}},
  };
  for (const auto& c : cases) {
    log().clear();
    desktop.set_http(c.before);
    // Removing a marker that is not there is not an error, so every case starts without one.
    std::filesystem::remove(desktop.marker());
    if (c.marker) {
      std::filesystem::create_directories(desktop.marker().parent_path());
      std::ofstream(desktop.marker()) << "http=127.0.0.1:10850";
    }
    SystemProxy proxy(c.missing_tool ? desktop.tools_with(desktop.root() / "none") : desktop.tools());
    cleanup_stale_proxy(proxy);
    EXPECT_EQ(desktop.http().mode, c.mode_after) << c.name;
    EXPECT_FALSE(std::filesystem::exists(desktop.marker())) << c.name;
    for (auto text : c.logs) EXPECT_TRUE(logged(text)) << c.name << ": " << text;
    for (auto text : c.no_logs) EXPECT_FALSE(logged(text)) << c.name << ": " << text;
  }
}

// With every set refused, recovery logs the failed restore, then goes on to force-disable and
// removes the marker anyway.
TEST_F(ProxyTest, StaleProxyRestoreFailureGoesOn) {
  desktop.set_http({"manual", "127.0.0.1", 10850});
  std::filesystem::create_directories(desktop.marker().parent_path());
  std::ofstream(desktop.marker()) << "http=127.0.0.1:10850";
  SystemProxy proxy(refusing("set ", "read-only"));
  cleanup_stale_proxy(proxy);
  EXPECT_TRUE(logged("Failed to clean stale proxy: failed to unset system proxy: gsettings failed: read-only\n"));
  EXPECT_TRUE(logged("System proxy force-disabled (crash recovery)"));
  EXPECT_FALSE(std::filesystem::exists(desktop.marker()));
}

}  // namespace
}  // namespace korvanta
