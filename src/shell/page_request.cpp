/*
 * Turns a path requested on the page's scheme into a response. The path is resolved through the
 * asset table with fallbacks, and the asset's body is decompressed. Its type is taken from the
 * extension, and HTML documents get the content-security header for their own table path.
 */
#include "shell/page_request.h"

#include "platform/log.h"

#include <array>

namespace korvanta::shell {
namespace {

constexpr std::string_view kTarget = log::target::kShell;

}  // namespace

const EmbeddedAsset* resolve_page_asset(const AssetTable& table, std::string_view request_path) {
  // Only one leading slash is dropped; "/" and "" both ask for index.html.
  std::string path(request_path.starts_with('/') ? request_path.substr(1) : request_path);
  if (path.empty()) path = "index.html";

  // E.g. "about" tries "/about", then "/about.html", then "/about/index.html", and finally falls
  // back to "/index.html" below.
  const std::array<std::string, 3> candidates{"/" + path, "/" + path + ".html", "/" + path + "/index.html"};
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (const auto* found = table.find(candidates[i])) return found;
    if (i + 1 < candidates.size())
      log::debug(kTarget, "Asset `{}` not found; trying `{}`", candidates[i], candidates[i + 1]);
  }
  log::debug(kTarget, "Asset `{}` not found; fallback to index.html", path);
  return table.find("/index.html");
}

std::string_view content_type_for(std::string_view path) {
  struct Type {
    std::string_view ext, mime;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html"},       {".htm", "text/html"},          {".js", "text/javascript"},
      {".mjs", "text/javascript"},  {".css", "text/css"},           {".json", "application/json"},
      {".svg", "image/svg+xml"},    {".png", "image/png"},          {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},      {".gif", "image/gif"},          {".webp", "image/webp"},
      {".ico", "image/vnd.microsoft.icon"},                         {".woff", "font/woff"},
      {".woff2", "font/woff2"},     {".ttf", "font/ttf"},           {".otf", "font/otf"},
      {".wasm", "application/wasm"}, {".txt", "text/plain"},        {".map", "application/json"},
  };
  // The extension is taken from the last path segment only, so "/v1.2/LICENSE" has none and gets
  // application/octet-stream.
  auto slash = path.rfind('/');
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    std::string ext;
    // Lowercased in ASCII, so "Logo.PNG" matches ".png" and is served as image/png.
    for (char c : name.substr(dot)) ext += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    for (const auto& t : kTypes)
      if (t.ext == ext) return t.mime;
  }
  return "application/octet-stream";
}

PageResponse respond_to_page_request(const AssetTable& table, const SecurityConfig& security,
                                     std::string_view request_path) {
  PageResponse r;
  const EmbeddedAsset* asset = resolve_page_asset(table, request_path);
  std::optional<std::string> body;
  if (asset) body = decompress_asset(*asset);
  // Also reached when an asset resolves but decompression yields no body.
  if (!body) {
    r.status = 404;
    r.content_type = "text/plain";
    r.body = "not found";
    return r;
  }
  r.content_type = std::string(content_type_for(asset->path));
  r.body = std::move(*body);
  // ".htm" maps to text/html too, so it gets the header as well. asset->path is the resolved path,
  // so a fallback answer carries index.html's hashes.
  if (r.content_type == "text/html")
    r.headers.emplace_back("Content-Security-Policy", content_security_header(security, asset->path));
  return r;
}

}  // namespace korvanta::shell
