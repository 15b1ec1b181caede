/*
 * Tests the route exclusion that keeps traffic to one address off the tunnel: a host route through
 * the default gateway, listed in a marker file under the data folder so that a route left behind
 * can be cleaned up at a later start. Tests run either the real ip inside a private network
 * namespace (behind KORVANTA_REQUIRE_NETNS) or a script body given to use_standin_ip. They check
 * three records together: the ip command lines in ip.log, the logger's messages, and the marker's
 * exact bytes.
 */
#include "platform/ip_address.h"
#include "support/netns/private_netns.h"
#include "support/recording_logger.h"
#include "support/script_file.h"
#include "support/temp_dir.h"
#include "tun/route_exclusion.h"
#include "tun/stale_routes.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace korvanta {
namespace {

using testing::kNetnsGateway4;
using testing::kNetnsGateway6;
using testing::netns_ip;

// Dereferences the parse result without a check; only for literals known to parse.
IpAddress addr(std::string_view text) { return *parse_ip_address(text); }

// Reads the whole file as bytes. A file that cannot be opened gives nullopt, which the cases use
// to mean "no file".
std::optional<std::string> slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Creates the parent folders and truncates, so a case always starts from exactly these bytes.
void put(const std::filesystem::path& p, std::string_view content) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

// Tools whose `ip` records each command line (and, for an add, the marker as it finds it) and
// then runs the real one, or a stand-in of the test's choosing.
class RouteTest : public ::testing::Test {
 protected:
  // The logger is shared between tests, so it is cleared here. ip becomes a script that appends
  // its arguments to ip.log as one line. For any command with the word add, it also appends the
  // marker's lines joined with commas (empty when there is no marker). It then execs the real ip
  // with the same arguments.
  void SetUp() override {
    log().clear();
    tools.data_dir = dir / "data";
    tools.ip = testing::write_script(
        dir / "recording-ip",
        "printf '%s\\n' \"$*\" >> '" + (dir / "ip.log").string() + "'\n"
        "case \" $* \" in *\" add \"*) printf 'marker: %s\\n' \"$(tr '\\n' ',' < '" +
            marker().string() + "' 2>/dev/null)\" >> '" + (dir / "ip.log").string() + "';; esac\n"
        "exec ip \"$@\"\n");
  }
  static testing::RecordingLogger& log() { return testing::RecordingLogger::install(); }
  // Built from dir, not from tools.data_dir, so it names the same path even when a case moves
  // data_dir.
  std::filesystem::path marker() const { return dir / "data" / ".route-exclusion"; }
  // One entry per ip call, plus a "marker:" entry after each add. The list is empty when ip never
  // ran, because the file then does not exist.
  std::vector<std::string> ip_log() const {
    std::vector<std::string> lines;
    std::ifstream in(dir / "ip.log");
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& r : log().records()) out.push_back(r.message);
    return out;
  }
  // Replaces the recording script, so ip.log holds only what the given body itself writes there.
  void use_standin_ip(std::string_view body) { tools.ip = testing::write_script(dir / "standin-ip", body); }

  testing::TempDir dir;
  SystemTools tools;
};

