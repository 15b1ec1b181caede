/*
 * These tests cover the catalogue, which turns subscription protocol groups into an ordered list
 * of transports and finds engine binaries on disk. transport_kind maps a type string to a kind
 * only on an exact match. build_transports sorts groups by priority without reordering equal keys,
 * makes one transport per server, and skips each server of an unknown type with its own warning.
 * resolve_binary_in walks the search folders in order and falls back to a build-time folder,
 * logging one record either way. The fixture points the resource folder and XDG_DATA_HOME at
 * temporary folders and puts stub binaries in place before each test.
 */
#include "commands/catalogue.h"
#include "korvanta_settings.h"
#include "naive/naive_transport.h"
#include "support/recording_app_handle.h"
#include "support/recording_logger.h"
#include "support/temp_dir.h"
#include "xray/xray_transport.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>

namespace korvanta::commands {
namespace {

namespace fs = std::filesystem;
using korvanta::testing::RecordingAppHandle;
using korvanta::testing::RecordingLogger;
using korvanta::testing::ScopedEnv;
using korvanta::testing::TempDir;

// The port defaults to 443, which is why a server built without a port shows as host:443 in the
// warning texts.
ProtocolServer server(std::string host, std::uint16_t port = 443) {
  ProtocolServer s;
  s.host = std::move(host);
  s.port = port;
  s.uuid = "u";
  return s;
}

// Creates any missing parent folders first. Binary lookup only checks that an entry exists, so an
// empty file is enough.
void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "";
}

// Only the exact string matches: a change of case, a trailing space or a bare prefix gives
// nullopt. For example, "vless_ws " gives nullopt, while each full vless_ variant listed maps to
// Xray.
TEST(TransportKind, MatchesTheWholeTypeExactly) {
  struct Case {
    const char* type;
    std::optional<TransportKind> kind;
  };
  const Case cases[] = {
      {"naive", TransportKind::Naive},          {"vless_ws", TransportKind::Xray},
      {"vless_ws_cf", TransportKind::Xray},     {"vless_xhttp", TransportKind::Xray},
      {"vless_xhttp_cdn", TransportKind::Xray}, {"vless_reality", TransportKind::Xray},
      {"Naive", std::nullopt},                  {"vless", std::nullopt},
      {"vless_ws ", std::nullopt},              {"", std::nullopt},
      {"VLESS_WS", std::nullopt},               {"hysteria2", std::nullopt},
  };
  // Streaming c.type into the failure message names the row that failed.
  for (const auto& c : cases) EXPECT_EQ(transport_kind(c.type), c.kind) << c.type;
}

class Catalogue : public ::testing::Test {
 protected:
  // The logger is installed once and returned by reference, so clearing it keeps earlier tests'
  // records out. Touching both binaries lets resolution succeed in the resource folder, so the
  // fallback is never used.
  void SetUp() override {
    logger_.clear();
    app_.set_resource_dir(resources_.path());
    touch(resources_ / "binaries" / "xray-x86_64-unknown-linux-gnu");
    touch(resources_ / "binaries" / "naive");
  }
  // Members are initialised in declaration order, so data_ must come before xdg_, which reads
  // data_'s path. The xray-configs folder expectation depends on XDG_DATA_HOME pointing there.
  TempDir resources_, data_;
  ScopedEnv xdg_{"XDG_DATA_HOME", data_.path().c_str()};
  RecordingAppHandle app_;
  Services services_;
  RecordingLogger& logger_ = RecordingLogger::install();
};

// Hosts come out in list order. An entry of neither concrete type adds nothing.
std::vector<std::string> hosts(const TransportList& list) {
  std::vector<std::string> out;
  for (const auto& t : list) {
    if (auto* x = dynamic_cast<const XrayTransport*>(t.get())) out.push_back(x->server().host);
    if (auto* n = dynamic_cast<const NaiveTransport*>(t.get())) out.push_back(n->server().host);
  }
  return out;
}

// Transports are made per server, not per group, so groups with no servers also give an empty
// list.
TEST_F(Catalogue, EmptyInputGivesAnEmptyList) {
  EXPECT_TRUE(build_transports(app_, services_, {}).empty());
  EXPECT_TRUE(build_transports(app_, services_, {{"naive", 1, {}}, {"vless_ws", 2, {}}}).empty());
}

// Expected order: the priority 1 group comes first. The two priority 5 groups then keep their
// input order (a before c), and each group keeps its servers in order.
TEST_F(Catalogue, GroupsSortByPriorityAndKeepTheirOrderWithin) {
  std::vector<ProtocolConfig> groups = {
      {"vless_ws", 5, {server("a1"), server("a2")}},
      {"naive", 1, {server("b1")}},
      {"vless_xhttp", 5, {server("c1"), server("c2")}},
  };
  EXPECT_EQ(hosts(build_transports(app_, services_, groups)), (std::vector<std::string>{"b1", "a1", "a2", "c1", "c2"}));

  // Many transports of few priorities: a stable sort, not just a correct one for short lists.
  std::vector<ProtocolConfig> many;
  std::vector<std::string> expected;
  for (std::uint32_t p : {3u, 1u, 2u}) {
    ProtocolConfig g{"vless_reality", p, {}};
    for (int i = 0; i < 12; ++i) g.servers.push_back(server(fmt::format("p{}-{}", p, i)));
    many.push_back(g);
  }
  for (std::uint32_t p : {1u, 2u, 3u})
    for (int i = 0; i < 12; ++i) expected.push_back(fmt::format("p{}-{}", p, i));
  EXPECT_EQ(hosts(build_transports(app_, services_, many)), expected);
}

// There is one warning per skipped server, and it names that server's host:port. So the 'Naive'
// group gives two warnings (8443 and 9443), and y1 shows the default 443. Only Warn records on the
// commands target are collected.
TEST_F(Catalogue, UnknownTypesAreSkippedWithAWarningPerServer) {
  std::vector<ProtocolConfig> groups = {
      {"Naive", 1, {server("x1", 8443), server("x2", 9443)}},
      {"vless", 1, {server("y1")}},
      {"naive", 2, {server("n1")}},
  };
  EXPECT_EQ(hosts(build_transports(app_, services_, groups)), std::vector<std::string>{"n1"});
  std::vector<std::string> warnings;
  for (const auto& r : logger_.records())
    if (r.level == log::Level::Warn && r.target == log::target::kCommands) warnings.push_back(r.message);
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "truly unknown protocol type 'Naive', skipping server x1:8443",
                          "truly unknown protocol type 'Naive', skipping server x2:9443",
                          "truly unknown protocol type 'vless', skipping server y1:443",
                      }));
}

