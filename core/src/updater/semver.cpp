/*
 * Parses semantic version strings and orders them. parse splits off build metadata at the first
 * '+', then the pre-release part at the first '-' in what remains, and requires exactly three
 * dot-separated numbers. Numbers are kept as digit strings, so values up to 2^64−1 need no
 * conversion. Ordering compares the three numbers by value, ranks a release above its
 * pre-releases, then compares pre-release identifiers and finally build metadata.
 */
#include "updater/semver.h"

#include <fmt/format.h>

#include <algorithm>

namespace korvanta::updater {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool all_digits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_digit); }

// Numbers beyond 64 bits are refused, as other version readers do.
constexpr std::string_view kMaxNumber = "18446744073709551615";

Result<std::string, std::string> number(std::string_view s, std::string_view what) {
  if (!all_digits(s)) return err(fmt::format("the {} number is not a number", what));
  if (s.size() > 1 && s[0] == '0') return err(fmt::format("the {} number has a leading zero", what));
  // A number of 20 digits is compared as text with the largest value: "18446744073709551616" is
  // refused.
  if (s.size() > kMaxNumber.size() || (s.size() == kMaxNumber.size() && s > kMaxNumber))
    return err(fmt::format("the {} number is too large", what));
  return std::string(s);
}

Result<std::vector<std::string>, std::string> identifiers(std::string_view s, bool pre) {
  std::vector<std::string> out;
  const std::string_view what = pre ? "pre-release" : "build metadata";
  for (;;) {
    auto dot = s.find('.');
    std::string_view id = s.substr(0, dot);
    // An empty identifier comes from a text such as "1.0.0-" or "a..b".
    if (id.empty()) return err(fmt::format("empty {} identifier", what));
    if (!std::all_of(id.begin(), id.end(), is_identifier_char))
      return err(fmt::format("invalid character in the {} part", what));
    // Only all-digit pre-release identifiers must avoid a leading zero: "0a" and build metadata
    // "007" are accepted.
    if (pre && id.size() > 1 && id[0] == '0' && all_digits(id))
      return err("a numeric pre-release identifier has a leading zero");
    out.emplace_back(id);
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return out;
}

// Digit strings without leading zeros compare by length, then digit by digit.
std::strong_ordering numeric(std::string_view a, std::string_view b) {
  // Comparing lengths first is correct only without leading zeros: "10" ranks above "9".
  if (a.size() != b.size()) return a.size() <=> b.size();
  return a.compare(b) <=> 0;
}

std::strong_ordering identifier(std::string_view a, std::string_view b) {
  const bool an = all_digits(a), bn = all_digits(b);
  if (an && bn) {
    // Build metadata may carry leading zeros: the value decides first, the spelling last.
    auto strip = [](std::string_view s) {
      auto nz = s.find_first_not_of('0');
      return nz == std::string_view::npos ? std::string_view("0") : s.substr(nz);
    };
    if (auto c = numeric(strip(a), strip(b)); c != 0) return c;
    // When the values are equal, the longer spelling ranks higher: "007" comes after "7".
    return a.size() <=> b.size();
  }
  // Numeric identifiers rank below alphanumeric ones.
  if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

std::strong_ordering identifiers_order(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
    if (auto c = identifier(a[i], b[i]); c != 0) return c;
  // When one list is a prefix of the other, the longer list ranks higher: "alpha" < "alpha.1".
  return a.size() <=> b.size();
}

}  // namespace

Result<Version, std::string> Version::parse(std::string_view text) {
  Version v;
  v.text = std::string(text);
  std::string_view rest = text;
  // The '+' is looked for first, so a '-' inside build metadata, as in "1.0.0+a-b", does not start
  // a pre-release.
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    auto build = identifiers(rest.substr(plus + 1), false);
    if (!build) return err(std::move(build).error());
    v.build = std::move(*build);
    rest = rest.substr(0, plus);
  }
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    auto pre = identifiers(rest.substr(dash + 1), true);
    if (!pre) return err(std::move(pre).error());
    v.pre = std::move(*pre);
    rest = rest.substr(0, dash);
  }
  std::string_view parts[3];
  for (int i = 0; i < 3; ++i) {
    auto dot = rest.find('.');
    if ((i < 2) == (dot == std::string_view::npos))
      return err(std::string("a version is three numbers separated by dots"));
    parts[i] = rest.substr(0, dot);
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
  }
  auto major = number(parts[0], "major");
  if (!major) return err(std::move(major).error());
  auto minor = number(parts[1], "minor");
  if (!minor) return err(std::move(minor).error());
  auto patch = number(parts[2], "patch");
  if (!patch) return err(std::move(patch).error());
  v.major = std::move(*major);
  v.minor = std::move(*minor);
  v.patch = std::move(*patch);
  return v;
}

std::strong_ordering operator<=>(const Version& a, const Version& b) {
  if (auto c = numeric(a.major, b.major); c != 0) return c;
  if (auto c = numeric(a.minor, b.minor); c != 0) return c;
  if (auto c = numeric(a.patch, b.patch); c != 0) return c;
  // A pre-release ranks below the release itself.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  if (auto c = identifiers_order(a.pre, b.pre); c != 0) return c;
  // Build metadata breaks the last tie: "1.0.0+a" < "1.0.0+b".
  return identifiers_order(a.build, b.build);
}

}  // namespace korvanta::updater