// The first line whose "default via ADDRESS" parses wins. Lines with no via, or with an address
// that does not parse, are passed over, and so are stray bytes. Odd spacing and a CR line end are
// accepted. Keywords are case-sensitive and must come in order. A scoped address or a three-part
// IPv4 fails, and empty output gives none.
TEST(DefaultGatewayParsing, FirstLineWithGateway) {
  struct Case {
    std::string_view output;
    std::string gateway;  // empty: none
  } cases[] = {
      {"default via 192.168.1.1 dev eth0 proto dhcp metric 100\n", "192.168.1.1"},
      {"default dev wg0 scope link\ndefault via 192.168.1.1 dev eth0\n", "192.168.1.1"},
      {"default via bogus dev eth0\ndefault via 10.0.0.1 dev eth1\n", "10.0.0.1"},
      {"default via fe80::1 dev eth0 metric 1024\n", "fe80::1"},
      {"  default \t via\xC2\xA0" "10.0.0.1\r\n", "10.0.0.1"},
      {"\xFF\xFE junk\ndefault via 10.0.0.3\n", "10.0.0.3"},
      {"default via 10.0.0.1%x dev eth0\ndefault via 1.2.3\n", ""},
      {"DEFAULT via 10.0.0.1\nvia default 10.0.0.1\ndefault via\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto g = parse_default_gateway(c.output);
    EXPECT_EQ(g ? g->to_string() : "", c.gateway) << c.output;
  }
}

// The added default route has no gateway and a lower metric, so it is listed before the
// namespace's own default and must be passed over. It is deleted before the asserts so a failure
// does not leave it behind.
TEST_F(RouteTest, DefaultGatewayFromRealTable) {
  KORVANTA_REQUIRE_NETNS();
  netns_ip("route add default dev veth1 metric 5");
  auto g = default_gateway(tools);
  netns_ip("route delete default dev veth1 metric 5");
  ASSERT_TRUE(g) << display_tun_error(g.error());
  EXPECT_EQ(g->to_string(), kNetnsGateway4);
  // A single "route show default" call is all that default_gateway runs.
  EXPECT_EQ(ip_log(), (std::vector<std::string>{"route show default"}));
}

// Only the printed text decides the result. A default line with no via gives the "could not find"
// error, and a line that parses counts even when ip exits 2.
TEST_F(RouteTest, DefaultGatewayFailures) {
  struct Case {
    std::string ip_body;
    std::string text;
  } cases[] = {
      {"printf 'default dev wg0 scope link\\n'\n", "failed to start TUN: could not find default gateway"},
      // The exit status is not looked at: what was printed counts.
      {"printf 'default via 10.9.0.1 dev x\\n'; exit 2\n", ""},
  };
  for (const auto& c : cases) {
    use_standin_ip(c.ip_body);
    auto g = default_gateway(tools);
    EXPECT_EQ(g ? std::string() : display_tun_error(g.error()), c.text);
  }
  // A path with no program behind it makes the spawn fail, and that error's text is reported with
  // its os error number.
  tools.ip = dir / "no-such-ip";
  auto g = default_gateway(tools);
  ASSERT_FALSE(g);
  EXPECT_EQ(display_tun_error(g.error()),
            "failed to start TUN: ip route failed: No such file or directory (os error 2)");
}

TEST_F(RouteTest, AddRemovesFirstThenRecordsThenAdds) {
  KORVANTA_REQUIRE_NETNS();
  ASSERT_TRUE(add_route_exclusion(addr("203.0.113.7"), addr(kNetnsGateway4), tools));
  EXPECT_EQ(ip_log(), (std::vector<std::string>{"route delete 203.0.113.7/32",
                                                "route add 203.0.113.7/32 via 10.200.0.1", "marker: 203.0.113.7,"}));
  EXPECT_EQ(messages(), (std::vector<std::string>{"Route exclusion removed: 203.0.113.7",
                                                  "Route exclusion added: 203.0.113.7 via 10.200.0.1"}));
  EXPECT_EQ(slurp(marker()), "203.0.113.7\n");
  EXPECT_NE(netns_ip("route show 203.0.113.7/32").find("via 10.200.0.1"), std::string::npos);

  // Adding again replaces the route and keeps one marker line.
  ASSERT_TRUE(add_route_exclusion(addr("203.0.113.7"), addr(kNetnsGateway4), tools));
  // A second add leaves one line for the address, not two.
  EXPECT_EQ(slurp(marker()), "203.0.113.7\n");

  ASSERT_TRUE(remove_route_exclusion(addr("203.0.113.7"), tools));
  EXPECT_EQ(netns_ip("route show 203.0.113.7/32"), "");
  // Removing the last address deletes the marker file instead of leaving it empty.
  EXPECT_FALSE(std::filesystem::exists(marker()));
}

TEST_F(RouteTest, Ipv6Targets) {
  KORVANTA_REQUIRE_NETNS();
  auto target = addr("2001:0db8:0:0::7");
  ASSERT_TRUE(add_route_exclusion(target, addr(kNetnsGateway6), tools));
  // IPv6 commands get -6 and a /128 prefix, and the target is written in its short form.
  EXPECT_EQ(ip_log(), (std::vector<std::string>{"-6 route delete 2001:db8::7/128",
                                                "-6 route add 2001:db8::7/128 via fd10::1", "marker: 2001:db8::7,"}));
  EXPECT_NE(netns_ip("-6 route show 2001:db8::7/128").find("via fd10::1"), std::string::npos);
  ASSERT_TRUE(remove_route_exclusion(target, tools));
  EXPECT_EQ(netns_ip("-6 route show 2001:db8::7/128"), "");

  // An IPv6 target with the IPv4 gateway: ip's own refusal, and the marker line stays.
  auto r = add_route_exclusion(addr("2001:db8::8"), addr(kNetnsGateway4), tools);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, TunError::Kind::StartFailed);
  EXPECT_TRUE(display_tun_error(r.error()).starts_with("failed to start TUN: ip route add failed: "));
  // The error ends in a newline because it carries ip's stderr as printed.
  EXPECT_TRUE(display_tun_error(r.error()).ends_with("\n"));
  // The marker is written before ip refuses, and the failed add does not take the line out again.
  EXPECT_EQ(slurp(marker()), "2001:db8::8\n");
}

