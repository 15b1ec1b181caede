#include "fetcher/split_subscription_url.h"

#include "platform/url.h"

namespace korvanta {

Result<SubscriptionEndpoint, FetchError> split_subscription_url(std::string_view link) {
  auto parsed = url::Url::parse(link);
  if (!parsed) return err(FetchError(fetch_error::InvalidConfig{std::move(parsed).error()}));
  url::Url u = std::move(parsed).value();
  std::string_view path = u.path();
  if (u.has_opaque_path() || path.empty() || path.front() != '/')
    return err(FetchError(fetch_error::InvalidConfig{"URL has no path segments"}));
  // The token is the last segment as written, percent-escapes and all.
  std::size_t last = path.rfind('/');
  std::string token(path.substr(last + 1));
  if (token.empty()) return err(FetchError(fetch_error::InvalidConfig{"empty token in URL path"}));
  // "/" + every segment but the last, joined by "/", + "/config": "/t" gives "//config".
  std::string new_path = "/" + std::string(path.substr(1, last > 0 ? last - 1 : 0)) + "/config";
  u.set_pathname(new_path);
  return SubscriptionEndpoint{u.href(), std::move(token)};
}

}  // namespace korvanta
