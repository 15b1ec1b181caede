/*
 * Tests the connectivity check, which fetches a trace page through a local HTTP proxy port and
 * takes the exit address from it. The pure helpers parse_exit_ip and first_characters are checked
 * directly. The fixture starts one engine for the whole suite and runs verify_connectivity against
 * loopback HTTPS and HTTP trace servers, through the engine's port or through a port the test
 * picks. Each test scripts the HTTPS server's replies, calls check, and then inspects the address,
 * the error text after kPrefix, or the recorded log lines.
 */
#include "transport/connectivity.h"

#include "platform/runtime.h"
#include "platform/utf8_text.h"
#include "support/engine_start.h"
#include "support/loopback.h"
#include "support/loopback_https_server.h"
#include "support/recording_logger.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"
#include "support/v2ray_rig.h"
#include "transport/local_ports.h"
#include "xray/xray_transport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>

namespace korvanta {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using Reply = LoopbackHttpsServer::Reply;

// Every health-check error text begins with this, so error_of strips it and the cases compare only
// the part that differs.
constexpr std::string_view kPrefix = "health check failed: ";

TEST(TraceAnswer, ExitAddressIsTheFirstIpLineWithMoreThanWhiteSpace) {
  struct Case {
    std::string body;
    std::optional<std::string> ip;
  } cases[] = {
      {"fl=1\nip=203.0.113.7\nts=1", "203.0.113.7"},
      {"ip=203.0.113.7", "203.0.113.7"},
      {"h=x\r\nip=198.51.100.1\r\nloc=NL\r\n", "198.51.100.1"},
      // Blank after the sign, then an address between blanks, a no-break space and a CR.
      {"ip=   \t\nip= \u00a0198.51.100.2 \r\nip=192.0.2.9\n", "198.51.100.2"},
      {"ip=\u3000\u2003\n", std::nullopt},
      {" ip=192.0.2.1\nIP=192.0.2.2\nsip=192.0.2.3\n", std::nullopt},
      {"", std::nullopt},
      {std::string("a\0b\nip=192.0.2.4\n", 18), "192.0.2.4"},
      {"ip=" + std::string(10'000, '7') + "\n", std::string(10'000, '7')},
  };
  // No length limit applies to the value, so the 10,000-digit case comes back whole.
  for (const auto& c : cases) EXPECT_EQ(parse_exit_ip(c.body), c.ip) << c.body;
}

// The limit counts code points, so a cut never splits a multibyte sequence. "ж" takes two bytes,
// so 300 characters are the first 600 bytes. "€" takes three bytes, so the last preview is 302
// bytes and drops the trailing "c".
TEST(TraceAnswer, PreviewCountsCharactersNotBytes) {
  std::string cyrillic;
  for (int i = 0; i < 400; ++i) cyrillic += "ж";
  struct Case {
    std::string text;
    std::string preview;
  } cases[] = {
      {std::string(301, 'a'), std::string(300, 'a')},
      {"short", "short"},
      {cyrillic, cyrillic.substr(0, 600)},
      {"€" + std::string(299, 'b') + "c", "€" + std::string(299, 'b')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(first_characters(c.text, 300), c.preview);
    EXPECT_TRUE(is_valid_utf8(first_characters(c.text, 300)));
  }
}

// A listener that accepts connections (the kernel does) and never answers.
class SilentProxy {
 public:
  // The zeroed address carries port 0, so the kernel picks a free loopback port, and getsockname
  // reads it back. Connections complete in the backlog but are never accepted, so a client waits
  // until its own deadline.
  SilentProxy() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  // Closing the socket gives the port back.
  ~SilentProxy() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A port nothing listens on.
std::uint16_t closed_port() {
  // The port is read while the listener exists and is freed when taken goes out of scope, so
  // connections to the returned port are refused.
  SilentProxy taken;
  return taken.port();
}

// The check through a real engine's HTTP port (v2ray standing in for Xray-core) against loopback
// trace servers; one engine for the whole suite, started as the product starts it, on a runtime
// that lives as long as the engine.
class ConnectivityCheck : public ::testing::Test {
 protected:
  // Each early return leaves http_port_ at 0, and SetUp turns that into a skip when v2ray is
  // missing or a failure that carries start_error_.
  static void SetUpTestSuite() {
    if (!V2rayRig::v2ray()) return;
    dir_ = new TempDir;
    rig_ = new V2rayRig(dir_->path());
    const auto config_dir = dir_->path() / "xray-configs";
    if (!rig_->ok()) return;
    // If no port in the HTTP range is free, no engine is started.
    auto port = find_free_port(kHttpPortFirst, kHttpPortLast);
    if (!port) return;
    engine_runtime_ = new rt::Runtime(2);
    auto transport = std::make_shared<const XrayTransport>(rig_->wrapper, rig_->server, config_dir, Timings{});
    auto started = start_engine(*engine_runtime_, transport, *port);
    if (!started) {
      start_error_ = started.error().text();
      return;
    }
    engine_ = new RunningTransport(std::move(started).value());
    // The port is published only once the engine accepts on it, so no test races the engine's
    // listener.
    if (!eventually([&] { return connect_local_port(*port); })) return;
    http_port_ = *port;
  }
  static void TearDownTestSuite() {
    // Waited for, so that later tests of this binary find its ports free.
    if (engine_) engine_runtime_->block_on(engine_->stop());
    // Deleting a null pointer does nothing, so this teardown also works after a setup that stopped
    // early.
    delete engine_;
    delete engine_runtime_;
    delete rig_;
    delete dir_;
  }
  // The skip must come first, because rig_ stays null when v2ray is absent. Clearing logs keeps
  // records from earlier tests from satisfying later contains checks.
  void SetUp() override {
    if (!V2rayRig::v2ray()) GTEST_SKIP() << "v2ray is not installed";
    ASSERT_TRUE(rig_->ok()) << rig_->error;
    ASSERT_NE(http_port_, 0) << "the engine did not start " << start_error_;
    logs.clear();
  }

  TraceEndpoint endpoint(std::uint16_t https_port, std::uint16_t http_port) const {
    return TraceEndpoint{.https_url = fmt::format("https://127.0.0.1:{}/cdn-cgi/trace", https_port),
                         .http_url = fmt::format("http://127.0.0.1:{}/cdn-cgi/trace", http_port),
                         .root_pem = chain.root.cert_pem()};
  }
  // A proxy of 0 means the engine's HTTP port. The check runs on the fixture's runtime, and the
  // helper blocks until it finishes and unwraps the optional result.
  Result<std::string, TransportError> check(TraceEndpoint trace, std::chrono::milliseconds deadline = 10s,
                                            std::uint16_t proxy = 0) {
    auto job = [](std::uint16_t port, TraceEndpoint t, std::chrono::milliseconds d, std::shared_ptr<http::RootSet> r)
        -> rt::Task<std::optional<Result<std::string, TransportError>>> {
      co_return co_await verify_connectivity(port, std::move(t), d, std::move(r));
    };
    return std::move(*runtime.block_on(job(proxy ? proxy : http_port_, std::move(trace), deadline, roots)));
  }
  // On success this records a test failure and returns an empty string. Otherwise it checks the
  // error kind and the prefix, then returns the rest of the text.
  std::string error_of(const Result<std::string, TransportError>& r) {
    EXPECT_FALSE(r.ok());
    if (r.ok()) return {};
    EXPECT_EQ(r.error().kind, TransportError::Kind::HealthCheckFailed);
    auto text = r.error().text();
    EXPECT_TRUE(text.starts_with(kPrefix)) << text;
    return text.substr(kPrefix.size());
  }

  // Used for the checks themselves, apart from engine_runtime_, which runs the engine.
  rt::Runtime runtime{2};
  // The system's root set, for an endpoint without anchors of its own.
  std::shared_ptr<http::RootSet> roots;
  RecordingLogger& logs = RecordingLogger::install();
  TestChain chain = make_chain("trace", LeafOptions{.ip_addresses = {"127.0.0.1"}});
  LoopbackHttpsServer https{chain.served_chain_pem(), chain.leaf.key_pem()};
  OriginServer http{"ip=192.0.2.80\n"};

  // Shared by all tests in the suite. They are allocated in SetUpTestSuite and freed once in
  // TearDownTestSuite.
  static inline TempDir* dir_ = nullptr;
  static inline V2rayRig* rig_ = nullptr;
  static inline rt::Runtime* engine_runtime_ = nullptr;
  static inline RunningTransport* engine_ = nullptr;
  static inline std::string start_error_;
  static inline std::uint16_t http_port_ = 0;
};

// The HTTP URL points at a closed port, so every success here must come from HTTPS. Statuses 500
// and 403 still have their bodies parsed, and no failure warning is logged.
TEST_F(ConnectivityCheck, HttpsAnswerOfAnyStatusDecidesAndHttpIsNotTried) {
  struct Case {
    unsigned status;
    std::string body;
  } cases[] = {{200, "fl=1\nip=203.0.113.7\nts=2\n"}, {500, "ip=203.0.113.7"}, {403, "ip=  \r\nip= 203.0.113.7 \r\n"}};
  for (const auto& c : cases) {
    https.script({Reply{.status = c.status, .body = c.body, .content_type = "text/plain"}});
    auto r = check(endpoint(https.port(), closed_port()));
    ASSERT_TRUE(r.ok()) << c.status << " " << r.error().text();
    EXPECT_EQ(*r, "203.0.113.7");
    ASSERT_EQ(https.requests().size(), 1u);
    EXPECT_EQ(https.requests()[0].target, "/cdn-cgi/trace");
  }
  EXPECT_FALSE(logs.contains("failed:"));
}

TEST_F(ConnectivityCheck, RefusedHttpsFallsBackToHttpWithAWarning) {
  // HTTPS to a refused origin fails and logs a warning that names the https URL. The answer then
  // comes from the HTTP origin.
  auto trace = endpoint(closed_port(), http.port());
  auto r = check(trace);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(*r, "192.0.2.80");
  EXPECT_TRUE(logs.contains(fmt::format("verify_connectivity: {} failed: ", trace.https_url)));
}

// Behind a live engine a refused origin comes back as the engine's own answer; a proxy port that
// refuses fails both sends.
TEST_F(ConnectivityCheck, BothRefusedNameTheHttpAttempt) {
  auto trace = endpoint(https.port(), http.port());
  // The given proxy refuses both attempts, and the final error names the http URL because HTTP is
  // tried last.
  auto text = error_of(check(trace, 10s, closed_port()));
  auto head = fmt::format("VPN tunnel not routing traffic: all connectivity checks failed. Last error: {} failed: ",
                          trace.http_url);
  EXPECT_TRUE(text.starts_with(head)) << text;
}

TEST_F(ConnectivityCheck, HttpsWithAnUntrustedCertificateFallsBackToHttp) {
  https.script({Reply{.body = "ip=203.0.113.7"}});
  auto trace = endpoint(https.port(), http.port());
  trace.root_pem = make_root("someone else").cert_pem();
  auto r = check(trace);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(*r, "192.0.2.80");
}

// Without anchors of its own the check verifies against the system's root set, read once for
// every check that shares it; one that cannot be read fails the https attempt only.
TEST_F(ConnectivityCheck, EndpointWithoutAnchorsUsesTheSharedRootSet) {
  struct Case {
    const char* what;
    bool readable;
    std::string exit_ip;
  } cases[] = {{"a readable set trusts the trace server", true, "203.0.113.7"},
               {"an unreadable set leaves only http", false, "192.0.2.80"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto reads = std::make_shared<std::atomic<int>>(0);
    // The loader counts its calls. Each case runs two checks and expects exactly one read, so the
    // set is loaded once and then reused. An empty RootStore trusts nothing, so HTTPS fails and
    // HTTP answers.
    roots = std::make_shared<http::RootSet>([reads, readable = c.readable, pem = chain.root.cert_pem()] {
      ++*reads;
      return readable ? http::roots_from_pem(pem) : http::RootStore();
    });
    auto trace = endpoint(https.port(), http.port());
    // Without its own anchors, the endpoint verifies against roots.
    trace.root_pem.reset();
    for (int n = 0; n < 2; ++n) {
      https.script({Reply{.body = "ip=203.0.113.7"}});
      auto r = check(trace);
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(*r, c.exit_ip);
    }
    EXPECT_EQ(*reads, 1);
  }
}

// The preview holds at most 300 characters. Bytes that are not valid UTF-8 become U+FFFD. The same
// preview appears in the error and in the log line. The 20 MiB body yields 300 'x'.
TEST_F(ConnectivityCheck, UnparsableBodiesGiveTheirPreview) {
  std::string cyrillic;
  for (int i = 0; i < 350; ++i) cyrillic += "щ";
  std::string huge(20 * 1024 * 1024, 'x');
  struct Case {
    std::string body;
    std::string preview;
  } cases[] = {
      {"no address here\n", "no address here\n"},
      {cyrillic, cyrillic.substr(0, 600)},
      {"\xff\xfeip\n", "\uFFFD\uFFFDip\n"},
      {huge, std::string(300, 'x')},
  };
  for (const auto& c : cases) {
    https.script({Reply{.body = c.body, .content_type = "text/plain"}});
    auto text = error_of(check(endpoint(https.port(), http.port())));
    EXPECT_EQ(text, "VPN tunnel not routing traffic: could not parse exit IP from response. Response preview: " + c.preview);
    EXPECT_TRUE(logs.contains("verify_connectivity: could not parse exit IP. Response preview: " + c.preview));
  }
}

// The check reads the first 64 KiB of an answer and decides on them.
TEST_F(ConnectivityCheck, OnlyTheFirst64KiBAreRead) {
  // In the third case the cap falls five bytes into the tail and leaves "\nip=2", which gives a
  // parse error and not "2". In the fourth case the body is exactly kCap bytes, so its last line
  // is whole and is parsed.
  constexpr std::size_t kCap = 64 * 1024;
  struct Case {
    const char* why;
    Reply reply;
    std::string outcome;  // the address, or the preview of the parse error
  } cases[] = {
      {"an endless answer of trace lines", {.body = "fl=1\nip=203.0.113.9\n", .endless = true}, "203.0.113.9"},
      {"an endless answer without an address", {.body = std::string(4096, 'z'), .endless = true},
       "preview: " + std::string(300, 'z')},
      {"an address cut by the cap", {.body = std::string(kCap - 5, 'y') + "\nip=203.0.113.77\n"},
       "preview: " + std::string(300, 'y')},
      {"an address ending at the cap", {.body = std::string(kCap - 16, 'y') + "\nip=203.0.113.77"}, "203.0.113.77"},
  };
  for (const auto& c : cases) {
    https.script({c.reply});
    auto r = check(endpoint(https.port(), http.port()));
    if (c.outcome.starts_with("preview: ")) {
      EXPECT_EQ(error_of(r), "VPN tunnel not routing traffic: could not parse exit IP from response. Response " + c.outcome)
          << c.why;
    } else {
      ASSERT_TRUE(r.ok()) << c.why << ": " << r.error().text();
      EXPECT_EQ(*r, c.outcome) << c.why;
    }
    // Reaching the cap is not a failed attempt, so no fallback warning is logged.
    EXPECT_FALSE(logs.contains("failed:")) << c.why;
  }
}

TEST_F(ConnectivityCheck, BodyCutShortIsAReadError) {
  // The server ends the connection before the body it announced is complete.
  https.script({Reply{.body = "ip=203.0.113.7", .cut_short = true}});
  auto trace = endpoint(https.port(), http.port());
  // The HTTP origin could answer, yet the check fails and names the https URL, so a read error
  // ends the check without an HTTP fallback.
  auto text = error_of(check(trace));
  EXPECT_TRUE(text.starts_with(fmt::format("failed to read response body from {}: ", trace.https_url))) << text;
}

TEST_F(ConnectivityCheck, ProxyThatNeverAnswersRunsIntoTheDeadline) {
  SilentProxy silent;
  // The connection is accepted but no reply ever comes, so the 300 ms deadline ends the check and
  // the message is compared exactly.
  auto text = error_of(check(endpoint(https.port(), http.port()), 300ms, silent.port()));
  EXPECT_EQ(text, "VPN tunnel not routing traffic: connectivity check timed out (10s)");
}

TEST_F(ConnectivityCheck, HangingTraceServerRunsIntoTheDeadline) {
  // The server accepts the request and never replies.
  https.script({Reply{.hang = true}});
  auto text = error_of(check(endpoint(https.port(), http.port()), 300ms));
  EXPECT_EQ(text, "VPN tunnel not routing traffic: connectivity check timed out (10s)");
  // The dropped request lets go of its connection.
  EXPECT_TRUE(https.wait_for_closed(1));
}

TEST_F(ConnectivityCheck, ProxiesInTheEnvironmentAreIgnored) {
  SilentProxy silent;
  auto elsewhere = fmt::format("http://127.0.0.1:{}", silent.port());
  // Every proxy variable points at the silent proxy, so if the environment were honoured, the
  // checks below would time out or take the wrong route.
  ScopedEnv a("http_proxy", elsewhere.c_str()), b("https_proxy", elsewhere.c_str()), c("HTTPS_PROXY", elsewhere.c_str()),
      d("all_proxy", elsewhere.c_str()), e("ALL_PROXY", elsewhere.c_str());
  {
    // The given proxy wins over the environment's.
    https.script({Reply{.body = "ip=203.0.113.7"}});
    auto r = check(endpoint(https.port(), http.port()), 10s);
    ASSERT_TRUE(r.ok()) << r.error().text();
  }
  {
    // No host bypasses the given proxy: a direct request would have succeeded.
    ScopedEnv f("no_proxy", "*"), g("NO_PROXY", "*");
    https.script({Reply{.body = "ip=203.0.113.7"}});
    // With no_proxy set to "*", a client that honoured it would go direct and succeed. The timeout
    // shows that the given proxy is still used.
    auto text = error_of(check(endpoint(https.port(), http.port()), 300ms, silent.port()));
    EXPECT_EQ(text, "VPN tunnel not routing traffic: connectivity check timed out (10s)");
  }
}

}  // namespace
}  // namespace korvanta