// ip is either missing, or fails only on add with a message on stderr. Either way the add fails
// with that text, and the marker line written before the add stays.
TEST_F(RouteTest, AddFailures) {
  struct Case {
    std::string ip_body;  // empty: no ip at all
    std::string text;
  } cases[] = {
      {"", "failed to start TUN: ip route add failed: No such file or directory (os error 2)"},
      {"[ \"$2\" = add ] && { printf 'RTNETLINK answers: Operation not permitted\\n' >&2; exit 2; }\nexit 0\n",
       "failed to start TUN: ip route add failed: RTNETLINK answers: Operation not permitted\n"},
  };
  for (const auto& c : cases) {
    // Each case starts without a marker, so exactly one line is expected afterwards.
    std::filesystem::remove(marker());
    if (c.ip_body.empty())
      tools.ip = dir / "no-such-ip";
    else
      use_standin_ip(c.ip_body);
    auto r = add_route_exclusion(addr("203.0.113.9"), addr("10.0.0.1"), tools);
    ASSERT_FALSE(r);
    EXPECT_EQ(display_tun_error(r.error()), c.text);
    EXPECT_EQ(slurp(marker()), "203.0.113.9\n");
    // Removal never fails, with or without a working ip.
    EXPECT_TRUE(remove_route_exclusion(addr("203.0.113.9"), tools));
    EXPECT_FALSE(std::filesystem::exists(marker()));
  }
}

// A route the marker does not name would outlive a crash, so an unwritable marker stops the add.
TEST_F(RouteTest, UnwritableMarkerStopsTheRoute) {
  // ip only logs here, so ip.log shows that the delete ran and the add never did.
  use_standin_ip("printf '%s\\n' \"$*\" >> '" + (dir / "ip.log").string() + "'\n");
  put(dir / "file", "");
  // The file the marker link will point at; the last check proves it was not written through.
  put(dir / "users-file", "the user's own\n");
  struct Case {
    const char* name;
    std::filesystem::path data_dir;
    bool link_at_marker;
    std::string os_error;
  } cases[] = {
      {"data folder under a file", dir / "file" / "data", false, "Not a directory (os error 20)"},
      {"a link at the marker", dir / "data", true, "Too many levels of symbolic links (os error 40)"},
  };
  for (const auto& c : cases) {
    log().clear();
    std::filesystem::remove(dir / "ip.log");
    // Case one puts the data folder under a regular file, so writing fails with error 20. Case two
    // makes the marker a symbolic link, and the write fails with error 40 instead of following it.
    tools.data_dir = c.data_dir;
    if (c.link_at_marker) {
      std::filesystem::create_directories(marker().parent_path());
      std::filesystem::create_symlink(dir / "users-file", marker());
    }
    auto r = add_route_exclusion(addr("203.0.113.10"), addr("10.0.0.1"), tools);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(display_tun_error(r.error()),
              "failed to start TUN: could not write " + route_marker_path(tools).string() + ": " + c.os_error);
    EXPECT_EQ(ip_log(), (std::vector<std::string>{"route delete 203.0.113.10/32"})) << c.name;
    auto records = log().records();
    ASSERT_FALSE(records.empty()) << c.name;
    // Earlier records may come from the removal before the add, so only the last one must be the
    // error.
    EXPECT_EQ(records.back().level, log::Level::Error) << c.name;
    EXPECT_TRUE(log().contains("Route exclusion for 203.0.113.10 not added")) << c.name;
  }
  EXPECT_EQ(slurp(dir / "users-file"), "the user's own\n");
}

