// Runs the web-platform-tests URL vectors in data/ against the parser and the setters.
//
// Which cases run: those whose input has a special scheme other than file, or, when the input
// has no scheme of its own (a relative reference), whose base has one. Cases for file: and for
// non-special schemes are skipped, and so are relative inputs without a base.

#include "platform/url.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>

namespace korvanta::url {
namespace {

using nlohmann::json;

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The vectors hold lone UTF-16 surrogates, which a browser turns into U+FFFD before parsing and
// which nlohmann::json refuses; this does the browser's replacement on the escaped text.
std::string replace_lone_surrogates(const std::string& text) {
  auto escape_at = [&](std::size_t i) -> int {
    if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
    for (std::size_t k = i + 2; k < i + 6; ++k) {
      if (!is_hex(text[k])) return -1;
    }
    return std::stoi(text.substr(i + 2, 4), nullptr, 16);
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '\\') {
      out.push_back(text[i++]);
      continue;
    }
    int unit = escape_at(i);
    if (unit < 0) {  // another escape: copy it whole so "\\\\u" is not misread
      out.append(text, i, 2);
      i += 2;
      continue;
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      int next = escape_at(i + 6);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        out.append(text, i, 12);
        i += 12;
        continue;
      }
      out += "\\uFFFD";
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      out += "\\uFFFD";
    } else {
      out.append(text, i, 6);
    }
    i += 6;
  }
  return out;
}

json load(const std::string& name) {
  const std::string path = std::string(KORVANTA_URL_DATA_DIR) + "/" + name;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read the test vectors " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  return json::parse(replace_lone_surrogates(ss.str()));
}

// The scheme the input names before its first ':', after the parser's own clean-up of leading
// C0 controls, spaces, tabs and newlines; empty for a relative reference.
std::string scheme_of(const std::string& input) {
  std::string s;
  std::size_t i = 0;
  while (i < input.size() && static_cast<unsigned char>(input[i]) <= 0x20) ++i;
  for (; i < input.size(); ++i) {
    char c = input[i];
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (c == ':') return s;
    bool alpha = (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
    bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!(alpha || (!s.empty() && other))) return {};
    s.push_back(static_cast<char>(alpha ? (c | 0x20) : c));
  }
  return {};
}

bool runs_by_rule(const std::string& scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
}

// The attributes a browser's URL object shows, derived from the parser's accessors.
std::map<std::string, std::string> attributes(const Url& u) {
  std::map<std::string, std::string> a;
  a["href"] = u.href();
  a["protocol"] = std::string(u.scheme()) + ":";
  a["username"] = u.username();
  a["password"] = u.password();
  std::string hostname(u.host().value_or(""));
  std::string port = u.port() ? std::to_string(*u.port()) : "";
  a["hostname"] = hostname;
  a["port"] = port;
  a["host"] = port.empty() ? hostname : hostname + ":" + port;
  a["pathname"] = u.path();
  auto q = u.query();
  a["search"] = q && !q->empty() ? "?" + std::string(*q) : "";
  auto f = u.fragment();
  a["hash"] = f && !f->empty() ? "#" + std::string(*f) : "";
  return a;
}

struct Counts {
  int run = 0;
  int passed = 0;
  int skipped = 0;
};

void report(const char* what, const Counts& c) {
  std::printf("%s: run %d, passed %d, skipped by the rule %d\n", what, c.run, c.passed, c.skipped);
}

TEST(UrlVectors, ParsingCasesOfSpecialSchemes) {
  static const char* kAttributes[] = {"href", "protocol", "username", "password", "host",
                                      "hostname", "port", "pathname", "search", "hash"};
  Counts counts;
  for (const json& item : load("urltestdata.json")) {
    if (!item.is_object()) continue;
    const std::string input = item.at("input").get<std::string>();
    const bool has_base = !item.at("base").is_null();
    const std::string base_text = has_base ? item.at("base").get<std::string>() : "";
    std::string scheme = scheme_of(input);
    if (scheme.empty() && has_base) scheme = scheme_of(base_text);
    if (!runs_by_rule(scheme)) {
      ++counts.skipped;
      continue;
    }
    ++counts.run;
    SCOPED_TRACE("input <" + input + "> base <" + base_text + ">");
    std::optional<Url> base;
    if (has_base) {
      auto parsed_base = Url::parse(base_text);
      ASSERT_TRUE(parsed_base.ok()) << parsed_base.error();
      base = std::move(parsed_base).value();
    }
    auto parsed = Url::parse(input, base ? &*base : nullptr);
    bool ok = true;
    if (item.value("failure", false)) {
      EXPECT_FALSE(parsed.ok()) << "parsed as " << parsed->href();
      ok = !parsed.ok();
    } else if (!parsed.ok()) {
      ADD_FAILURE() << "failed: " << parsed.error() << "; expected " << item.at("href").get<std::string>();
      ok = false;
    } else {
      auto got = attributes(*parsed);
      for (const char* name : kAttributes) {
        const std::string want = item.at(name).get<std::string>();
        EXPECT_EQ(got[name], want) << name;
        ok = ok && got[name] == want;
      }
    }
    if (ok) ++counts.passed;
  }
  report("urltestdata.json", counts);
  EXPECT_GT(counts.run, 400);
}

TEST(UrlVectors, CredentialAndPathSettersOfSpecialSchemes) {
  const json data = load("setters_tests.json");
  for (const char* setter : {"username", "password", "pathname"}) {
    Counts counts;
    for (const json& item : data.at(setter)) {
      const std::string href = item.at("href").get<std::string>();
      if (!runs_by_rule(scheme_of(href))) {
        ++counts.skipped;
        continue;
      }
      ++counts.run;
      const std::string value = item.at("new_value").get<std::string>();
      SCOPED_TRACE(std::string(setter) + " of <" + href + "> to <" + value + ">");
      auto parsed = Url::parse(href);
      ASSERT_TRUE(parsed.ok()) << parsed.error();
      Url u = std::move(parsed).value();
      if (std::string_view(setter) == "username") {
        (void)u.set_username(value);
      } else if (std::string_view(setter) == "password") {
        (void)u.set_password(value);
      } else {
        u.set_pathname(value);
      }
      auto got = attributes(u);
      bool ok = true;
      for (const auto& [name, want] : item.at("expected").items()) {
        EXPECT_EQ(got[name], want.get<std::string>()) << name;
        ok = ok && got[name] == want.get<std::string>();
      }
      if (ok) ++counts.passed;
    }
    report((std::string("setters_tests.json ") + setter).c_str(), counts);
    EXPECT_GT(counts.run, 0);
  }
}

}  // namespace
}  // namespace korvanta::url
