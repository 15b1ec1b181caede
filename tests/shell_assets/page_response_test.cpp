/*
 * Checks how page responses are built: content_security_header adds a document's script hashes to
 * the policy, respond_to_page_request resolves a request through the asset table and attaches that
 * header only to HTML, and content_type_for maps extensions to media types. SecurityConfig pairs a
 * policy text with hashes keyed by asset path, so only a resolved path listed there gets hashes.
 */
#include "fixture_assets.h"
#include "shell/csp.h"
#include "shell/page_request.h"

#include <gtest/gtest.h>

namespace korvanta::shell {
namespace {

// Has no script-src, so the header must build one from default-src.
constexpr const char* kPolicy = "default-src 'self'; style-src 'self' 'unsafe-inline'";

// Without default-src the new script-src holds only the hash; empty directives and extra spaces
// are dropped while the rest keep their order.
TEST(ContentSecurityHeader, HashJoinsTheScriptSources) {
  struct Case {
    std::string csp;
    std::string path;
    std::string header;
  } cases[] = {
      // No script-src: one is added from default-src, so 'self' still loads the module script.
      {kPolicy, "/index.html",
       "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' 'sha256-AAA='"},
      {"default-src 'self'; script-src 'self' https://cdn.example", "/index.html",
       "default-src 'self'; script-src 'self' https://cdn.example 'sha256-AAA='"},
      {"style-src 'self'", "/index.html", "style-src 'self'; script-src 'sha256-AAA='"},
      {"default-src 'self' ;  ; style-src 'self'", "/index.html",
       "default-src 'self'; style-src 'self'; script-src 'self' 'sha256-AAA='"},
      // A document without hashes gets the policy as it is.
      {kPolicy, "/other.html", kPolicy},
  };
  for (const auto& c : cases) {
    SecurityConfig sec{c.csp, {{"/index.html", {"'sha256-AAA='"}}}};
    EXPECT_EQ(content_security_header(sec, c.path), c.header) << c.csp << " " << c.path;
  }
}

TEST(PageResponse, DocumentCarriesThePolicyOtherFilesDoNot) {
  SecurityConfig sec{kPolicy, {{"/index.html", {std::string(fixture::document_script_hash())}}}};
  auto table = fixture::assets();
  struct Case {
    std::string_view request;
    std::string_view content_type;
    bool policy;
  } cases[] = {
      {"/", "text/html", true},
      {"/settings", "text/html", true},
      {"/assets/style.css", "text/css", false},
      {"/assets/app.js", "text/javascript", false},
      {"/about", "text/html", true},
  };
  // kPolicy has no script-src, so the 'self' of default-src is copied in ahead of the hash.
  std::string expected = std::string(kPolicy) + "; script-src 'self' " + std::string(fixture::document_script_hash());
  for (const auto& c : cases) {
    // `/settings` falls back to the document, so it carries the policy just as `/` does.
    auto r = respond_to_page_request(table, sec, c.request);
    EXPECT_EQ(r.status, 200) << c.request;
    EXPECT_EQ(r.content_type, c.content_type) << c.request;
    if (c.policy) {
      ASSERT_EQ(r.headers.size(), 1u) << c.request;
      EXPECT_EQ(r.headers[0].first, "Content-Security-Policy");
    } else {
      EXPECT_TRUE(r.headers.empty()) << c.request;
    }
  }
  auto doc = respond_to_page_request(table, sec, "/");
  EXPECT_EQ(doc.headers[0].second, expected);
  // Only the document has hashes: another HTML file gets the bare policy.
  EXPECT_EQ(respond_to_page_request(table, sec, "/about").headers[0].second, kPolicy);
}

TEST(PageResponse, TableWithoutDocumentAnswersNotFound) {
  // With no document there is nothing to fall back to, so `/` answers 404 and gets no policy
  // header.
  auto r = respond_to_page_request(AssetTable{}, {kPolicy, {}}, "/");
  EXPECT_EQ(r.status, 404);
  EXPECT_TRUE(r.headers.empty());
}

// Extensions match regardless of case, and a dot in a directory name does not count as an
// extension.
TEST(ContentType, ByExtension) {
  struct Case {
    std::string_view path, type;
  } cases[] = {
      {"/index.html", "text/html"},       {"/a/b.JS", "text/javascript"},   {"/x.css", "text/css"},
      {"/i.svg", "image/svg+xml"},        {"/f.woff2", "font/woff2"},        {"/d.json", "application/json"},
      {"/noext", "application/octet-stream"}, {"/dir.d/noext", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_type_for(c.path), c.type) << c.path;
}

}  // namespace
}  // namespace korvanta::shell
