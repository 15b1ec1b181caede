/*
 * Reads the update endpoint's JSON answer into a ReleaseManifest and picks the package for this
 * platform. read_release_manifest parses strictly, then checks version, notes, pub_date, the
 * top-level url and signature, and platforms, in that order. It returns a ManifestError at the
 * first fault; not_json is set only for a JSON syntax error. pick_package takes the first platform
 * key present, or the top-level pair when there is no platforms map, and accepts only an http or
 * https address.
 */
#include "updater/release_manifest.h"

#include "platform/json_reader.h"
#include "platform/url.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace korvanta::updater {
namespace {

using json = nlohmann::json;
using Fault = Err<ManifestError>;

// Every fault built here concerns the value, not the syntax, so not_json is false.
Fault invalid(std::string text) { return err(ManifestError{false, std::move(text)}); }

// Integer, unsigned and floating values, like any other remaining type, all fall through to "a
// number".
std::string_view kind_of(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "a boolean";
    case json::value_t::string: return "a string";
    case json::value_t::array: return "a sequence";
    case json::value_t::object: return "a map";
    default: return "a number";
  }
}

Fault wrong_type(std::string_view field, const json& v, std::string_view expected) {
  return invalid(fmt::format("invalid type for `{}`: {}, expected {}", field, kind_of(v), expected));
}

// An optional string member: absent and null give nothing.
Result<std::optional<std::string>, ManifestError> optional_string(const json& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return wrong_type(name, *it, "a string");
  return std::optional<std::string>(it->get<std::string>());
}

// The stored address is the parser's href serialisation rather than the text as given.
Result<std::string, ManifestError> absolute_url(std::string_view field, const std::string& text) {
  auto parsed = url::Url::parse(text);
  if (!parsed) return invalid(fmt::format("invalid value for `{}`: {}", field, parsed.error()));
  return parsed->href();
}

Result<PlatformEntry, ManifestError> platform_entry(const std::string& key, const json& v) {
  if (!v.is_object()) return wrong_type(fmt::format("platforms.{}", key), v, "a map");
  auto url = v.find("url");
  if (url == v.end()) return invalid(fmt::format("missing field `url` in `platforms.{}`", key));
  if (!url->is_string()) return wrong_type("url", *url, "a string");
  auto sig = v.find("signature");
  if (sig == v.end()) return invalid(fmt::format("missing field `signature` in `platforms.{}`", key));
  if (!sig->is_string()) return wrong_type("signature", *sig, "a string");
  // The address is parsed only after both fields are known to be present strings, so a missing
  // signature is reported before a bad address.
  auto href = absolute_url("url", url->get<std::string>());
  if (!href) return err(std::move(href).error());
  return PlatformEntry{std::move(*href), sig->get<std::string>()};
}

