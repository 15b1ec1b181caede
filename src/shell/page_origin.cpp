/*
 * Builds and checks addresses on the page's own origin.
 */
#include "shell/page_origin.h"

namespace korvanta::shell {

std::string page_url(std::string_view asset) {
  while (asset.starts_with('/')) asset.remove_prefix(1);
  return std::string(kPageOrigin) + "/" + std::string(asset);
}

bool is_page_origin(std::string_view uri) {
  if (!uri.starts_with(kPageOrigin)) return false;
  auto rest = uri.substr(kPageOrigin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

}  // namespace korvanta::shell
