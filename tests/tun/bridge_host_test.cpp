/*
 * Tests how the bridge host's address is chosen and looked up. pick_bridge_address takes the first
 * IPv4 result, else the first IPv6 one, else nothing. resolve_bridge_host turns literals,
 * bracketed IPv6 literals and names into one address or a TunError. Every lookup goes through
 * resolve_isolated, which runs it on a one-thread runtime inside a fresh, empty network namespace,
 * so only answers that need no name server can succeed.
 */
#include "platform/exit_status.h"
#include "platform/ip_address.h"
#include "tun/bridge_host.h"

#include <sched.h>

#include <gtest/gtest.h>

#include <thread>

namespace korvanta {
namespace {

// Dereferences the parse result without a check, so it is only for literals the test knows will
// parse.
IpAddress addr(std::string_view text) { return *parse_ip_address(text); }

rt::Task<std::optional<Result<IpAddress, TunError>>> resolved(std::string host) {
  co_return co_await resolve_bridge_host(std::move(host));
}

// Resolves on a runtime whose threads live in a network namespace with nothing in it, so a
// lookup that reaches for a name server fails at once and sends nothing anywhere.
std::string resolve_isolated(const std::string& host, std::string* skip) {
  std::string out;
  std::thread([&] {
    // unshare changes only the calling thread's namespace, so the runtime is made afterwards
    // inside this thread, and its worker starts in the empty namespace too.
    if (::unshare(CLONE_NEWNET) != 0) {
      *skip = "unshare(CLONE_NEWNET): " + os_error_text(errno);
      return;
    }
    rt::Runtime runtime(1);
    auto r = std::move(*runtime.block_on(resolved(host)));
    out = r ? r->to_string() : display_tun_error(r.error());
  }).join();
  return out;
}

TEST(BridgeHost, FirstIpv4ElseFirstIpv6) {
  struct Case {
    std::vector<std::string_view> results;
    std::string picked;
  } cases[] = {
      {{"2001:db8::1", "203.0.113.7"}, "203.0.113.7"},
      {{"2001:db8::1", "2001:db8::2"}, "2001:db8::1"},
      {{"203.0.113.7", "2001:db8::1", "203.0.113.8"}, "203.0.113.7"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    std::vector<IpAddress> results;
    for (auto r : c.results) results.push_back(addr(r));
    // Case one: an IPv6 address listed first still loses to 203.0.113.7. Case two: with no IPv4
    // result, the first IPv6 one wins. An empty list picks nothing, which is compared as the empty
    // string.
    auto picked = pick_bridge_address(results);
    EXPECT_EQ(picked ? picked->to_string() : "", c.picked);
  }
}

TEST(BridgeHost, Lookups) {
  const std::string failed = "failed to start TUN: DNS resolve failed for ";
  struct Case {
    std::string host;
    std::string result;  // an address, or the start of the error text
  } cases[] = {
      {"203.0.113.7", "203.0.113.7"},
      {"2001:0db8::0001", "2001:db8::1"},
      {"[2001:db8::1]", "2001:db8::1"},
      {"localhost", "127.0.0.1"},
      {"nonexistent.invalid", failed + "nonexistent.invalid: "},
      {"[203.0.113.7]", failed + "[203.0.113.7]: "},
      {"bad host; $(x)", failed + "bad host; $(x): "},
      {std::string("a\0b", 3), failed + std::string("a\0b", 3) + ": "},
  };
  for (const auto& c : cases) {
    std::string skip;
    auto got = resolve_isolated(c.host, &skip);
    // Where namespaces cannot be made, the test is skipped rather than looking names up on the
    // real network.
    if (!skip.empty()) GTEST_SKIP() << skip;
    EXPECT_TRUE(got.starts_with(c.result)) << c.host << " gave " << got;
    if (c.result.starts_with(failed)) {
      // A failure's expected text ends at the host and its colon, so the extra length required
      // here is the resolver's own reason.
      EXPECT_GT(got.size(), c.result.size()) << "the resolver's reason";
    }
  }
}

}  // namespace
}  // namespace korvanta
