/*
 * Turns each FetchError alternative into a one-line English message through std::visit over an
 * overload set of lambdas. Overloaded merges their call operators, and the deduction guide lets it
 * be built straight from the lambdas. A new variant alternative needs a lambda here, or the visit
 * will not compile.
 */
#include "fetcher/fetch_error.h"

#include <fmt/format.h>

namespace korvanta {
namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

std::string display_fetch_error(const FetchError& e) {
  using namespace fetch_error;
  return std::visit(
      Overloaded{
          [](const RequestFailed& f) { return fmt::format("HTTP request failed: {}", f.error.text()); },
          [](const HttpStatus& f) { return fmt::format("server returned HTTP {}", f.code); },
          [](const InvalidConfig& f) { return fmt::format("invalid config format: {}", f.text); },
          [](const SubscriptionExpired&) { return std::string("subscription expired or inactive"); },
          [](const PinValidationFailed& f) { return fmt::format("certificate pin validation failed for {}", f.endpoint); },
      },
      e);
}

}  // namespace korvanta
