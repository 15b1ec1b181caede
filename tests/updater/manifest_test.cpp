// The pure rules: version order, the manifest's members, the endpoint's placeholders.
#include "updater/release_manifest.h"
#include "updater/semver.h"
#include "updater/updater.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

namespace korvanta::updater {
namespace {

// A failed parse is recorded as a test failure, and a default Version is returned so the
// comparisons can go on.
Version v(const std::string& text) {
  auto parsed = Version::parse(text);
  EXPECT_TRUE(parsed) << text << ": " << (parsed ? "" : parsed.error());
  return parsed ? *parsed : Version{};
}

// The list fixes the order: a pre-release is lower than its release; numeric identifiers compare
// as numbers (beta.2 < beta.11) and come before words (alpha.1 < alpha.beta); build metadata is
// compared last (0.1.1 < 0.1.1+build.1, build.2 < build.010); and the largest unsigned 64-bit
// major is still accepted.
TEST(VersionOrder, FollowsSemanticVersioningWithBuildLast) {
  // Each is lower than the next.
  const std::vector<std::string> ascending = {
      "0.1.1-alpha",      "0.1.1-alpha.1",  "0.1.1-alpha.beta", "0.1.1-beta",      "0.1.1-beta.2",
      "0.1.1-beta.11",    "0.1.1-rc.1",     "0.1.1",            "0.1.1+build.1",   "0.1.1+build.2",
      "0.1.1+build.010",  "0.1.1+build.a",  "0.1.2",            "0.2.0",           "0.10.0",
      "1.0.0",            "2.0.0",          "10.0.0",           "18446744073709551615.0.0"};
  // Each neighbouring pair is checked both ways, so < and > must agree.
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    EXPECT_LT(v(ascending[i]), v(ascending[i + 1])) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_GT(v(ascending[i + 1]), v(ascending[i]));
  }
  // Equal text, including the build part, compares as equal.
  EXPECT_EQ(v("1.2.3-rc.1+b"), v("1.2.3-rc.1+b"));
}

TEST(VersionOrder, RefusesWhatIsNoSemanticVersion) {
  const std::string long_number(5000, '9');
  // Among the refusals are a leading zero in a number or a numeric pre-release, empty identifiers,
  // non-ASCII text, a "v" prefix, a leading space, and a major one past the unsigned 64-bit limit.
  for (const std::string& bad : {std::string(""), std::string("1"), std::string("1.2"), std::string("1.2.3.4"),
                                 std::string("01.2.3"), std::string("1.2.3-"), std::string("1.2.3-01"),
                                 std::string("1.2.3+"), std::string("1.2.3-a..b"), std::string("1.2.3-ä"),
                                 std::string("v1.2.3"), std::string(" 1.2.3"), std::string("18446744073709551616.0.0"),
                                 long_number + ".0.0"}) {
    auto parsed = Version::parse(bad);
    EXPECT_FALSE(parsed) << bad;
    if (!parsed) {
      // The error stays under 80 characters even for the 5000-digit input, so it does not carry
      // the whole input.
      EXPECT_LT(parsed.error().size(), 80u);
    }
  }
}

TEST(Rfc3339, DateTimes) {
  // Lowercase t and z, a leap day, a leap second (60), fractional seconds and both offset signs
  // are all accepted.
  for (const char* good : {"2024-05-01T12:00:00Z", "2024-05-01t12:00:00z", "2024-02-29T23:59:60.123456+03:00",
                           "2025-12-31T00:00:00-11:30"})
    EXPECT_TRUE(is_rfc3339(good)) << good;
  // Rejected: no time, a space in place of T, 29 February in a non-leap year, month 13, hour 24,
  // no offset, an empty fraction, and an offset without a colon.
  for (const char* bad : {"2024-05-01", "2024-05-01 12:00:00Z", "2023-02-29T00:00:00Z", "2024-13-01T00:00:00Z",
                          "2024-05-01T24:00:00Z", "2024-05-01T12:00:00", "2024-05-01T12:00:00.Z",
                          "2024-05-01T12:00:00+0300", "May 1, 2024", ""})
    EXPECT_FALSE(is_rfc3339(bad)) << bad;
}

std::string text_of(const Result<ReleaseManifest, ManifestError>& r) { return r ? "ok" : r.error().text; }

TEST(ReleaseManifestReader, MembersAndTheirRules) {
  const std::string sig = R"("signature":"c2ln")";
  const std::string entry = R"({"url":"https://cdn.test/p.deb","signature":"c2ln"})";
  struct Case {
    std::string body;
    std::string outcome;  // "ok" or the error text
    std::string version = "";
  };
  // As the ok cases show, leading v's are stripped ("vvv1.0.0" gives 1.0.0) and name is accepted
  // in place of version, but both together count as a duplicate. A null platforms falls back to
  // the top-level url, which is then missing.
  const std::vector<Case> cases = {
      {R"({"version":"v0.1.2","platforms":{"linux-x86_64-deb":)" + entry + "}}", "ok", "0.1.2"},
      {R"({"version":"vvv1.0.0","url":"https://cdn.test/p.deb",)" + sig + "}", "ok", "1.0.0"},
      {R"({"name":"0.2.0","url":"https://cdn.test/p.deb",)" + sig + R"(,"notes":null,"pub_date":null})", "ok", "0.2.0"},
      {R"({"version":"0.1.1","name":"0.1.1","url":"https://cdn.test/p.deb",)" + sig + "}", "duplicate field `version`"},
      {R"({"url":"https://cdn.test/p.deb",)" + sig + "}", "missing field `version`"},
      {R"({"version":12,"url":"https://cdn.test/p.deb",)" + sig + "}",
       "invalid type for `version`: a number, expected a string"},
      {R"({"version":"0.1.1"})", "the `url` field was not set on the updater response"},
      {R"({"version":"0.1.1","url":"https://cdn.test/p.deb"})", "the `signature` field was not set on the updater response"},
      {R"({"version":"0.1.1","platforms":null,)" + sig + "}", "the `url` field was not set on the updater response"},
      {R"({"version":"0.1.2","pub_date":"yesterday","url":"https://cdn.test/p.deb",)" + sig + "}",
       "invalid value for `pub_date`: not an RFC 3339 date-time"},
      {R"({"version":"0.1.2","url":"/releases/p.deb",)" + sig + "}", "invalid value for `url`: "},
      {R"({"version":"0.1.2","platforms":{"linux-x86_64":{"url":"p.deb","signature":"c2ln"}}})",
       "invalid value for `url`: "},
      {R"({"version":"0.1.2","platforms":{"linux-x86_64":{"url":"https://cdn.test/p.deb"}}})",
       "missing field `signature` in `platforms.linux-x86_64`"},
      {R"({"version":"0.1.2","platforms":[]})", "invalid type for `platforms`: a sequence, expected a map"},
      {R"({"version":"0.1.2","notes":5,"url":"https://cdn.test/p.deb",)" + sig + "}",
       "invalid type for `notes`: a number, expected a string"},
      {"[1,2]", "invalid type for `manifest`: a sequence, expected a map"},
      // Read by the strict reader.
      {R"({"version":"0.1.2","url":"https://cdn.test/p.deb",)" + sig + "}" + std::string(1, '\0') + "x",
       "the update response is not JSON (at byte 70)"},
      {R"({"version":"0.1.2","url":"https://cdn.test/p.deb",)" + sig + "} {}", "the update response is not JSON (at byte 71)"},
      {"\xEF\xBB\xBF" R"({"version":"0.1.2","url":"https://cdn.test/p.deb",)" + sig + "}",
       "the update response is not JSON (at byte 1)"},
      {R"({"version":"0.1.1","url":"https://cdn.test/p.deb",)" + sig + R"(,"version":"9.0.0"})", "duplicate field `version`"},
      {R"({"version":"0.1.2","platforms":{"linux-x86_64":{"url":"https://a.test/1","url":"https://a.test/2","signature":"c2ln"}}})",
       "duplicate field `url`"},
      {R"({"version":"0.1.2","notes":"\udc00","url":"https://cdn.test/p.deb",)" + sig + "}",
       "the update response is not JSON (at byte 28)"},
      {"<html>", "the update response is not JSON (at byte 1)"},
      {"", "the update response is not JSON (at byte 1)"},
  };
  for (const auto& c : cases) {
    auto r = read_release_manifest(c.body);
    if (c.outcome == "ok") {
      ASSERT_TRUE(r) << c.body << ": " << text_of(r);
      EXPECT_EQ(r->version.text, c.version);
    } else {
      ASSERT_FALSE(r) << c.body;
      // A prefix match lets errors such as "invalid value for `url`: " carry any detail after the
      // colon.
      EXPECT_TRUE(r.error().text.starts_with(c.outcome)) << c.body << " gave " << r.error().text;
      // not_json is set exactly for the errors from the strict JSON reader.
      EXPECT_EQ(r.error().not_json, c.outcome.starts_with("the update response is not JSON"));
    }
  }
}

TEST(ReleaseManifestReader, PackageOfTheFirstPlatformKeyPresent) {
  // The keys go from most to least specific, and pick_package takes the first one present whatever
  // the map's order, as the first case shows.
  const auto keys = platform_keys("linux", "x86_64", "deb");
  ASSERT_EQ(keys, (std::vector<std::string>{"linux-x86_64-deb", "linux-x86_64"}));
  auto entry = [](const std::string& url) { return nlohmann::json{{"url", url}, {"signature", "c2ln"}}; };
  struct Case {
    nlohmann::json platforms;
    std::string outcome;  // the chosen address or the error text
  };
  // Plain http is accepted for the package address, while file and ftp are refused and the error
  // names the scheme.
  const std::vector<Case> cases = {
      {{{"linux-x86_64", entry("https://a.test/plain")}, {"linux-x86_64-deb", entry("https://a.test/deb")}},
       "https://a.test/deb"},
      {{{"linux-x86_64", entry("https://a.test/plain")}}, "https://a.test/plain"},
      {{{"darwin-aarch64", entry("https://a.test/mac")}},
       R"(None of the fallback platforms `["linux-x86_64-deb", "linux-x86_64"]` were found in the response `platforms` object)"},
      {{{"linux-x86_64", entry("http://a.test/plain")}}, "http://a.test/plain"},
      {{{"linux-x86_64", entry("file:///tmp/p.deb")}}, "the package address must use https or http, not `file`"},
      {{{"linux-x86_64", entry("ftp://a.test/p.deb")}}, "the package address must use https or http, not `ftp`"},
  };
  for (const auto& c : cases) {
    nlohmann::json doc = {{"version", "0.2.0"}, {"platforms", c.platforms}};
    auto m = read_release_manifest(doc.dump());
    ASSERT_TRUE(m) << m.error().text;
    auto picked = pick_package(*m, keys);
    EXPECT_EQ(picked ? picked->url : picked.error(), c.outcome) << doc.dump();
  }
}

// Ten thousand unrelated platforms do not hide the one matching key.
TEST(ReleaseManifestReader, TenThousandPlatformsAndAHugeVersion) {
  nlohmann::json platforms = nlohmann::json::object();
  for (int i = 0; i < 10'000; ++i)
    platforms[fmt::format("other-{}", i)] = {{"url", fmt::format("https://a.test/{}", i)}, {"signature", "c2ln"}};
  platforms["linux-x86_64"] = {{"url", "https://a.test/ours"}, {"signature", "c2ln"}};
  auto m = read_release_manifest(nlohmann::json{{"version", "0.2.0"}, {"platforms", platforms}}.dump());
  ASSERT_TRUE(m) << m.error().text;
  auto picked = pick_package(*m, platform_keys("linux", "x86_64", "deb"));
  ASSERT_TRUE(picked);
  EXPECT_EQ(picked->url, "https://a.test/ours");

  auto huge = read_release_manifest(nlohmann::json{{"version", std::string(5000, '7') + ".0.0"}, {"url", "https://a.test/p"},
                                                   {"signature", "c2ln"}}.dump());
  ASSERT_FALSE(huge);
  // A 5000-digit major gives this fixed message instead of echoing the number.
  EXPECT_EQ(huge.error().text, "invalid value for `version`: the major number is too large");
}

TEST(Endpoint, PlaceholdersInBothForms) {
  // Values are inserted as given: the already encoded "%2B" stays as it is and is not encoded
  // again.
  const std::vector<Placeholder> values = {{"current_version", "0.1.1%2Bb"}, {"target", "linux"}, {"arch", "x86_64"}};
  EXPECT_EQ(fill_placeholders("https://h/u/{{current_version}}/{{target}}/{{arch}}", values),
            "https://h/u/0.1.1%2Bb/linux/x86_64");
  // The percent-encoded braces %7B%7B...%7D%7D count as placeholders just like the plain {{...}}
  // form, and both forms can appear in one address.
  EXPECT_EQ(fill_placeholders("https://h/u/%7B%7Bcurrent_version%7D%7D/%7B%7Btarget%7D%7D/%7B%7Barch%7D%7D?t={{target}}", values),
            "https://h/u/0.1.1%2Bb/linux/x86_64?t=linux");
  // A repeated placeholder is filled each time, and the single-brace {arch} is left alone.
  EXPECT_EQ(fill_placeholders("https://h/{{arch}}{{arch}}/{arch}", values), "https://h/x86_64x86_64/{arch}");
}

TEST(Endpoint, TheUpdaterIsMadeOnlyWithAnHttpsEndpointAndAKeyThatDecodes) {
  UpdaterSettings s;
  s.endpoint = "https://panel.test/api/v1/updates/desktop/{{current_version}}/{{target}}/{{arch}}";
  s.pubkey = UpdaterSettings::built_in().pubkey;
  s.current_version = "0.1.1+b1";
  auto made = Updater::create(s, Timings{}, nullptr);
  ASSERT_TRUE(made) << made.error();
  // The "+" in 0.1.1+b1 reaches the address as %2B, and the test expects target linux and arch
  // x86_64.
  EXPECT_EQ(made->request_url(), "https://panel.test/api/v1/updates/desktop/0.1.1%2Bb1/linux/x86_64");

  struct Case {
    std::string endpoint, pubkey, error;
  };
  const std::string key = s.pubkey;
  // Unlike package addresses, the endpoint must be https. A key cut short by one character fails
  // to decode just as text that is not base64 does.
  const std::vector<Case> cases = {
      {"", key, "no update endpoint configured"},
      {"http://panel.test/u", key, "the update endpoint must use https"},
      {"panel.test/u", key, "invalid update endpoint: "},
      {s.endpoint, "", "no public key configured"},
      {s.endpoint, "not base64!", "invalid public key: Invalid encoding in minisign data"},
      {s.endpoint, key.substr(0, key.size() - 1), "invalid public key: Invalid encoding in minisign data"},
  };
  for (const auto& c : cases) {
    UpdaterSettings bad = s;
    bad.endpoint = c.endpoint;
    bad.pubkey = c.pubkey;
    auto r = Updater::create(bad, Timings{}, nullptr);
    ASSERT_FALSE(r) << c.endpoint;
    EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
  }
}

TEST(Endpoint, TheBuiltInSettingsArePlaceholdersOfTheRightForm) {
  auto s = UpdaterSettings::built_in();
  // The built-in key is 152 characters long and decodes; the endpoint uses the TLS panel host and
  // keeps all three placeholders.
  EXPECT_EQ(s.pubkey.size(), 152u);
  EXPECT_EQ(s.current_version, "0.1.1");
  EXPECT_TRUE(s.endpoint.ends_with("/api/v1/updates/desktop/{{current_version}}/{{target}}/{{arch}}"));
  EXPECT_TRUE(s.endpoint.starts_with(std::string("https://") + s.tls.panel_host + "/"));
  EXPECT_TRUE(minisign::PublicKey::decode(s.pubkey));
}

TEST(StatusReason, CanonicalPhrases) {
  // These phrases follow the status line that a failed download reports, as in "404 Not Found"; a
  // code with no known phrase, such as 599, gives an empty string.
  EXPECT_EQ(reason_phrase(404), "Not Found");
  EXPECT_EQ(reason_phrase(503), "Service Unavailable");
  EXPECT_EQ(reason_phrase(599), "");
}

}  // namespace
}  // namespace korvanta::updater