// The name depends on the server, not only the group type. In a vless_reality group, a server with
// security "reality" is named VLESS+Reality, and one without it is named VLESS+XHTTP. The config
// folder sits under XDG_DATA_HOME.
TEST_F(Catalogue, TransportsCarryTheirServerBinaryAndFolder) {
  auto reality = server("r1");
  reality.security = "reality";
  reality.padding = nlohmann::json{{"any", 1}};
  auto plain = server("r2");
  std::vector<ProtocolConfig> groups = {{"vless_reality", 1, {reality, plain}}, {"naive", 2, {server("n1")}}};
  auto list = build_transports(app_, services_, groups);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]->name(), "VLESS+Reality");
  EXPECT_EQ(list[1]->name(), "VLESS+XHTTP");
  EXPECT_EQ(list[2]->name(), "NaiveProxy");
  auto* x = dynamic_cast<const XrayTransport*>(list[0].get());
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(x->server(), reality);
  EXPECT_EQ(x->binary(), resources_ / "binaries" / "xray-x86_64-unknown-linux-gnu");
  EXPECT_EQ(x->config_dir(), data_ / "korvanta" / "xray-configs");
  auto* n = dynamic_cast<const NaiveTransport*>(list[2].get());
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->binary(), resources_ / "binaries" / "naive");
}

// Each case empties both folders, creates its own entries, and expects exactly one log record:
// Debug when a binary is found, Warn when the fallback is used.
TEST_F(Catalogue, BinariesAreFoundFoldersFirstThenNames) {
  TempDir a, b;
  const fs::path fallback = "/opt/fallback";
  struct Case {
    const char* what;
    std::vector<fs::path> present;
    fs::path found;
  };
  const Case cases[] = {
      {"suffixed before plain in one folder",
       {a / "xray-x86_64-unknown-linux-gnu", a / "xray"}, a / "xray-x86_64-unknown-linux-gnu"},
      {"an earlier folder wins over a better name later",
       {a / "xray", b / "xray-x86_64-unknown-linux-gnu"}, a / "xray"},
      {"any kind of entry counts", {b / "xray" / "inside"}, b / "xray"},
      {"nothing found: the build-time folder", {}, fallback / "binaries" / "xray-x86_64-unknown-linux-gnu"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    // The error_code overload keeps remove_all from throwing, so leftover entries from the
    // previous case are cleared quietly.
    for (const auto& d : {a.path(), b.path()})
      for (const auto& e : fs::directory_iterator(d)) fs::remove_all(e.path(), ec);
    for (const auto& p : c.present) touch(p);
    logger_.clear();
    // Folder a is searched before folder b. When nothing is found, "binaries" and the suffixed
    // name are appended to the fallback folder.
    EXPECT_EQ(resolve_binary_in({a.path(), b.path()}, "xray", fallback), c.found);
    auto records = logger_.records();
    ASSERT_EQ(records.size(), 1u);
    if (c.present.empty()) {
      EXPECT_EQ(records[0].level, log::Level::Warn);
      EXPECT_EQ(records[0].message,
                fmt::format("binary 'xray' not found in any search dir, using compile-time fallback: {}", c.found.string()));
    } else {
      EXPECT_EQ(records[0].level, log::Level::Debug);
      EXPECT_EQ(records[0].message, fmt::format("resolved binary 'xray' at: {}", c.found.string()));
    }
  }
}

// With a resource folder the search order is its binaries subfolder, the folder itself, then the
// running executable's folder (read from /proc/self/exe). Without one, only the executable's
// folder is searched. hev-socks5-tunnel is not there, so the compiled-in fallback path with the
// suffixed name is returned.
TEST_F(Catalogue, SearchFoldersDependOnTheResourceFolder) {
  auto exe_dir = fs::read_symlink("/proc/self/exe").parent_path();
  EXPECT_EQ(binary_search_dirs(app_), (std::vector<fs::path>{resources_ / "binaries", resources_.path(), exe_dir}));
  app_.set_resource_dir(std::nullopt);
  EXPECT_EQ(binary_search_dirs(app_), std::vector<fs::path>{exe_dir});
  EXPECT_EQ(resolve_binary(app_, "hev-socks5-tunnel"),
            fs::path(settings::kBinaryFallbackDir) / "binaries" / "hev-socks5-tunnel-x86_64-unknown-linux-gnu");
}

}  // namespace
}  // namespace korvanta::commands