// The bounds check comes first, so callers can test positions past the end of a short text safely.
bool digits(std::string_view s, std::size_t at, std::size_t n) {
  if (at + n > s.size()) return false;
  for (std::size_t i = at; i < at + n; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// The caller has already checked these are digits; with at most four of them the value cannot
// overflow.
int number(std::string_view s, std::size_t at, std::size_t n) {
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

// `month` must be 1 to 12, which is_rfc3339 checks first. For example, 2000 gives February 29 days
// and 2100 gives 28.
int days_in(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

Result<Version, ManifestError> release_version(const json& obj) {
  auto version = obj.find("version");
  auto name = obj.find("name");
  // `name` is accepted as another spelling of `version`, so giving both counts as a duplicate.
  if (version != obj.end() && name != obj.end()) return invalid("duplicate field `version`");
  if (version == obj.end()) version = name;
  if (version == obj.end()) return invalid("missing field `version`");
  if (!version->is_string()) return wrong_type("version", *version, "a string");
  std::string_view text = version->get_ref<const std::string&>();
  // Every leading 'v' is skipped: "vv1.2.3" becomes "1.2.3". A text made only of v's becomes
  // empty, because min caps npos at the size.
  text.remove_prefix(std::min(text.find_first_not_of('v'), text.size()));
  auto parsed = Version::parse(text);
  // The text itself may be long; the reason says what is wrong with it.
  if (!parsed) return invalid(fmt::format("invalid value for `version`: {}", parsed.error()));
  return std::move(*parsed);
}

}  // namespace

bool is_rfc3339(std::string_view s) {
  // date-time = full-date "T" partial-time time-offset
  if (!digits(s, 0, 4) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2) || s[7] != '-' || !digits(s, 8, 2))
    return false;
  // For example, "2023-02-29" fails, since February 2023 has 28 days.
  const int year = number(s, 0, 4), month = number(s, 5, 2), day = number(s, 8, 2);
  if (month < 1 || month > 12 || day < 1 || day > days_in(year, month)) return false;
  if (s[10] != 'T' && s[10] != 't') return false;
  if (!digits(s, 11, 2) || s[13] != ':' || !digits(s, 14, 2) || s[16] != ':' || !digits(s, 17, 2)) return false;
  // A second of 60 is allowed, to admit a leap second.
  if (number(s, 11, 2) > 23 || number(s, 14, 2) > 59 || number(s, 17, 2) > 60) return false;
  std::size_t at = 19;
  if (s[at] == '.') {
    std::size_t end = at + 1;
    while (end < s.size() && s[end] >= '0' && s[end] <= '9') ++end;
    // A '.' must be followed by at least one digit.
    if (end == at + 1) return false;
    at = end;
  }
  std::string_view offset = s.substr(at);
  if (offset == "Z" || offset == "z") return true;
  // A numeric offset is exactly six characters, "+hh:mm" or "-hh:mm".
  if (offset.size() != 6 || (offset[0] != '+' && offset[0] != '-') || !digits(offset, 1, 2) || offset[3] != ':' ||
      !digits(offset, 4, 2))
    return false;
  return number(offset, 1, 2) <= 23 && number(offset, 4, 2) <= 59;
}

Result<ReleaseManifest, ManifestError> read_release_manifest(std::string_view body) {
  // The strict reader: no byte-order mark, nothing after the value, no member named twice.
  static constexpr korvanta::json::Shape kWhole = korvanta::json::Shape::any();
  auto read = korvanta::json::read(body, kWhole);
  if (!read) {
    auto& fault = read.error();
    // Only syntax faults mark the text as not JSON; other faults from the strict reader, such as a
    // member named twice, become manifest errors with the reader's text.
    if (fault.kind == korvanta::json::ReadError::Kind::Syntax)
      return err(ManifestError{true, fmt::format("the update response is not JSON (at byte {})", fault.byte)});
    return invalid(std::move(fault.text));
  }
  const json doc = std::move(read).value();
  if (!doc.is_object()) return wrong_type("manifest", doc, "a map");

  ReleaseManifest m{};
  auto version = release_version(doc);
  if (!version) return err(std::move(version).error());
  m.version = std::move(*version);

  auto notes = optional_string(doc, "notes");
  if (!notes) return err(std::move(notes).error());
  m.notes = std::move(*notes);

  auto date = optional_string(doc, "pub_date");
  if (!date) return err(std::move(date).error());
  // The date is checked only when it is present and not null.
  if (*date && !is_rfc3339(**date))
    return invalid(fmt::format("invalid value for `pub_date`: {}", "not an RFC 3339 date-time"));
  m.pub_date = std::move(*date);

  auto url = optional_string(doc, "url");
  if (!url) return err(std::move(url).error());
  auto signature = optional_string(doc, "signature");
  if (!signature) return err(std::move(signature).error());
  std::optional<std::string> href;
  // The top-level address is checked even when platforms exist, so a bad one fails the whole
  // manifest.
  if (*url) {
    auto absolute = absolute_url("url", **url);
    if (!absolute) return err(std::move(absolute).error());
    href = std::move(*absolute);
  }

  auto platforms = doc.find("platforms");
  // A null `platforms` counts as absent.
  if (platforms != doc.end() && !platforms->is_null()) {
    if (!platforms->is_object()) return wrong_type("platforms", *platforms, "a map");
    std::map<std::string, PlatformEntry> entries;
    for (const auto& [key, value] : platforms->items()) {
      auto entry = platform_entry(key, value);
      if (!entry) return err(std::move(entry).error());
      entries.emplace(key, std::move(*entry));
    }
    m.platforms = std::move(entries);
  } else {
    // Exactly one of `platforms` and `top_level` is set, and pick_package relies on that.
    if (!href) return invalid("the `url` field was not set on the updater response");
    if (!*signature) return invalid("the `signature` field was not set on the updater response");
    m.top_level = PlatformEntry{std::move(*href), std::move(**signature)};
  }
  return m;
}

std::vector<std::string> platform_keys(std::string_view target, std::string_view arch, std::string_view kind) {
  // For example, ("linux", "x86_64", "deb") gives "linux-x86_64-deb", then "linux-x86_64".
  return {fmt::format("{}-{}-{}", target, arch, kind), fmt::format("{}-{}", target, arch)};
}

Result<PlatformEntry, std::string> pick_package(const ReleaseManifest& manifest, const std::vector<std::string>& keys) {
  const PlatformEntry* chosen = nullptr;
  if (manifest.platforms) {
    // The order of `keys` decides which entry is taken, not the order of the map.
    for (const auto& key : keys) {
      auto it = manifest.platforms->find(key);
      if (it != manifest.platforms->end()) {
        chosen = &it->second;
        break;
      }
    }
    if (!chosen) {
      std::vector<std::string> quoted;
      for (const auto& key : keys) quoted.push_back(fmt::format("\"{}\"", key));
      return err(fmt::format("None of the fallback platforms `[{}]` were found in the response `platforms` object",
                             fmt::join(quoted, ", ")));
    }
  } else {
    chosen = &*manifest.top_level;
  }
  auto parsed = url::Url::parse(chosen->url);
  // An address that does not parse gives an empty scheme, so the error names an empty scheme.
  const std::string_view scheme = parsed ? parsed->scheme() : std::string_view();
  if (scheme != "https" && scheme != "http")
    return err(fmt::format("the package address must use https or http, not `{}`", scheme));
  return *chosen;
}

}  // namespace korvanta::updater
