#include "commands/poller.h"
#include "rotation/rotation_rig.h"
#include "support/loopback_https_server.h"
#include "support/test_pki.h"

#include <fmt/format.h>
#include <gmock/gmock.h>

#include <algorithm>

namespace korvanta {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::LoopbackHttpsServer;
using Reply = LoopbackHttpsServer::Reply;
using ::testing::ElementsAre;

constexpr const char* kPanel = "panel.korvanta.test";
constexpr auto kCommands = log::target::kCommands;

class MemoryStore : public SecretStore {
 public:
  // The link lives only in memory; no link reads as none configured.
  explicit MemoryStore(std::optional<std::string> link) : link_(std::move(link)) {}
  Result<std::optional<std::string>, SecureStoreError> read() override { return link_; }
  Result<Unit, SecureStoreError> write(const std::string& s) override {
    link_ = s;
    return Unit{};
  }
  Result<Unit, SecureStoreError> remove() override {
    link_.reset();
    return Unit{};
  }

 private:
  std::optional<std::string> link_;
};

// A document with a NaiveProxy server and an Xray one (whose program is absent, so a rotation
// to it fails), or with `protocols` as given.
std::string document(const std::string& emergency, const std::string& protocols = "") {
  std::string groups = protocols.empty()
                           ? R"([{"type":"naive","priority":1,"servers":[{"host":"203.0.113.20","port":443,)"
                             R"("username":"u","password":"p"}]},)"
                             R"({"type":"vless_ws","priority":2,"servers":[{"host":"203.0.113.21","port":443,)"
                             R"("uuid":"0b7e4c3a-1f2d-4e5f-8a9b-0c1d2e3f4a5b","path":"/ws"}]}])"
                           : protocols;
  std::string doc = R"({"version":3,"protocols":)" + groups +
                    R"(,"routing":{"ru_exit":[],"warp":[],"block":[]},"settings":{"device_limit":2,"expire_at":"2030-01-01"})";
  // An empty argument leaves the emergency object out entirely. The poller stores that as no
  // cached switches, unlike an object with both switches off.
  if (!emergency.empty()) doc += R"(,"emergency":)" + emergency;
  return doc + "}";
}

const std::string kCdn = R"({"cdn_mode":true})";
const std::string kBoth = R"({"cdn_mode":true,"whitelist_mode":true})";
const std::string kNone = R"({"cdn_mode":false,"whitelist_mode":false})";

class Poller : public testing::RotationRig {
 protected:
  Poller() {
    services->fetch.tls.panel_host = kPanel;
    services->fetch.tls.pins = {chain.leaf.spki_pin(), chain.leaf.spki_pin(), chain.leaf.spki_pin()};
    services->fetch.tls.root_pem = chain.root.cert_pem();
    // Sends the panel host to the loopback server's port, so requests reach it while keeping the
    // panel host name.
    services->fetch.resolve = {fmt::format("{}:{}:127.0.0.1", kPanel, server.port())};
    services->links.store = std::make_shared<MemoryStore>(fmt::format("https://{}:{}/sub/Tk-1", kPanel, server.port()));
    services->links.data_dir = dir / "data";
    services->timings.poller_interval = 20ms;
    fs::create_directories(dir / "res" / "binaries");
    // The document's NaiveProxy starts from res/binaries/naive, here the fake. No Xray program is
    // linked, so rotations to it fail.
    fs::create_symlink(KORVANTA_FAKE_NAIVE, dir / "res" / "binaries" / "naive");
    app->set_resource_dir(dir / "res");
  }

  // Connected over "Initial" with a cached document whose switches are `cached`.
  void connect(std::optional<std::pair<bool, bool>> cached) {
    auto initial = transport("Initial", "203.0.113.10");
    connect_through(initial, {initial, transport("Other", "203.0.113.11")});
    // The poller compares each fetched document's switches against last_emergency.
    state()->last_emergency = cached;
  }
  rt::TaskHandle start() { return rt::spawn(runtime.executor(), commands::subscription_poller(ctx), "poller"); }
  // Marks the connection down and waits for the poller to end by itself.
  void end(const rt::TaskHandle& poller) {
    // The poller sees this status on its next tick and exits.
    state()->status = Disconnected{};
    runtime.block_on(poller.join());
    EXPECT_TRUE(logs.contains("subscription poller: not connected, exiting"));
  }
  std::vector<std::string> emergency_events() const {
    std::vector<std::string> out;
    for (const auto& e : events())
      if (e.starts_with("emergency-")) out.push_back(e);
    return out;
  }
  std::size_t count(std::string_view prefix) const {
    auto all = logs.records();
    // Counts by prefix, so messages with varying tails still count.
    return std::count_if(all.begin(), all.end(), [&](const auto& r) { return r.message.starts_with(prefix); });
  }

