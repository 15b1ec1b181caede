/*
 * Fetches the subscription document. read_link checks and splits the link and decides pinning, and
 * build_client configures timeout, body limit, resolve overrides and TLS. fetch_subscription then
 * POSTs {"token": ...} up to three times. post_once classifies each answer, marking transport
 * failures and 5xx statuses as worth retrying. A 405 is answered by a GET to the link itself, and
 * a 2xx body is decoded on the blocking pool, where documents of version 2 or lower are refused.
 */
#include "fetcher/fetch_subscription.h"

#include "config/subscription_reader.h"
#include "fetcher/split_subscription_url.h"
#include "platform/log.h"
#include "platform/url.h"

#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include <optional>
#include <utility>

namespace korvanta {
namespace {

using namespace fetch_error;
using Outcome = Result<SubscriptionConfig, FetchError>;

constexpr std::string_view kTarget = log::target::kFetcher;

Err<FetchError> invalid(std::string text) { return err(FetchError(InvalidConfig{std::move(text)})); }

// A 2xx answer: its document, when it reads and passes the version rule.
Outcome read_document(http::Response response) {
  auto doc = read_subscription_response(std::move(response));
  if (!doc) return invalid(doc.error().text());
  // Versions 0, 1 and 2 are refused; 3 and above are accepted.
  if (doc->version <= 2) return invalid(fmt::format("unsupported version: {}", doc->version));
  return std::move(doc).value();
}

// A document of up to kMaxDocumentBytes is read on the blocking pool.
rt::Task<Outcome> accept_document(http::Response response) {
  // The job owns the moved-in response; mutable lets it move the response out again when it runs.
  auto job = [response = std::move(response)]() mutable { return read_document(std::move(response)); };
  co_return co_await rt::run_blocking(std::move(job));
}

rt::Task<void> pause(std::chrono::milliseconds d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// What the link says: where to post, with which token, and whether to pin.
struct LinkParts {
  std::string link_url;  // the parsed form of the link
  std::string endpoint;  // the POST address, without the token
  std::string token;
  bool pinned = false;   // the link's host is the panel host
};

Result<LinkParts, FetchError> read_link(const std::string& link, const std::string& panel_host) {
  if (link.size() < 8 || link.compare(0, 8, "https://") != 0) return invalid("subscription URL must use HTTPS");
  auto parsed = url::Url::parse(link);
  if (!parsed) return invalid(std::move(parsed).error());
  LinkParts parts;
  parts.link_url = parsed->href();
  // Pinning applies only when the parsed host is a domain name exactly equal to panel_host; an IP
  // host or any other name falls back to plain root trust.
  parts.pinned = parsed->host_kind() == url::HostKind::Domain && parsed->host() == std::string_view(panel_host);
  if (!parts.pinned)
    log::warn(kTarget, "subscription URL domain does not match pinned domain '{}', proceeding without pinning",
              panel_host);
  auto split = split_subscription_url(link);
  if (!split) return err(std::move(split).error());
  parts.endpoint = std::move(split->endpoint);
  parts.token = std::move(split->token);
  return parts;
}

rt::Task<Result<http::Client, FetchError>> build_client(const FetchOptions& options, const Timings& timings,
                                                        bool pinned, std::shared_ptr<http::RootSet> roots) {
  http::ClientConfig config;
  config.timeout = timings.fetch_timeout;
  config.max_body = kMaxDocumentBytes;
  config.resolve = options.resolve;
  // The pinned branch takes the whole TLS config from pinning, while the unpinned one copies only
  // root_pem.
  if (pinned) {
    config.tls = pinning::build_pinned_client_config(options.tls);
  } else {
    config.tls.root_pem = options.tls.root_pem;
  }
  // Assigned after either branch, so these roots replace whatever roots the pinned config held.
  config.tls.roots = std::move(roots);
  auto built = co_await http::Client::build(std::move(config));
  if (!built) co_return err(FetchError(RequestFailed{std::move(built).error()}));
  co_return std::move(built).value();
}

// The GET that stands in for a POST answered 405.
rt::Task<Outcome> get_instead(http::Client& client, const LinkParts& link) {
  log::info(kTarget, "POST /config returned 405, falling back to GET");
  http::Request get;
  // The parsed form, as for the POST: its host is the one the pinning decision saw.
  get.url = link.link_url;
  get.shown_url = link.endpoint;  // the link carries the token
  set_browser_user_agent(get);
  auto answer = co_await client.send(std::move(get));
  // Every GET outcome is final, because post_once wraps it with retry false; a 5xx here is not
  // retried.
  if (!answer) co_return err(FetchError(RequestFailed{std::move(answer).error()}));
  std::uint16_t status = answer->status;
  if (status == 403) co_return err(FetchError(SubscriptionExpired{}));
  if (status >= 200 && status <= 299) {
    auto document = co_await accept_document(std::move(*answer));
    co_return document;
  }
  co_return err(FetchError(HttpStatus{status}));
}

// What one POST settled, and whether a later attempt might settle it otherwise.
struct Attempt {
  Outcome outcome;
  bool retry = false;
};

rt::Task<Attempt> post_once(http::Client& client, const LinkParts& link, const std::string& body) {
  http::Request post;
  post.method = "POST";
  post.url = link.endpoint;
  set_browser_user_agent(post).json(body);
  auto sent = co_await client.send(std::move(post));
  if (!sent) {
    // A certificate rejection is final and names only the endpoint, which carries no token.
    if (sent.error().kind() == http::Error::Kind::CertificateRejected)
      co_return Attempt{err(FetchError(PinValidationFailed{link.endpoint}))};
    co_return Attempt{err(FetchError(RequestFailed{std::move(sent).error()})), true};
  }
  http::Response response = std::move(sent).value();
  std::uint16_t status = response.status;
  if (status == 403) co_return Attempt{err(FetchError(SubscriptionExpired{}))};
  // 403 and the other non-5xx statuses are final; only transport errors and 5xx answers ask for
  // another attempt.
  if (status >= 500 && status <= 599) co_return Attempt{err(FetchError(HttpStatus{status})), true};
  if (status == 405) {
    auto fallback = co_await get_instead(client, link);
    co_return Attempt{std::move(fallback)};
  }
  if (status >= 200 && status <= 299) {
    auto document = co_await accept_document(std::move(response));
    co_return Attempt{std::move(document)};
  }
  co_return Attempt{err(FetchError(HttpStatus{status}))};
}

}  // namespace

// Returns the request so the POST can chain .json(body) after it.
http::Request& set_browser_user_agent(http::Request& request) {
  return request.header("User-Agent", std::string(kBrowserUserAgent));
}

rt::Task<Outcome> fetch_subscription(std::string link, FetchOptions options, Timings timings,
                                     std::shared_ptr<http::RootSet> roots) {
  auto parts = read_link(link, options.tls.panel_host);
  if (!parts) co_return err(std::move(parts).error());
  auto client = co_await build_client(options, timings, parts->pinned, std::move(roots));
  if (!client) co_return err(std::move(client).error());

  // The body is built once and resent unchanged on each attempt.
  const std::string body = nlohmann::json{{"token", parts->token}}.dump();
  constexpr int kLastAttempt = 2;
  for (int attempt = 0;; ++attempt) {
    if (attempt > 0) {
      // Attempt 0 runs at once, attempt 1 waits 2 units and attempt 2 waits 4; with a 1 s unit
      // that is 2 s, then 4 s. The logged "delay" is this multiplier.
      int delay = 1 << attempt;
      log::warn(kTarget, "retrying subscription fetch: attempt={}, delay={}s", attempt, delay);
      co_await pause(timings.fetch_retry_unit * delay);
    }
    auto tried = co_await post_once(*client, *parts, body);
    // After attempt 2 the outcome is returned even when it asks for a retry.
    if (!tried.retry || attempt == kLastAttempt) co_return std::move(tried.outcome);
  }
}

}  // namespace korvanta
