// The page's content-security policy and the script hashes of its HTML documents.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvanta::shell {

struct SecurityConfig {
  std::string csp;
  // HTML asset path -> its script hashes ("'sha256-...'").
  std::vector<std::pair<std::string, std::vector<std::string>>> script_hashes;
};

// The header value for the document at `path`: the policy with that document's hashes added to
// its script sources. Without a script-src directive one is added that starts from default-src,
// so that what the policy allowed before is still allowed.
std::string content_security_header(const SecurityConfig& security, std::string_view path);

}  // namespace korvanta::shell
