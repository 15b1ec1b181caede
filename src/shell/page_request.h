// Answers a request of the page's scheme from the asset table: the fallback order, the content
// type and, on HTML documents, the content-security header.
#pragma once

#include "shell/asset_table.h"
#include "shell/csp.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvanta::shell {

// The table path that answers `request_path`: the path itself, then with ".html", then with
// "/index.html", then "/index.html". Nothing only when the table has no document at all.
const EmbeddedAsset* resolve_page_asset(const AssetTable& table, std::string_view request_path);

// A content type by the file's extension.
std::string_view content_type_for(std::string_view path);

struct PageResponse {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

PageResponse respond_to_page_request(const AssetTable& table, const SecurityConfig& security,
                                     std::string_view request_path);

}  // namespace korvanta::shell
