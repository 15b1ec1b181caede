/*
 * Drives fetch_subscription end to end against a loopback HTTPS server that serves a generated
 * test certificate chain, scripting its replies and then inspecting the requests, connections and
 * log records the fetch produced. Fetch runs the coroutine on a two-thread runtime and blocks
 * until it returns. FetchTest builds options that resolve both test hosts to the server's port,
 * trust the test root and fill three SPKI pin slots. The cases cover the POST-then-GET fallback,
 * retries and their delays, the body size cap, pinning against the verified chain, URL splitting
 * and error texts, and check that the token reaches no log record or error text.
 */
#include "fetcher/fetch_subscription.h"
#include "fetcher/split_subscription_url.h"
#include "platform/task.h"
#include "support/loopback_https_server.h"
#include "support/recording_logger.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <future>

namespace korvanta {
namespace {

using testing::LoopbackHttpsServer;
using Reply = LoopbackHttpsServer::Reply;
using namespace std::chrono_literals;

// kPanel is the host the pins apply to. kOther resolves to the same server but is a different
// host, so it is fetched without pins.
constexpr const char* kPanel = "panel.korvanta.test";
constexpr const char* kOther = "mirror.korvanta.test";
// A distinctive token, so that expect_no_token can search for it in every record and error text.
constexpr const char* kToken = "Tk-9f3e2aa1";
// These two pins are expected to match no certificate that any server here presents; they fill the
// pin slots around the real pin, or take all three slots when a pin failure is wanted.
constexpr const char* kUnusedPin = "Z2FyYmFnZSBwaW4gdGhhdCBtYXRjaGVzIG5vdGhpbmc=";
constexpr const char* kUnusedPin2 = "c2Vjb25kIHBpbiB0aGF0IG1hdGNoZXMgbm90aGluZyE=";

// A version 3 document with one server, checked after parsing as device_limit 2 and host
// "s.example".
const std::string kDocument =
    R"({"version":3,"protocols":[{"type":"vless_ws","priority":1,"servers":[{"host":"s.example","port":443}]}],)"
    R"("routing":{"ru_exit":[],"warp":[],"block":[]},"settings":{"device_limit":2,"expire_at":"2030-01-01"}})";
// Well-formed, but refused with "unsupported version: 2".
const std::string kVersion2 =
    R"({"version":2,"protocols":[],"routing":{"ru_exit":[],"warp":[],"block":[]},"settings":{"device_limit":0,"expire_at":""}})";

// The leaf covers both DNS names and the loopback IP, which OtherHostsSkipThePins relies on when
// it fetches by address. The WebPkiRefusalComesBeforeThePins cases show that a true third field
// makes the leaf expired.
testing::LeafOptions panel_names() { return {{kPanel, kOther}, {"127.0.0.1"}, false}; }

using Outcome = Result<SubscriptionConfig, FetchError>;

// Two runtime threads. A 1ms retry unit keeps retried cases quick, although the retry warnings
// still name delays of 2s and 4s.
struct Fetch {
  rt::Runtime runtime{2};
  Timings timings{.fetch_timeout = 2s, .fetch_retry_unit = 1ms};
  // The system's, as the product reads it.
  std::shared_ptr<http::RootSet> roots = std::make_shared<http::RootSet>();

  // The lambda takes everything as parameters rather than captures, so the coroutine frame owns
  // its inputs. A temporary lambda's captures would dangle once it is invoked.
  Outcome run(std::string link, FetchOptions options) {
    auto out = runtime.block_on(
        [](std::string l, FetchOptions o, Timings t, std::shared_ptr<http::RootSet> r) -> rt::Task<std::optional<Outcome>> {
          co_return co_await fetch_subscription(std::move(l), std::move(o), t, std::move(r));
        }(std::move(link), std::move(options), timings, roots));
    // block_on's optional is dereferenced without a check, so it is expected to hold the
    // coroutine's result.
    return std::move(*out);
  }
};

// Members initialise in declaration order: the recording logger is installed first, then the chain
// is built, and only then is the server started with that chain and its leaf key.
class FetchTest : public ::testing::Test {
 protected:
  testing::RecordingLogger& logs = testing::RecordingLogger::install();
  testing::TestChain chain = testing::make_chain("Panel", panel_names());
  LoopbackHttpsServer server{chain.served_chain_pem(), chain.leaf.key_pem()};
  Fetch fetch;

