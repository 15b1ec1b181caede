#include "fetcher/fetch_subscription.h"

#include "config/subscription_reader.h"
#include "fetcher/split_subscription_url.h"
#include "pinning/pinning_verifier.h"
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

Outcome invalid(std::string text) { return err(FetchError(InvalidConfig{std::move(text)})); }

// A 2xx answer: its document, when it reads and passes the version rule.
Outcome accept_document(http::Response response) {
  auto doc = read_subscription_response(std::move(response));
  if (!doc) return invalid(doc.error().text());
  if (doc->version <= 2) return invalid(fmt::format("unsupported version: {}", doc->version));
  return std::move(doc).value();
}

rt::Task<void> pause(std::chrono::milliseconds d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace

http::Request& set_browser_user_agent(http::Request& request) {
  return request.header("User-Agent", std::string(kBrowserUserAgent));
}

rt::Task<Outcome> fetch_subscription(std::string link, FetchOptions options, Timings timings) {
  if (link.size() < 8 || link.compare(0, 8, "https://") != 0) co_return invalid("subscription URL must use HTTPS");
  auto parsed = url::Url::parse(link);
  if (!parsed) co_return invalid(std::move(parsed).error());

  const std::string link_url = parsed->href();
  const std::string& panel_host = options.tls.panel_host;
  bool pinned = parsed->host_kind() == url::HostKind::Domain && parsed->host() == std::string_view(panel_host);
  if (!pinned)
    log::warn(kTarget, "subscription URL domain does not match pinned domain '{}', proceeding without pinning",
              panel_host);

  auto split = split_subscription_url(link);
  if (!split) co_return err(std::move(split).error());
  // Plain names rather than a structured binding, which g++ 12 mishandles in coroutines.
  const std::string endpoint = split->endpoint;
  const std::string token = split->token;

  http::ClientConfig config;
  config.timeout = timings.fetch_timeout;
  config.resolve = options.resolve;
  if (pinned) {
    config.tls = pinning::build_pinned_client_config(options.tls);
  } else {
    config.tls.root_pem = options.tls.root_pem;
  }
  auto built = http::Client::build(std::move(config));
  if (!built) co_return err(FetchError(RequestFailed{std::move(built).error()}));
  http::Client client = std::move(built).value();

  const std::string body = nlohmann::json{{"token", token}}.dump();

  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) {
      int delay = 1 << attempt;
      log::warn(kTarget, "retrying subscription fetch: attempt={}, delay={}s", attempt, delay);
      co_await pause(timings.fetch_retry_unit * delay);
    }
    http::Request post;
    post.method = "POST";
    post.url = endpoint;
    set_browser_user_agent(post).json(body);
    auto sent = co_await client.send(std::move(post));
    if (!sent) {
      if (sent.error().has_cause(pinning::kPinRejection)) co_return err(FetchError(PinValidationFailed{endpoint}));
      if (attempt == 2) co_return err(FetchError(RequestFailed{std::move(sent).error()}));
      continue;
    }
    http::Response response = std::move(sent).value();
    std::uint16_t status = response.status;
    if (status == 403) co_return err(FetchError(SubscriptionExpired{}));
    if (status >= 500 && status <= 599) {
      if (attempt == 2) co_return err(FetchError(HttpStatus{status}));
      continue;
    }
    if (status == 405) {
      log::info(kTarget, "POST /config returned 405, falling back to GET");
      http::Request get;
      // The parsed form, as for the POST: its host is the one the pinning decision saw.
      get.url = link_url;
      get.shown_url = endpoint;  // the link carries the token
      set_browser_user_agent(get);
      auto answer = co_await client.send(std::move(get));
      if (!answer) co_return err(FetchError(RequestFailed{std::move(answer).error()}));
      std::uint16_t get_status = answer->status;
      if (get_status == 403) co_return err(FetchError(SubscriptionExpired{}));
      if (get_status >= 200 && get_status <= 299) co_return accept_document(std::move(answer).value());
      co_return err(FetchError(HttpStatus{get_status}));
    }
    if (status >= 200 && status <= 299) co_return accept_document(std::move(response));
    co_return err(FetchError(HttpStatus{status}));
  }
  co_return err(FetchError(HttpStatus{0}));  // not reached: attempt 2 always returns
}

}  // namespace korvanta