  testing::TestChain chain = testing::make_chain("Panel", {{kPanel}, {"127.0.0.1"}, false});
  LoopbackHttpsServer server{chain.served_chain_pem(), chain.leaf.key_pem()};
};

TEST_F(Poller, SwitchesRaisedKeptAndCleared) {
  connect(std::pair{false, false});
  // Starting from both switches off: CDN raised, whitelist raised, no change, both cleared, both
  // raised in one rotation, both cleared, then a 404 that changes nothing. That gives eight
  // events, three rotations and six updates.
  server.script({
      {200, document(kCdn)},   // CDN raised: one rotation
      {200, document(kBoth)},  // whitelist raised, CDN kept: one rotation
      {200, document(kBoth)},  // both kept
      {200, document("")},     // no emergency object: both cleared, no rotation
      {200, document(kBoth)},  // both raised at once: one rotation
      {200, document(kNone)},  // both cleared
      {404},                   // a failed fetch keeps what the last one brought
  });
  auto poller = start();
  // The eighth request means the seventh answer has been dealt with.
  ASSERT_TRUE(server.wait_for_requests(8));
  end(poller);

  EXPECT_THAT(emergency_events(),
              ElementsAre("emergency-cdn-mode true", "emergency-whitelist-mode true", "emergency-cdn-mode false",
                          "emergency-whitelist-mode false", "emergency-cdn-mode true",
                          "emergency-whitelist-mode true", "emergency-cdn-mode false",
                          "emergency-whitelist-mode false"));
  EXPECT_EQ(count("subscription poller: emergency detected, triggering transport switch"), 3u);
  EXPECT_EQ(count("Emergency transport switch: "), 3u);
  EXPECT_EQ(count("subscription poller: config updated successfully"), 6u);
  EXPECT_EQ(count("subscription poller: fetch failed: server returned HTTP 404, will retry at next interval"), 1u);
  // The first rotation moved to the document's NaiveProxy; the others tried its Xray, whose
  // program is absent, and kept the connection.
  EXPECT_TRUE(logs.contains("Emergency transport switch: connection rotated successfully"));
  auto st = state();
  ASSERT_TRUE(st->active);
  EXPECT_EQ(st->active->name, "NaiveProxy");
  EXPECT_EQ(st->active->server, "203.0.113.20");
  EXPECT_TRUE(testing::port_answers(st->active->http_port));
  // The counter counts all three rotations, including the two that failed.
  EXPECT_EQ(st->rotation_counter, 3u);
  ASSERT_EQ(st->transports.size(), 2u);
  EXPECT_EQ(st->transports[0]->name(), "NaiveProxy");
  ASSERT_TRUE(st->config);
  ASSERT_TRUE(st->config->emergency);
  EXPECT_EQ(*st->config->emergency, (EmergencyConfig{false, false}));
  EXPECT_EQ(st->last_emergency, (std::pair{false, false}));
  // The first request goes to /sub/config, not to the stored link's own path.
  EXPECT_EQ(server.requests().front().target, "/sub/config");
}

TEST_F(Poller, AbsentSwitchesCountAsOff) {
  struct Case {
    const char* why;
    std::optional<std::pair<bool, bool>> cached;
    std::string emergency;
    std::vector<std::string> events;
    std::optional<std::pair<bool, bool>> stored;
  } cases[] = {
      {"none cached, whitelist raised", std::nullopt, R"({"whitelist_mode":true})", {"emergency-whitelist-mode true"},
       std::pair{false, true}},
      {"CDN on, then no emergency object", std::pair{true, false}, "", {"emergency-cdn-mode false"}, std::nullopt},
      {"none cached, none fetched", std::nullopt, "", {}, std::nullopt},
      {"CDN stays on", std::pair{true, false}, kCdn, {}, std::pair{true, false}},
  };
  // Each case resets the app handle, state and logs. Requests are counted from where the shared
  // server already stands.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    start_afresh();
    connect(c.cached);
    server.script({{200, document(c.emergency)}, {404}});
    auto before = server.requests().size();
    auto poller = start();
    ASSERT_TRUE(server.wait_for_requests(before + 2));
    end(poller);
    EXPECT_EQ(emergency_events(), c.events);
    EXPECT_EQ(state()->last_emergency, c.stored);
    // Detection is logged only when a switch is raised, which is the one case whose single event
    // ends in true.
    EXPECT_EQ(count("subscription poller: emergency detected"), c.events.size() == 1 && c.events[0].ends_with("true") ? 1u : 0u);
  }
}

TEST_F(Poller, EmptyListWhileConnected) {
  connect(std::pair{false, false});
  const std::string unknown = R"([{"type":"wireguard","priority":1,"servers":[{"host":"203.0.113.30","port":51820}]}])";
  // An empty list and a list holding only an unknown type both leave no transports, and both
  // replies raise a switch.
  server.script({{200, document(kCdn, "[]")}, {200, document(kBoth, unknown)}, {404}});
  // Read before the poller starts, to check that the same port still answers afterwards.
  const auto port = state()->active->http_port;
  auto poller = start();
  ASSERT_TRUE(server.wait_for_requests(3));
  end(poller);

  // The list is replaced by nothing; the running transport stays, and each raise says why it
  // cannot move.
  EXPECT_EQ(count("Emergency transport switch: rotation failed: failed to start transport: no alternative transports"),
            2u);
  EXPECT_TRUE(logs.contains("truly unknown protocol type 'wireguard', skipping server 203.0.113.30:51820"));
  auto st = state();
  EXPECT_TRUE(st->transports.empty());
  ASSERT_TRUE(st->active);
  EXPECT_EQ(st->active->name, "Initial");
  EXPECT_TRUE(testing::port_answers(port));
  EXPECT_THAT(emergency_events(), ElementsAre("emergency-cdn-mode true", "emergency-whitelist-mode true"));
}

TEST_F(Poller, NoLinkWaitsForTheNextTick) {
  services->links.store = std::make_shared<MemoryStore>(std::nullopt);
  connect(std::nullopt);
  auto poller = start();
  // Two warnings: the poller went on after the first.
  auto warned = [&] { return count("subscription poller: no subscription URL configured") >= 2; };
  // Waits up to 4000 times 5ms, the same 20 second bound the other helpers use.
  for (int i = 0; i < 4000 && !warned(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(warned());
  end(poller);
  // With no link, nothing is ever sent to the server.
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(logs.contains("subscription poller: fetching updated config"));
}

}  // namespace
}  // namespace korvanta
