// The page's own origin: its internal scheme on the host "localhost".
#pragma once

#include <string>
#include <string_view>

namespace korvanta::shell {

inline constexpr std::string_view kPageScheme = "korvanta";
inline constexpr std::string_view kPageOrigin = "korvanta://localhost";

// The address of a page asset, e.g. "index.html" -> "korvanta://localhost/index.html".
std::string page_url(std::string_view asset);

// Whether the document at `uri` belongs to the page's origin (scheme and host exactly, no port,
// no user info).
bool is_page_origin(std::string_view uri);

}  // namespace korvanta::shell