// The removal before an add rewrites a marker it can read, with line ends; one it cannot read
// keeps a cut-off last line, and the new address still gets a line of its own.
TEST_F(RouteTest, AddStartsItsOwnLine) {
  // ip does nothing and succeeds, so only the marker's handling is exercised.
  use_standin_ip("exit 0\n");
  struct Case {
    std::optional<std::string_view> before;  // nullopt: no file
    std::string after;
  } cases[] = {
      {std::nullopt, "203.0.113.7\n"},
      {"10.0.0.1", "10.0.0.1\n203.0.113.7\n"},
      {"\xFF\n10.0.0.1", "\xFF\n10.0.0.1\n203.0.113.7\n"},
      {"\xFF\n", "\xFF\n203.0.113.7\n"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(marker());
    if (c.before) put(marker(), *c.before);
    ASSERT_TRUE(add_route_exclusion(addr("203.0.113.7"), addr("10.0.0.1"), tools));
    // A readable marker with no final newline gets one before the new line. For one it cannot
    // read, the bytes stay as they are and a newline is added only when the last line was cut off.
    EXPECT_EQ(slurp(marker()), c.after) << c.before.value_or("(no file)");
  }
}

TEST_F(RouteTest, RemovalRewritesMarker) {
  // ip fails here, yet removal still succeeds, logs its message and rewrites the marker. Every
  // line equal to the address after trimming spaces, tabs and CR is dropped. CRLF becomes LF,
  // other lines keep their inner spaces and blank lines stay, and a missing final newline is
  // added. When nothing is left, the file is deleted. A marker it cannot read is left unchanged.
  use_standin_ip("exit 2\n");
  struct Case {
    std::string_view before;
    std::optional<std::string> after;  // nullopt: no file
  } cases[] = {
      {"10.0.0.1\n203.0.113.7\n10.0.0.2\n", "10.0.0.1\n10.0.0.2\n"},
      {"10.0.0.1", "10.0.0.1\n"},
      {"203.0.113.7\n  203.0.113.7 \n10.0.0.1\n", "10.0.0.1\n"},
      {"203.0.113.7\n", std::nullopt},
      {" 203.0.113.7\t\r\n", std::nullopt},
      {"10.0.0.1\r\n203.0.113.7\r\n 10.0.0.2 \r\n", "10.0.0.1\n 10.0.0.2 \n"},
      {"", std::nullopt},
      {"garbage\n\n203.0.113.7\n", "garbage\n\n"},
      {"\xFF\n203.0.113.7\n", "\xFF\n203.0.113.7\n"},
  };
  for (const auto& c : cases) {
    log().clear();
    put(marker(), c.before);
    EXPECT_TRUE(remove_route_exclusion(addr("203.0.113.7"), tools));
    EXPECT_EQ(slurp(marker()), c.after) << c.before;
    EXPECT_EQ(messages(), (std::vector<std::string>{"Route exclusion removed: 203.0.113.7"}));
  }
  std::filesystem::remove(marker());
  EXPECT_TRUE(remove_route_exclusion(addr("203.0.113.7"), tools));
  // With no marker at all, removal still succeeds and does not create one.
  EXPECT_FALSE(std::filesystem::exists(marker()));
}

// The marker has CRLF ends, a blank line, a non-address and spaces around the IPv6 entry. Cleanup
// skips the blank and the non-address, deletes each route in file order with the right address
// family, logs a found message and a removed message per address, and then deletes the marker.
TEST_F(RouteTest, StaleExclusionsRemovedInFileOrder) {
  KORVANTA_REQUIRE_NETNS();
  netns_ip("route add 203.0.113.7/32 via 10.200.0.1");
  netns_ip("-6 route add 2001:db8::7/128 via fd10::1");
  put(marker(), "203.0.113.7\r\n\r\nnot-an-address\r\n 2001:db8::7 \r\n");
  cleanup_stale_route_exclusions(tools);
  EXPECT_EQ(ip_log(), (std::vector<std::string>{"route delete 203.0.113.7/32", "-6 route delete 2001:db8::7/128"}));
  EXPECT_EQ(messages(), (std::vector<std::string>{
                            "Stale route exclusion marker found (203.0.113.7) — cleaning up",
                            "Route exclusion removed: 203.0.113.7",
                            "Stale route exclusion marker found (2001:db8::7) — cleaning up",
                            "Route exclusion removed: 2001:db8::7",
                        }));
  EXPECT_EQ(netns_ip("route show 203.0.113.7/32"), "");
  EXPECT_EQ(netns_ip("-6 route show 2001:db8::7/128"), "");
  EXPECT_FALSE(std::filesystem::exists(marker()));
}

TEST_F(RouteTest, StaleMarkerOddCases) {
  // ip only logs, so any route command would show in ip.log.
  use_standin_ip("printf '%s\\n' \"$*\" >> '" + (dir / "ip.log").string() + "'\n");
  struct Case {
    std::optional<std::string_view> content;  // nullopt: no file
    bool stays;
  } cases[] = {
      {std::nullopt, false},
      {"", false},
      {"not-an-address\n1.2.3\n::g\n", false},
      {"203.0.113.7\n\xC3\x28\n", true},  // not UTF-8: left alone, nothing removed
  };
  for (const auto& c : cases) {
    log().clear();
    std::filesystem::remove(marker());
    if (c.content) put(marker(), *c.content);
    cleanup_stale_route_exclusions(tools);
    // No file, an empty file, or a file with no addresses gives no ip call and no message, and
    // leaves no marker. A file that is not UTF-8 is kept whole, and none of its lines is acted on,
    // not even the valid first one.
    EXPECT_EQ(std::filesystem::exists(marker()), c.stays);
    EXPECT_TRUE(messages().empty());
    EXPECT_TRUE(ip_log().empty());
  }
}

}  // namespace
}  // namespace korvanta