  void SetUp() override { logs.clear(); }

  FetchOptions options(std::array<std::string, 3> pins) {
    FetchOptions o;
    o.tls.panel_host = kPanel;
    o.tls.pins = std::move(pins);
    o.tls.root_pem = chain.root.cert_pem();
    o.resolve = {fmt::format("{}:{}:127.0.0.1", kPanel, server.port()),
                 fmt::format("{}:{}:127.0.0.1", kOther, server.port())};
    return o;
  }
  // The real pin sits in the middle slot, which shows that a match need not be first.
  FetchOptions pinned_on_leaf() { return options({kUnusedPin, chain.leaf.spki_pin(), kUnusedPin2}); }
  std::string link(const char* host = kPanel, const std::string& path = "/sub/") {
    return fmt::format("https://{}:{}{}{}", host, server.port(), path, kToken);
  }
  // The URL that error texts name: the link with its last segment replaced by "config", so it
  // never contains the token.
  std::string endpoint(const char* host = kPanel) { return fmt::format("https://{}:{}/sub/config", host, server.port()); }

  // The token may stand in no log record and in no error text.
  void expect_no_token(const Outcome& r) {
    // Error text is checked only on failure, since a success has none.
    for (const auto& rec : logs.records()) EXPECT_EQ(rec.message.find(kToken), std::string::npos) << rec.message;
    if (!r) {
      auto text = display_fetch_error(r.error());
      EXPECT_EQ(text.find(kToken), std::string::npos) << text;
    }
  }
  std::vector<std::string> messages(log::Level level) {
    std::vector<std::string> out;
    for (const auto& rec : logs.records())
      if (rec.level == level) out.push_back(rec.message);
    return out;
  }
};

// Collapses a result to one string, so that each case compares a single expected value.
std::string text_of(const Outcome& r) { return r ? "ok" : display_fetch_error(r.error()); }

// The token travels only in the JSON body of a POST to the derived /config endpoint. A clean fetch
// logs nothing at all.
TEST_F(FetchTest, PostCarriesTheTokenToTheEndpoint) {
  server.script({{200, kDocument}});
  auto r = fetch.run(link(), pinned_on_leaf());
  ASSERT_TRUE(r) << text_of(r);
  EXPECT_EQ(r->settings.device_limit, 2u);
  EXPECT_EQ(r->protocols.at(0).servers.at(0).host, "s.example");
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/sub/config");
  EXPECT_EQ(seen[0].body, std::string(R"({"token":")") + kToken + "\"}");
  EXPECT_EQ(seen[0].headers["content-type"], "application/json");
  EXPECT_EQ(seen[0].headers["user-agent"], kBrowserUserAgent);
  // Pins the user agent's length so that any change to kBrowserUserAgent shows up here.
  EXPECT_EQ(kBrowserUserAgent.size(), 111u);
  EXPECT_TRUE(logs.records().empty());
}

// Together the cases give these rules: 5xx on POST is retried up to three attempts in total; 403
// means the subscription expired; other 4xx and 3xx answers end the fetch at once; 405 on POST
// triggers one GET of the original link, whose answer is final even when it is a 5xx; and a body
// that is not valid JSON or UTF-8 is a decode error.
TEST_F(FetchTest, ScriptedAnswers) {
  struct Case {
    const char* why;
    std::vector<Reply> replies;
    std::string result;  // "ok" or the error text
    std::vector<std::string> methods;
  };
  const std::vector<Case> cases = {
      {"three server errors", {{502}, {502}, {502}}, "server returned HTTP 502", {"POST", "POST", "POST"}},
      {"a server error, then the document", {{503}, {200, kDocument}}, "ok", {"POST", "POST"}},
      {"expired", {{403}}, "subscription expired or inactive", {"POST"}},
      {"not found", {{404}}, "server returned HTTP 404", {"POST"}},
      {"redirect not followed", {{302}}, "server returned HTTP 302", {"POST"}},
      {"405 then a GET answered 405", {{405}, {405}}, "server returned HTTP 405", {"POST", "GET"}},
      {"405 then the document", {{405}, {200, kDocument}}, "ok", {"POST", "GET"}},
      {"405 then a GET server error is not retried", {{405}, {503}}, "server returned HTTP 503", {"POST", "GET"}},
      {"405 then a GET answered 403", {{405}, {403}}, "subscription expired or inactive", {"POST", "GET"}},
      {"an HTML page", {{200, "<html><body>Oops</body></html>", "text/html"}},
       "invalid config format: error decoding response body", {"POST"}},
      {"version 2", {{200, kVersion2}}, "invalid config format: unsupported version: 2", {"POST"}},
      {"invalid UTF-8", {{200, "{\"version\":\"\xC0\"}"}}, "invalid config format: error decoding response body",
       {"POST"}},
  };
  for (const auto& c : cases) {
    // Cleared for each case because the Info check below must see only this case's records.
    logs.clear();
    server.script(c.replies);
    auto r = fetch.run(link(), pinned_on_leaf());
    EXPECT_EQ(text_of(r), c.result) << c.why;
    std::vector<std::string> methods;
    for (const auto& s : server.requests()) methods.push_back(s.method);
    EXPECT_EQ(methods, c.methods) << c.why;
    // The fallback GET goes to the original /sub/<token> path and sends the browser user agent but
    // no content type.
    for (const auto& s : server.requests())
      if (s.method == "GET") {
        EXPECT_EQ(s.target, std::string("/sub/") + kToken) << c.why;
        EXPECT_EQ(s.headers.at("user-agent"), kBrowserUserAgent);
        EXPECT_EQ(s.headers.count("content-type"), 0u);
      }
    // A case counts as a fallback when its second request is a GET. Only such a case expects the
    // single Info record.
    bool fell_back = c.methods.size() > 1 && c.methods[1] == "GET";
    EXPECT_EQ(messages(log::Level::Info),
              fell_back ? std::vector<std::string>{"POST /config returned 405, falling back to GET"}
                        : std::vector<std::string>{})
        << c.why;
    expect_no_token(r);
  }
}

// The reply sends only the first 40 bytes of kDocument and is cut short. That surfaces as a body
// read error under "invalid config format", and exactly one request shows it is not retried.
TEST_F(FetchTest, BodyCutShortIsADecodeFailureWithoutRetry) {
  server.script({{200, kDocument.substr(0, 40), "application/json", false, true}});
  auto r = fetch.run(link(), pinned_on_leaf());
  ASSERT_FALSE(r);
  auto text = display_fetch_error(r.error());
  EXPECT_EQ(text.rfind("invalid config format: error reading a body from connection", 0), 0u) << text;
  EXPECT_EQ(server.requests().size(), 1u);
  expect_no_token(r);
}

// kDocument with a member no field names, padded to `size` bytes.
std::string document_of_size(std::size_t size) {
  // The head `{"pad":"` is 8 bytes. The tail closes the pad string and appends kDocument without
  // its opening brace, so for size 1000 the pad is 1000 - 8 - tail.size() bytes of 'x' and the
  // whole text is exactly 1000 bytes. A size below head plus tail would underflow.
  const std::string head = R"({"pad":")", tail = "\"," + kDocument.substr(1);
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

// A document of exactly kMaxDocumentBytes parses. One byte more, or a body that never ends, fails
// with the cap's message while the data is still arriving, and in each case the single request
// shows no retry.
TEST_F(FetchTest, BodiesBeyondTheCapFailWhileTheyArrive) {
  const std::string too_large = fmt::format("invalid config format: error reading a body from connection: "
                                            "the body is larger than {} bytes", kMaxDocumentBytes);
  struct Case {
    const char* why;
    Reply reply;
    std::string result;
  };
  const Case cases[] = {
      {"a document of the cap's size", {200, document_of_size(kMaxDocumentBytes)}, "ok"},
      {"one byte more", {200, document_of_size(kMaxDocumentBytes + 1)}, too_large},
      {"an endless answer", {.body = std::string(1 << 16, ' '), .endless = true}, too_large},
  };
  // The cap ends these transfers, not the time-out.
  fetch.timings.fetch_timeout = 120s;
  for (const auto& c : cases) {
    server.script({c.reply});
    auto r = fetch.run(link(), pinned_on_leaf());
    EXPECT_EQ(text_of(r), c.result) << c.why;
    EXPECT_EQ(server.requests().size(), 1u) << c.why << ": no retry";
  }
}

// Every proxy variable points at loopback port 9 and the no_proxy variables are cleared, so
// nothing exempts the panel host. A success therefore means the fetch connected directly and
// ignored the proxies.
TEST_F(FetchTest, ProxyEnvironmentIsIgnored) {
  const char* dead = "http://127.0.0.1:9";
  testing::ScopedEnv a("https_proxy", dead), b("HTTPS_PROXY", dead), c("all_proxy", dead), d("ALL_PROXY", dead),
      e("no_proxy", nullptr), f("NO_PROXY", nullptr);
  server.script({{200, kDocument}});
  auto r = fetch.run(link(), pinned_on_leaf());
  EXPECT_TRUE(r) << text_of(r);
}

// The link's host differs from kPanel only in case, yet it resolves through the lowercase resolve
// entries and is pinned: a good pin passes via 405 and then GET. With bad pins the error names the
// lowercase endpoint, and a single new connection shows that neither a retry nor the GET followed
// the pin failure.
TEST_F(FetchTest, HostInCapitalsIsThePanelHost) {
  std::string shouting = fmt::format("https://PANEL.Korvanta.TEST:{}/sub/{}", server.port(), kToken);
  server.script({{405}, {200, kDocument}});
  EXPECT_TRUE(fetch.run(shouting, pinned_on_leaf()));
  EXPECT_EQ(server.requests().size(), 2u);
  auto before = server.connections();
  server.script({{405}, {200, kDocument}});
  auto r = fetch.run(shouting, options({kUnusedPin, kUnusedPin2, kUnusedPin}));
  EXPECT_EQ(text_of(r), "certificate pin validation failed for " + endpoint());
  EXPECT_EQ(server.connections() - before, 1u);
}

// Two 5xx replies give two warnings before the third reply succeeds, and the delay doubles from 2s
// to 4s. Every record carries the fetcher target.
TEST_F(FetchTest, RetriesWarnWithTheirDelays) {
  server.script({{500}, {502}, {200, kDocument}});
  auto r = fetch.run(link(), pinned_on_leaf());
  ASSERT_TRUE(r) << text_of(r);
  EXPECT_EQ(messages(log::Level::Warn), (std::vector<std::string>{"retrying subscription fetch: attempt=1, delay=2s",
                                                                  "retrying subscription fetch: attempt=2, delay=4s"}));
  for (const auto& rec : logs.records()) EXPECT_EQ(rec.target, log::target::kFetcher);
}

// Each of three hanging POSTs runs into the 1s time-out; the text names the endpoint and three
// requests arrive. In the second run the GET after a 405 hangs and is not retried (two requests in
// total). The RequestFailed text still names the /config endpoint, not the GET's own URL.
TEST_F(FetchTest, SlowAnswersTimeOutAndNameTheEndpoint) {
  auto o = pinned_on_leaf();
  // The 405 below has to arrive within it, also from an instrumented server on a busy machine.
  fetch.timings.fetch_timeout = 1s;
  server.script({{.hang = true}, {.hang = true}, {.hang = true}});
  auto r = fetch.run(link(), o);
  ASSERT_FALSE(r);
  auto text = display_fetch_error(r.error());
  EXPECT_EQ(text.rfind("HTTP request failed: error sending request for url (" + endpoint() + ")", 0), 0u) << text;
  EXPECT_EQ(server.requests().size(), 3u);
  expect_no_token(r);

  logs.clear();
  server.script({{405}, {.hang = true}});
  auto g = fetch.run(link(), o);
  ASSERT_FALSE(g);
  EXPECT_TRUE(std::holds_alternative<fetch_error::RequestFailed>(g.error()));
  EXPECT_NE(display_fetch_error(g.error()).find(endpoint()), std::string::npos) << display_fetch_error(g.error());
  EXPECT_EQ(server.requests().size(), 2u);
  expect_no_token(g);
}

// A pin may match the leaf, the intermediate or the root, in any slot, and a match logs nothing.
TEST_F(FetchTest, PinsOnAnyCertificateOfTheVerifiedChain) {
  const std::array<std::string, 3> pin_sets[] = {
      {chain.leaf.spki_pin(), kUnusedPin, kUnusedPin2},
      {kUnusedPin, kUnusedPin2, chain.intermediate.spki_pin()},
      {kUnusedPin, chain.root.spki_pin(), kUnusedPin2},
  };
  for (const auto& pins : pin_sets) {
    logs.clear();
    server.script({{200, kDocument}});
    auto r = fetch.run(link(), options(pins));
    EXPECT_TRUE(r) << text_of(r);
    EXPECT_TRUE(logs.records().empty());
  }
}

// A server holding a certificate for the panel host from another trusted CA, which sends the
// genuine panel's certificates (public) after its own: they are on no chain OpenSSL verified.
TEST_F(FetchTest, PinnedCertificatesSentBesideAnotherChainCountForNothing) {
  // Trusting other_root as well lets WebPKI accept the impostor's own chain. The genuine leaf and
  // intermediate then arrive only as extra certificates, and the logged observed pins, impostor
  // leaf and other root, show that only the verified chain is compared.
  auto other_root = testing::make_root("Other Trusted CA");
  auto impostor = testing::make_leaf(other_root, panel_names());
  LoopbackHttpsServer rogue(impostor.cert_pem() + chain.served_chain_pem(), impostor.key_pem());
  const std::array<std::string, 3> pin_sets[] = {
      {chain.leaf.spki_pin(), kUnusedPin, kUnusedPin2},
      {kUnusedPin, chain.intermediate.spki_pin(), kUnusedPin2},
  };
  for (const auto& pins : pin_sets) {
    logs.clear();
    auto o = options(pins);
    o.tls.root_pem = chain.root.cert_pem() + other_root.cert_pem();
    o.resolve = {fmt::format("{}:{}:127.0.0.1", kPanel, rogue.port())};
    rogue.script({{200, kDocument}});
    auto r = fetch.run(fmt::format("https://{}:{}/sub/{}", kPanel, rogue.port(), kToken), o);
    EXPECT_EQ(text_of(r), fmt::format("certificate pin validation failed for https://{}:{}/sub/config", kPanel, rogue.port()));
    EXPECT_TRUE(rogue.requests().empty()) << "the token reached the impostor";
    auto errors = messages(log::Level::Error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find(fmt::format("observed=[\"{}\", \"{}\"]", impostor.spki_pin(), other_root.spki_pin())),
              std::string::npos)
        << errors[0];
  }
}

// A pin mismatch ends the fetch after the handshake and before any request, on a single
// connection. The one error record, under the pinning target, lists the observed leaf,
// intermediate and root in that order, followed by the expected pins in their configured order.
TEST_F(FetchTest, NoPinMatchedEndsAfterTheHandshake) {
  server.script({{200, kDocument}});
  auto before = server.connections();
  auto r = fetch.run(link(), options({kUnusedPin, kUnusedPin2, kUnusedPin}));
  ASSERT_FALSE(r);
  EXPECT_EQ(display_fetch_error(r.error()), "certificate pin validation failed for " + endpoint());
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(server.connections() - before, 1u) << "no retry";
  auto errors = messages(log::Level::Error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], fmt::format("certificate pin mismatch for {}: observed=[\"{}\", \"{}\", \"{}\"], "
                                   "expected=[\"{}\", \"{}\", \"{}\"]",
                                   kPanel, chain.leaf.spki_pin(), chain.intermediate.spki_pin(), chain.root.spki_pin(),
                                   kUnusedPin, kUnusedPin2, kUnusedPin));
  EXPECT_EQ(logs.records()[0].target, log::target::kPinning);
  expect_no_token(r);
}

// Here the served leaf's own pin is configured, so the pins alone would pass. WebPKI refuses
// first: the result is RequestFailed, no pin error is logged, and three connections show that
// these refusals are retried like other request failures.
TEST_F(FetchTest, WebPkiRefusalComesBeforeThePins) {
  struct Case {
    const char* why;
    testing::TestChain served;
  };
  Case cases[] = {
      {"unknown root", testing::make_chain("Rogue", panel_names())},
      {"expired leaf", testing::make_chain("Panel", {{kPanel}, {}, true})},
      {"leaf for another host", testing::make_chain("Panel", {{"elsewhere.test"}, {}, false})},
  };
  for (auto& c : cases) {
    logs.clear();
    LoopbackHttpsServer other(c.served.served_chain_pem(), c.served.leaf.key_pem());
    auto o = options({c.served.leaf.spki_pin(), kUnusedPin, kUnusedPin2});
    o.tls.root_pem = chain.root.cert_pem();
    o.resolve = {fmt::format("{}:{}:127.0.0.1", kPanel, other.port())};
    auto r = fetch.run(fmt::format("https://{}:{}/sub/{}", kPanel, other.port(), kToken), o);
    ASSERT_FALSE(r) << c.why;
    EXPECT_TRUE(std::holds_alternative<fetch_error::RequestFailed>(r.error())) << display_fetch_error(r.error());
    EXPECT_TRUE(messages(log::Level::Error).empty()) << c.why << ": no pin examined";
    EXPECT_EQ(other.connections(), 3u) << c.why;
    EXPECT_TRUE(other.requests().empty());
    expect_no_token(r);
  }
}

// With root_pem reset, the fetch uses the system root set, which lacks the test CA. Verification
// fails for kOther too, even though that host is not pinned.
TEST_F(FetchTest, SystemRootSetDoesNotTrustTheTestCa) {
  for (const char* host : {kPanel, kOther}) {
    auto o = pinned_on_leaf();
    o.tls.root_pem.reset();
    server.script({{200, kDocument}});
    auto r = fetch.run(link(host), o);
    ASSERT_FALSE(r);
    auto text = display_fetch_error(r.error());
    EXPECT_NE(text.find("SSL certificate problem"), std::string::npos) << "the system root set was read: " << text;
    EXPECT_TRUE(server.requests().empty());
  }
}

// Any host other than kPanel, an IP address included, is fetched without pins even when none would
// match, and one warning names the pinned domain. link(kOther, "/") has a single segment, so its
// endpoint path becomes "//config".
TEST_F(FetchTest, OtherHostsSkipThePins) {
  struct Case {
    std::string link;
    std::string target;
  };
  const Case cases[] = {
      {link(kOther, "/"), "//config"},
      {fmt::format("https://127.0.0.1:{}/sub/{}", server.port(), kToken), "/sub/config"},
  };
  for (const auto& c : cases) {
    logs.clear();
    server.script({{200, kDocument}});
    auto r = fetch.run(c.link, options({kUnusedPin, kUnusedPin2, kUnusedPin}));
    ASSERT_TRUE(r) << text_of(r);
    EXPECT_EQ(server.requests().at(0).target, c.target);
    EXPECT_EQ(messages(log::Level::Warn),
              std::vector<std::string>{fmt::format(
                  "subscription URL domain does not match pinned domain '{}', proceeding without pinning", kPanel)});
  }
}

TEST_F(FetchTest, RefusedConnectionsNameTheEndpoint) {
  // Binding a server and then destroying it leaves a port that nothing listens on. kOther is used,
  // so the warnings are the unpinned-domain warning plus two retry warnings, which means three
  // attempts in all.
  auto o = pinned_on_leaf();
  // A port nobody listens on: bind one, note it, close it.
  std::uint16_t dead = 0;
  {
    LoopbackHttpsServer gone(chain.served_chain_pem(), chain.leaf.key_pem());
    dead = gone.port();
  }
  o.resolve = {fmt::format("{}:{}:127.0.0.1", kOther, dead)};
  auto r = fetch.run(fmt::format("https://{}:{}/sub/{}", kOther, dead, kToken), o);
  ASSERT_FALSE(r);
  auto text = display_fetch_error(r.error());
  EXPECT_EQ(text.rfind(fmt::format("HTTP request failed: error sending request for url (https://{}:{}/sub/config)", kOther, dead), 0), 0u) << text;
  EXPECT_EQ(messages(log::Level::Warn).size(), 3u) << "the domain warning and two retries";
  expect_no_token(r);
}

// The scheme must be exactly lowercase "https" at the very start, so a leading space or uppercase
// is refused. "https:/" is refused the same way. An empty or missing last segment leaves no token,
// and a space in the host is InvalidConfig. Zero connections show that each refusal comes before
// any network use.
TEST_F(FetchTest, LinksRefusedBeforeAnyRequest) {
  struct Case {
    std::string link;
    std::string text;
  };
  const Case cases[] = {
      {"HTTPS://panel.korvanta.test/sub/t", "invalid config format: subscription URL must use HTTPS"},
      {"http://panel.korvanta.test/sub/t", "invalid config format: subscription URL must use HTTPS"},
      {" https://panel.korvanta.test/sub/t", "invalid config format: subscription URL must use HTTPS"},
      {"https:/", "invalid config format: subscription URL must use HTTPS"},
      {"https://panel.korvanta.test/sub/", "invalid config format: empty token in URL path"},
      {"https://panel.korvanta.test", "invalid config format: empty token in URL path"},
  };
  for (const auto& c : cases) {
    auto r = fetch.run(c.link, pinned_on_leaf());
    EXPECT_EQ(text_of(r), c.text) << c.link;
  }
  auto bad = fetch.run("https://exa mple.test/t", pinned_on_leaf());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(std::holds_alternative<fetch_error::InvalidConfig>(bad.error()));
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(server.connections(), 0u);
}

// The 60s time-out means that only the abort can end the hanging transfer within the test. The
// server must see the connection closed after the abort, and join then waits for the task to
// finish before the fixture is torn down.
TEST_F(FetchTest, AbandonedFetchReleasesItsConnection) {
  server.script({{.hang = true}});
  auto o = pinned_on_leaf();
  fetch.timings.fetch_timeout = 60s;
  auto handle = rt::spawn(fetch.runtime.executor(),
                          [](std::string l, FetchOptions opt, Timings t, std::shared_ptr<http::RootSet> r) -> rt::Task<void> {
                            (void)co_await fetch_subscription(std::move(l), std::move(opt), t, std::move(r));
                          }(link(), o, fetch.timings, fetch.roots),
                          "fetch");
  ASSERT_TRUE(server.wait_for_requests(1));
  handle.abort();
  EXPECT_TRUE(server.wait_for_closed(1)) << "the transfer stops when its task is abandoned";
  fetch.runtime.block_on(handle.join());
}

// The endpoint is the link with its last path segment replaced by "config", keeping the port,
// query and fragment. The token is that segment exactly as written, with percent escapes left
// undecoded. A one-segment path such as "/abc" yields "//config".
TEST(SplitSubscriptionUrl, EndpointAndToken) {
  struct Case {
    std::string link;
    std::string endpoint;
    std::string token;
  };
  const Case cases[] = {
      {"https://h.example/sub/abc", "https://h.example/sub/config", "abc"},
      {"https://h.example/a/b/abc?x=1", "https://h.example/a/b/config?x=1", "abc"},
      {"https://h.example/abc", "https://h.example//config", "abc"},
      {"https://h.example:8443/s/%41b%2Fc#frag", "https://h.example:8443/s/config#frag", "%41b%2Fc"},
      {"https://h.example//abc", "https://h.example//config", "abc"},
  };
  for (const auto& c : cases) {
    auto r = split_subscription_url(c.link);
    ASSERT_TRUE(r) << c.link << ": " << display_fetch_error(r.error());
    EXPECT_EQ(r->endpoint, c.endpoint) << c.link;
    EXPECT_EQ(r->token, c.token) << c.link;
  }
  const std::pair<std::string, std::string> refused[] = {
      {"https://h.example/", "invalid config format: empty token in URL path"},
      {"https://h.example/a/", "invalid config format: empty token in URL path"},
      {"mailto:someone", "invalid config format: URL has no path segments"},
  };
  for (const auto& [l, text] : refused) {
    auto r = split_subscription_url(l);
    ASSERT_FALSE(r) << l;
    EXPECT_EQ(display_fetch_error(r.error()), text) << l;
  }
}

TEST(FetchErrorText, EveryVariant) {
  using namespace fetch_error;
  // RequestFailed joins the error's text and its cause with ": ". Each of the other variants has a
  // fixed prefix or a fixed text.
  EXPECT_EQ(display_fetch_error(RequestFailed{http::Error(http::Error::Kind::Request, "boom", {"why"})}),
            "HTTP request failed: boom: why");
  EXPECT_EQ(display_fetch_error(HttpStatus{502}), "server returned HTTP 502");
  EXPECT_EQ(display_fetch_error(InvalidConfig{"x"}), "invalid config format: x");
  EXPECT_EQ(display_fetch_error(SubscriptionExpired{}), "subscription expired or inactive");
  EXPECT_EQ(display_fetch_error(PinValidationFailed{"https://e/config"}),
            "certificate pin validation failed for https://e/config");
}

}  // namespace
}  // namespace korvanta
