#include "naive/naive_config.h"
#include "naive/naive_proxy_url.h"
#include "support/temp_dir.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>

namespace korvanta {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

mode_t mode_of(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(NaiveProxyUrl, CredentialsArePercentEncodedAndTheDefaultPortLeftOut) {
  // A host the parser would read as something else: a path, a query, a fragment or credentials.
  auto moved = [](std::string_view host, int port) {
    return fmt::format("failed to start transport: invalid server URL: host `{}` with port {} gives another host or port",
                       host, port);
  };
  struct Case {
    std::string host;
    std::uint16_t port;
    std::string username, password;
    std::string url;  // or the error text
  };
  const Case cases[] = {
      {"proxy.example.com", 443, "us@er", "pa:ss", "https://us%40er:pa%3Ass@proxy.example.com/"},
      {"proxy.example.com", 8443, "u", "p", "https://u:p@proxy.example.com:8443/"},
      {"proxy.example.com", 443, "u", "", "https://u@proxy.example.com/"},
      {"proxy.example.com", 443, "", "", "https://proxy.example.com/"},
      {"proxy.example.com", 443, "", "secret", "https://:secret@proxy.example.com/"},
      {"Proxy.EXAMPLE.com", 443, "a b", "%/?#\"", "https://a%20b:%%2F%3F%23%22@proxy.example.com/"},
      {"bücher.example", 444, "юзер", "p", "https://%D1%8E%D0%B7%D0%B5%D1%80:p@xn--bcher-kva.example:444/"},
      {"[2001:db8::1]", 443, "u", "p", "https://u:p@[2001:db8::1]/"},
      {"2001:db8::1", 443, "u", "p", "failed to start transport: invalid server URL: invalid port number"},
      {"bad host.example", 443, "u", "p", "failed to start transport: invalid server URL: invalid domain character"},
      {"proxy.example/x", 8443, "u", "p", moved("proxy.example/x", 8443)},
      {"proxy.example?x", 8443, "u", "p", moved("proxy.example?x", 8443)},
      {"proxy.example#x", 443, "u", "p", moved("proxy.example#x", 443)},
      {"evil.example@proxy.example", 443, "u", "p", moved("evil.example@proxy.example", 443)},
      {":@proxy.example", 8443, "", "", moved(":@proxy.example", 8443)},
      {"proxy.exa\tmple", 443, "u", "p", moved("proxy.exa\tmple", 443)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    ProtocolServer s;
    s.host = c.host;
    s.port = c.port;
    s.username = c.username;
    s.password = c.password;
    auto url = naive_proxy_url(s);
    EXPECT_EQ(url.ok() ? *url : url.error().text(), c.url);
  }
}

TEST(NaiveConfig, ContentIsCompactWithSortedKeys) {
  EXPECT_EQ(naive_config_content("socks://127.0.0.1:10901", "https://u:p@h.example/"),
            R"({"listen":"socks://127.0.0.1:10901","padding":true,"proxy":"https://u:p@h.example/"})");
}

TEST(NaiveConfig, FolderFollowsTheCacheHome) {
  TempDir home;
  ScopedEnv h("HOME", home.path().c_str());
  struct Case {
    const char* xdg;
    fs::path dir;
  };
  const Case cases[] = {
      {"/var/cache/elsewhere", "/var/cache/elsewhere/korvanta-naive"},
      {"relative/cache", home / ".cache" / "korvanta-naive"},
      {"", home / ".cache" / "korvanta-naive"},
      {nullptr, home / ".cache" / "korvanta-naive"},
  };
  for (const auto& c : cases) {
    ScopedEnv x("XDG_CACHE_HOME", c.xdg);
    EXPECT_EQ(naive_config_dir(), c.dir);
  }
}

TEST(NaiveConfig, FileNamesCarryThePidAndTheTime) {
  auto a = naive_config_file_name();
  auto b = naive_config_file_name();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(a, m, std::regex(R"(naive-(\d+)-(\d+)\.json)"))) << a;
  EXPECT_EQ(m[1].str(), std::to_string(getpid()));
  EXPECT_NE(a, b);
  EXPECT_EQ(naive_config_path("/x/korvanta-naive", a), fs::path("/x/korvanta-naive") / a);
}

TEST(NaiveConfig, WriteMakesFolderAndFileOwnerOnly) {
  TempDir root;
  struct Case {
    fs::path dir;
    bool exists_wide;
  };
  const Case cases[] = {{root / "a" / "b" / "korvanta-naive", false}, {root / "wide" / "korvanta-naive", true}};
  for (const auto& c : cases) {
    if (c.exists_wide) {
      fs::create_directories(c.dir);
      fs::permissions(c.dir, fs::perms::all);
    }
    auto file = c.dir / "naive-1-2.json";
    ASSERT_TRUE(write_naive_config(c.dir, file, "{\"k\":\"v\"}").ok());
    EXPECT_EQ(mode_of(c.dir), 0700u);
    EXPECT_EQ(mode_of(file), 0600u);
    std::ifstream in(file);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{\"k\":\"v\"}");
  }
  std::ofstream(root / "plain") << "x";
  auto failed = write_naive_config(root / "plain" / "korvanta-naive", root / "plain" / "korvanta-naive" / "f.json", "{}");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "failed to start transport: Not a directory (os error 20)");
}

}  // namespace
}  // namespace korvanta
