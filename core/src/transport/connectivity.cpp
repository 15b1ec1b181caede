#include "transport/connectivity.h"

#include "platform/http.h"
#include "platform/log.h"
#include "platform/utf8_text.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>
#include <korvanta_settings.h>

#include <memory>

namespace korvanta {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
constexpr auto kTarget = log::target::kTransport;
constexpr std::size_t kPreviewCharacters = 300;
// A trace answer is a few hundred bytes; what lies beyond this is never read.
constexpr std::size_t kMaxTraceBytes = 64u << 10;

// The first kMaxTraceBytes of an answer; the transfer stops when they are in.
struct TraceBody {
  std::string bytes;
  bool cut = false;
};

TransportError failure(std::string text) { return TransportError::health_check_failed(std::move(text)); }

std::string http_form(std::string_view url) {
  constexpr std::string_view secure = "https://";
  if (url.starts_with(secure)) return fmt::format("http://{}", url.substr(secure.size()));
  return std::string(url);
}

Result<std::string, TransportError> exit_ip_of(const std::string& address, const TraceBody& body) {
  std::string text = utf8_lossy(body.bytes);
  log::debug(kTarget, "verify_connectivity response from {}:\n{}", address, text);
  // The line the cap cut through may hold a truncated address.
  std::string_view whole_lines = text;
  // rfind gives npos when no newline arrived, and npos + 1 wraps to 0, leaving nothing to parse.
  // Otherwise the partial last line is dropped.
  if (body.cut) whole_lines = whole_lines.substr(0, whole_lines.rfind('\n') + 1);
  if (auto ip = parse_exit_ip(whole_lines)) return std::move(*ip);
  auto preview = first_characters(text, kPreviewCharacters);
  log::warn(kTarget, "verify_connectivity: could not parse exit IP. Response preview: {}", preview);
  return err(failure(fmt::format(
      "VPN tunnel not routing traffic: could not parse exit IP from response. Response preview: {}", preview)));
}

// Both attempts, https first; the first answer of any status decides.
rt::Task<Result<std::string, TransportError>> attempts(http::Client client, TraceEndpoint trace) {
  std::string last_error;
  const std::string* addresses[] = {&trace.https_url, &trace.http_url};
  for (const std::string* address : addresses) {
    auto body = std::make_shared<TraceBody>();
    http::Request request{.url = *address};
    request.body_sink = [body](std::string_view piece) {
      // Example: with 65,000 bytes held, a 1,000-byte piece has room 536. Those bytes are kept,
      // cut becomes true, and false is returned to stop the transfer.
      const std::size_t room = kMaxTraceBytes - body->bytes.size();
      body->bytes.append(piece.substr(0, room));
      body->cut = piece.size() > room;
      return !body->cut;
    };
    auto sent = co_await client.send(std::move(request));
    // Only a failed send moves on to the next address, and only the last such error text reaches
    // the final failure.
    if (!sent) {
      last_error = fmt::format("{} failed: {}", *address, sent.error().text());
      log::warn(kTarget, "verify_connectivity: {}", last_error);
      continue;
    }
    // A body error caused by the sink stopping at the cap is expected and ignored. Any other body
    // error fails without trying the HTTP address.
    if (sent->body_error && !body->cut)
      co_return err(failure(fmt::format("failed to read response body from {}: {}", *address, sent->body_error->text())));
    co_return exit_ip_of(*address, *body);
  }
  co_return err(failure(fmt::format("VPN tunnel not routing traffic: all connectivity checks failed. Last error: {}", last_error)));
}

rt::Task<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

TraceEndpoint TraceEndpoint::built_in() {
  std::string url = settings::kTraceUrl;
  return TraceEndpoint{.https_url = url, .http_url = http_form(url)};
}

std::optional<std::string> parse_exit_ip(std::string_view text) {
  for (std::string_view line : split_lines(text)) {
    if (!line.starts_with("ip=")) continue;
    auto rest = trim_unicode_space(line.substr(3));
    if (!rest.empty()) return std::string(rest);
  }
  return std::nullopt;
}

std::string_view first_characters(std::string_view text, std::size_t limit) {
  std::size_t i = 0;
  // Counts code points by skipping continuation bytes (10xxxxxx), so a two-byte é counts once and
  // the cut never falls before a continuation byte. A limit of 0 gives an empty view.
  for (std::size_t n = 0; i < text.size() && n < limit; ++n) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return text.substr(0, i);
}

rt::Task<Result<std::string, TransportError>> verify_connectivity(std::uint16_t port, TraceEndpoint trace,
                                                                  std::chrono::milliseconds deadline,
                                                                  std::shared_ptr<http::RootSet> roots) {
  // The overall time limit comes from the race with deadline below.
  http::ClientConfig config{.timeout = std::chrono::milliseconds(0),
                            .proxy = fmt::format("http://127.0.0.1:{}", port),
                            .resolve = std::move(trace.resolve)};
  config.tls.root_pem = std::move(trace.root_pem);
  config.tls.roots = std::move(roots);
  auto client = co_await http::Client::build(std::move(config));
  if (!client) co_return err(failure(fmt::format("failed to create HTTP client: {}", client.error().text())));

  // Whatever is in flight when the deadline passes is dropped with the losing branch.
  auto checks = attempts(std::move(client).value(), std::move(trace));
  auto timer = sleep_for(deadline);
  auto outcome = co_await (std::move(checks) || std::move(timer));
  // The || operator yields a variant indexed by branch; index 1 means the timer finished first.
  if (outcome.index() == 1)
    co_return err(failure("VPN tunnel not routing traffic: connectivity check timed out (10s)"));
  co_return std::move(std::get<0>(outcome));
}

}  // namespace korvanta
