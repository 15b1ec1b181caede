/*
 * Builds the Content-Security-Policy header value for each HTML document. The configured policy is
 * split at each ';' into trimmed directives. When the document has script hashes, they are
 * appended to its script-src, which is first created from default-src's sources if the policy has
 * none. The directives are then joined back with "; ".
 */
#include "shell/csp.h"

#include <algorithm>

namespace korvanta::shell {
namespace {

// Strips only spaces and tabs, at both ends.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The text before the first space or tab; callers compare it case-sensitively.
std::string_view directive_name(std::string_view d) { return d.substr(0, d.find_first_of(" \t")); }

std::string join(const std::vector<std::string>& directives) {
  std::string out;
  for (const auto& d : directives) out += (out.empty() ? "" : "; ") + d;
  return out;
}

}  // namespace

std::string content_security_header(const SecurityConfig& security, std::string_view path) {
  const std::vector<std::string>* hashes = nullptr;
  // No break: a path listed twice gets the hashes of its last entry.
  for (const auto& [p, h] : security.script_hashes)
    if (p == path) hashes = &h;

  std::vector<std::string> directives;
  std::string_view rest = security.csp;
  while (!rest.empty()) {
    auto semi = rest.find(';');
    auto d = trim(rest.substr(0, semi));
    if (!d.empty()) directives.emplace_back(d);
    rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
  }
  // Without hashes the policy still comes back normalised, with empty directives dropped, e.g. "a
  // ;; b" becomes "a; b".
  if (!hashes || hashes->empty()) return join(directives);

  auto script = std::find_if(directives.begin(), directives.end(),
                             [](const std::string& d) { return directive_name(d) == "script-src"; });
  if (script == directives.end()) {
    auto def = std::find_if(directives.begin(), directives.end(),
                            [](const std::string& d) { return directive_name(d) == "default-src"; });
    // 11 is the length of "default-src". E.g. "default-src 'self'; img-src *" with hash 'sha256-x'
    // becomes "default-src 'self'; img-src *; script-src 'self' 'sha256-x'".
    std::string sources = def == directives.end() ? "" : std::string(trim(std::string_view(*def).substr(11)));
    directives.push_back("script-src" + (sources.empty() ? "" : " " + sources));
    script = directives.end() - 1;
  }
  for (const auto& h : *hashes) *script += " " + h;
  return join(directives);
}

}  // namespace korvanta::shell
