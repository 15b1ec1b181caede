/*
 * Tests how the subscription link is stored: the config file's written form and reading rules,
 * LinkStorage over a keyring StoreDouble whose write, read and remove modes can work, refuse or
 * throw, and the set, get and clear commands built on it. The fallback cases check that the link
 * moves to a 0600 config file with one warning, while set and clear empty AppState's cached config
 * and transports. Two further tests use a real Secret Service entry and the product dispatcher.
 * Throughout, no log record or error reply may carry the token.
 */
#include "commands/link.h"
#include "config/app_config.h"
#include "config/link_storage.h"
#include "lib/dispatcher.h"
#include "support/recording_app_handle.h"
#include "support/recording_logger.h"
#include "support/temp_dir.h"
#include "store_double.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <future>
#include <sstream>

namespace korvanta {
namespace {

using testing::StoreDouble;
using Mode = StoreDouble::Mode;

// A distinctive token, so that expect_secret_free can search for it.
constexpr const char* kToken = "tOkEn-5ecret-77";
const std::string kLink = std::string("https://panel.example/sub/") + kToken;

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Keeps the permission bits, including setuid, setgid and sticky. stat's result is not checked, so
// a missing path reads as 0.
unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Runs a task to its end from the test thread (answers need not be default-constructible).
template <class T>
T wait(rt::Runtime& runtime, rt::Task<T> task) {
  // The task is passed as a parameter, so the wrapping coroutine's frame owns it while block_on
  // runs.
  auto out = runtime.block_on([](rt::Task<T> t) -> rt::Task<std::optional<T>> { co_return co_await std::move(t); }(
      std::move(task)));
  return std::move(*out);
}

// Its start fails unconditionally. It serves only as an entry in the cached transports, whose
// removal cache_empty detects.
class FakeTransport : public Transport {
 public:
  std::string name() const override { return "fake"; }
  Result<RunningTransport, TransportError> start(const rt::Executor&, std::uint16_t) const override {
    return err(TransportError{TransportError::Kind::StartFailed, "not here"});
  }
};

TEST(AppConfigFile, WrittenForm) {
  struct Case {
    std::optional<std::string> link;
    std::string bytes;
  };
  const Case cases[] = {
      {std::nullopt, "{}"},
      {"https://a/b", "{\n  \"subscription_url\": \"https://a/b\"\n}"},
      {std::string("q\"b\\s/\b\t\n\f\r\x01\x1f\xC3\xA9", 15),
       "{\n  \"subscription_url\": \"q\\\"b\\\\s/\\b\\t\\n\\f\\r\\u0001\\u001f\xC3\xA9\"\n}"},
      {"", "{\n  \"subscription_url\": \"\"\n}"},
      {std::string("n\0d\x7f", 4), "{\n  \"subscription_url\": \"n\\u0000d\x7f\"\n}"},
      {"https://пример.рф/подписка?ключ=\"ё\"",
       "{\n  \"subscription_url\": \"https://пример.рф/подписка?ключ=\\\"ё\\\"\"\n}"},
  };
  for (const auto& c : cases) {
    AppConfig config{c.link};
    EXPECT_EQ(encode_app_config(config), c.bytes);
    EXPECT_EQ(decode_app_config(c.bytes), config) << c.bytes;
  }
}

// Members other than subscription_url need only valid grammar, so duplicates, out-of-range numbers
// and lone surrogates inside them are accepted. The link must be a string or null, valid UTF-8
// without a lone surrogate, and appear only once. A one-element array holding a string or null
// also counts as a config, while trailing bytes and empty input are refused.
TEST(AppConfigFile, ReadingRules) {
  struct Case {
    std::string text;
    std::optional<AppConfig> read;
  };
  const AppConfig none{};
  const AppConfig x{"x"};
  const Case cases[] = {
      {R"({"subscription_url":null,"theme":"dark"})", none},
      {R"({"other":{"deep":[[[[{"a":1,"a":2}]]]]},"subscription_url":"x"})", x},
      {R"({"other":[1e400,-1e400],"subscription_url":"x"})", x},
      // An ignored member needs only the grammar, which allows a lone surrogate escape.
      {R"({"other":"\udc00","subscription_url":"x"})", x},
      {R"({"\ud800":["\udbff\u0041"],"subscription_url":"x"})", x},
      {R"({"subscription_url":"x\ud800"})", std::nullopt},
      {"{}", none},
      {R"(["x"])", x},
      {"[null]", none},
      {" \n\t{\"subscription_url\":\"x\"}\r\n ", x},
      {R"({"subscription_url":"x","subscription_url":"y"})", std::nullopt},
      {"[]", std::nullopt},
      {R"(["x","y"])", std::nullopt},
      {R"({"subscription_url":5})", std::nullopt},
      {R"({"subscription_url":["x"]})", std::nullopt},
      {R"([5])", std::nullopt},
      {R"("x")", std::nullopt},
      {R"({"subscription_url":"x"} x)", std::nullopt},
      {std::string(R"({"subscription_url":"x"})") + '\0' + "\xFF", std::nullopt},
      {R"({"subscription_url":"x","other":1e})", std::nullopt},
      {"{\"subscription_url\":\"\xFF\"}", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_app_config(c.text), c.read) << c.text;
}

class LinkFixture : public ::testing::Test {
 protected:
  rt::Runtime runtime{2};
  testing::TempDir tmp;
  std::shared_ptr<StoreDouble> store = std::make_shared<StoreDouble>();
  LinkStorage storage{store, tmp / "data" / "korvanta"};
  // No services here: with_storage adds them to a copy of this context for each command.
  CommandContext ctx{std::make_shared<AppState>(), std::make_shared<testing::RecordingAppHandle>(), nullptr};
  testing::RecordingLogger& logs = testing::RecordingLogger::install();

  void SetUp() override { logs.clear(); }

  // Puts a config and one transport in the shared state, so that cache_empty can show whether a
  // command dropped both.
  void fill_cache() {
    runtime.block_on([](std::shared_ptr<AppState> s) -> rt::Task<void> {
      auto st = co_await s->lock();
      st->config = SubscriptionConfig{};
      st->transports.push_back(std::make_shared<FakeTransport>());
    }(ctx.state));
  }
  bool cache_empty() {
    return runtime.block_on([](std::shared_ptr<AppState> s) -> rt::Task<bool> {
      auto st = co_await s->lock();
      co_return !st->config && st->transports.empty();
    }(ctx.state));
  }
  std::string config_file() { return slurp(storage.data_dir / "config.json"); }
  std::vector<std::string> warnings() {
    std::vector<std::string> out;
    for (const auto& r : logs.records())
      if (r.level == log::Level::Warn) out.push_back(r.message);
    return out;
  }
  // The commands see the storage as the test last set it.
  CommandContext with_storage() {
    CommandContext c = ctx;
    c.services = std::make_shared<Services>(Services{.links = storage});
    return c;
  }
  CommandAnswer set(std::string url) { return wait(runtime, commands::set_subscription_url(with_storage(), url)); }
  CommandAnswer clear() { return wait(runtime, commands::clear_credentials(with_storage())); }
  CommandAnswer get() { return wait(runtime, commands::get_subscription_url(with_storage())); }
  // Reads through LinkStorage directly, without a command, so it shows where the link actually
  // lives.
  std::optional<std::string> load() { return runtime.block_on(load_subscription_url(storage)); }

  // No record and no reply may carry the link or its token.
  void expect_secret_free(const CommandAnswer& a) {
    for (const auto& r : logs.records()) EXPECT_EQ(r.message.find(kToken), std::string::npos) << r.message;
    if (!a) {
      EXPECT_EQ(a.error().find(kToken), std::string::npos) << a.error();
    }
  }
};

// With neither a store entry nor a file, get answers JSON null and logs nothing.
TEST_F(LinkFixture, NothingStoredGivesNullAndNoLog) {
  auto a = get();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->dump(), "null");
  EXPECT_TRUE(logs.records().empty());
}

// Any store value, even an empty string, wins over the file's link. Only after the entry is gone
// does the file's link show.
TEST_F(LinkFixture, StoreValueWinsEvenWhenEmpty) {
  store->value = "";
  ASSERT_TRUE(wait(runtime, save_app_config(AppConfig{"https://file/t"}, storage.data_dir)));
  EXPECT_EQ(get()->dump(), "\"\"");
  store->value.reset();
  EXPECT_EQ(get()->dump(), "\"https://file/t\"");
}

// The link is stored exactly as given, surrounding whitespace included. The file is rewritten as
// "{}", the cache is emptied, and one info record is logged with no warning.
TEST_F(LinkFixture, SetStoresInTheKeyringAndWritesAnEmptyFile) {
  fill_cache();
  auto a = set("  " + kLink + "\t");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->dump(), "null");
  EXPECT_EQ(store->value, "  " + kLink + "\t");
  EXPECT_EQ(config_file(), "{}");
  EXPECT_TRUE(cache_empty());
  EXPECT_TRUE(logs.contains("subscription URL updated"));
  EXPECT_TRUE(warnings().empty());
  expect_secret_free(a);
}

// Either place would keep a link cut at its NUL: nothing changes, wherever the link lives.
TEST_F(LinkFixture, LinkWithNulIsRefusedAndTheStoredOneStays) {
  const std::string with_nul = kLink + std::string("\0x", 2);
  // Works keeps the first link in the store, while Refuses pushes it into the file. In both cases
  // the refused link changes neither the file, nor what load returns, nor the cache.
  for (auto write_mode : {Mode::Works, Mode::Refuses}) {
    store->reset();
    store->write_mode = write_mode;
    ASSERT_TRUE(set(kLink));
    const auto file_before = config_file();
    fill_cache();
    logs.clear();
    auto a = set(with_nul);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error(), commands::kLinkWithNul);
    EXPECT_EQ(config_file(), file_before);
    EXPECT_EQ(load(), kLink);
    EXPECT_FALSE(cache_empty());
    EXPECT_FALSE(logs.contains("subscription URL updated"));
    expect_secret_free(a);
  }
}

TEST_F(LinkFixture, BlankLinkDeletesTheEntry) {
  // Blank here means empty or Unicode White_Space only, which includes multi-byte spaces. Each
  // blank deletes the store entry, writes "{}" and empties the cache.
  for (const char* blank : {"   ", "", "\t\n", "\xE3\x80\x80\xC2\xA0"}) {
    store->value = kLink;
    fill_cache();
    auto a = set(blank);
    ASSERT_TRUE(a);
    EXPECT_FALSE(store->value);
    EXPECT_EQ(config_file(), "{}");
    EXPECT_TRUE(cache_empty());
  }
  EXPECT_TRUE(commands::is_blank("\xE2\x80\x8A\xE2\x80\xA8"));
  EXPECT_FALSE(commands::is_blank("\xE2\x80\x8B"));  // zero width space is no White_Space
}

TEST_F(LinkFixture, StoreFailuresFallBackToTheFile) {
  struct Case {
    const char* why;
    Mode write_mode;
    bool forget;
    std::string warning;
  };
  // Three ways a keyring save can fail: a refusal, a throwing task, and a reported success whose
  // read-back finds nothing because forget_writes drops the value. Each leads to the link being
  // written to a 0600 file with exactly one warning, and set still succeeds.
  const Case cases[] = {
      {"store refuses", Mode::Refuses, false, "secure store save failed: keyring error: access denied"},
      {"task fails", Mode::Throws, false, "secure store task panicked: blocking task failed: store worker died"},
      {"read-back empty", Mode::Works, true, "keyring save reported success but readback failed"},
  };
  for (const auto& c : cases) {
    logs.clear();
    store->reset();
    store->write_mode = c.write_mode;
    store->forget_writes = c.forget;
    auto a = set(kLink);
    ASSERT_TRUE(a) << c.why;
    EXPECT_EQ(warnings(), std::vector<std::string>{c.warning}) << c.why;
    EXPECT_EQ(config_file(), encode_app_config(AppConfig{kLink})) << c.why;
    EXPECT_EQ(mode_of(storage.data_dir / "config.json"), 0600u);
    expect_secret_free(a);
  }
  // A later read: no entry reads the file silently, a refused read warns first.
  logs.clear();
  // The store has no entry here, so the file is read without a warning.
  EXPECT_EQ(load(), kLink);
  EXPECT_TRUE(logs.records().empty());
  store->read_mode = Mode::Refuses;
  EXPECT_EQ(load(), kLink);
  EXPECT_EQ(warnings(), std::vector<std::string>{
                            "secure store read failed: keyring error: access denied, trying config file fallback"});
  logs.clear();
  store->read_mode = Mode::Throws;
  EXPECT_EQ(load(), kLink);
  EXPECT_EQ(warnings(), std::vector<std::string>{"secure store task panicked: blocking task failed: store worker died"});
}

// A successful write whose read-back is refused is still treated as a failed save, so the link
// goes to the file.
TEST_F(LinkFixture, ReadBackFailureAfterWriteKeepsLinkInFile) {
  store->read_mode = Mode::Refuses;
  ASSERT_TRUE(set(kLink));
  EXPECT_EQ(warnings(), std::vector<std::string>{"keyring save reported success but readback failed"});
  EXPECT_EQ(decode_app_config(config_file()), AppConfig{kLink});
}

TEST_F(LinkFixture, DeleteFailuresAreOnlyLogged) {
  struct Case {
    Mode mode;
    std::string warning;
  };
  const Case cases[] = {
      {Mode::Refuses, "keyring delete failed: keyring error: access denied"},
      {Mode::Throws, "keyring delete task panicked: blocking task failed: store worker died"},
  };
  for (const auto& c : cases) {
    logs.clear();
    store->remove_mode = c.mode;
    // A blank link deletes the entry. A failed removal only warns, and the file is still reset to
    // "{}".
    auto a = set(" ");
    ASSERT_TRUE(a);
    EXPECT_EQ(warnings(), std::vector<std::string>{c.warning});
    EXPECT_EQ(config_file(), "{}");
  }
}

// Since the store refuses, set must write the file. Creating the folder fails under a regular file
// (ENOTDIR) and on the file itself (EEXIST), and the reply is that mkdir error's own text. The
// cache survives the failure.
TEST_F(LinkFixture, UnwritableFolderFailsSetAndKeepsTheCache) {
  std::ofstream(tmp / "file") << "x";
  struct Case {
    std::filesystem::path data_dir;
    std::string error;  // the failing mkdir's own
  };
  const Case cases[] = {
      {tmp / "file" / "korvanta", "Not a directory (os error 20)"},
      {tmp / "file", "File exists (os error 17)"},
  };
  store->write_mode = Mode::Refuses;
  for (const auto& c : cases) {
    storage.data_dir = c.data_dir;
    fill_cache();
    auto a = set(kLink);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error(), c.error);
    EXPECT_FALSE(cache_empty());
    expect_secret_free(a);
  }
}

// Clearing removes the store entry, resets the file to "{}", empties the cache and logs once. A
// later get finds nothing.
TEST_F(LinkFixture, ClearEmptiesBothPlaces) {
  store->value = kLink;
  ASSERT_TRUE(wait(runtime, save_app_config(AppConfig{kLink}, storage.data_dir)));
  fill_cache();
  auto a = clear();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->dump(), "null");
  EXPECT_FALSE(store->value);
  EXPECT_EQ(config_file(), "{}");
  EXPECT_TRUE(cache_empty());
  EXPECT_TRUE(logs.contains("clearing all stored credentials"));
  EXPECT_EQ(get()->dump(), "null");
}

// Clear attempts both places, warns once per failure and joins the failures into one reply with ";
// ", listing the secure store before the config file. It empties the cache whatever failed.
TEST_F(LinkFixture, ClearReportsEveryFailureAndStillEmptiesTheCache) {
  std::ofstream(tmp / "file") << "x";
  struct Case {
    Mode remove_mode;
    bool bad_folder;
    std::string reply;
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {Mode::Works, true, "partial cleanup failures: config file: Not a directory (os error 20)",
       {"failed to clear config file: Not a directory (os error 20)"}},
      {Mode::Refuses, false, "partial cleanup failures: secure store: keyring error: access denied",
       {"failed to clear secure store: keyring error: access denied"}},
      {Mode::Throws, true,
       "partial cleanup failures: secure store task panic: blocking task failed: store worker died; config file: Not "
       "a directory (os error 20)",
       {"secure store task panicked: blocking task failed: store worker died",
        "failed to clear config file: Not a directory (os error 20)"}},
  };
  for (const auto& c : cases) {
    logs.clear();
    store->remove_mode = c.remove_mode;
    storage.data_dir = c.bad_folder ? tmp / "file" / "k" : tmp / "ok";
    fill_cache();
    auto a = clear();
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error(), c.reply);
    EXPECT_EQ(warnings(), c.warnings);
    EXPECT_TRUE(cache_empty());
  }
}

// Saving tightens an existing 0755 folder to 0700 and a 0644 file to 0600, and replaces the longer
// old contents completely. A truncated file or a missing folder loads as an empty config.
TEST_F(LinkFixture, FileAndFolderModes) {
  std::filesystem::create_directories(storage.data_dir);
  ::chmod(storage.data_dir.c_str(), 0755);
  std::ofstream(storage.data_dir / "config.json") << "old contents that are longer";
  ::chmod((storage.data_dir / "config.json").c_str(), 0644);
  ASSERT_TRUE(wait(runtime, save_app_config(AppConfig{}, storage.data_dir)));
  EXPECT_EQ(config_file(), "{}");
  EXPECT_EQ(mode_of(storage.data_dir), 0700u);
  EXPECT_EQ(mode_of(storage.data_dir / "config.json"), 0600u);
  std::ofstream(storage.data_dir / "config.json") << "{\"subscription_url\":";
  EXPECT_EQ(runtime.block_on(load_app_config(storage.data_dir)), AppConfig{});
  EXPECT_EQ(runtime.block_on(load_app_config(tmp / "missing")), AppConfig{});
}

// The real Secret Service of the private session this binary runs in.
TEST(SecretService, EntryRoundTrip) {
  rt::Runtime runtime{2};
  testing::TempDir tmp;
  auto store = secret_service_store(kStoreService, kStoreAccount);
  // Starts from no entry, whatever an earlier run left behind.
  ASSERT_TRUE(store->remove());
  auto empty = store->read();
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_FALSE(*empty);
  ASSERT_TRUE(store->remove()) << "no entry counts as success";
  ASSERT_TRUE(store->write("first"));
  ASSERT_TRUE(store->write(kLink)) << "a write replaces the value";
  EXPECT_EQ(store->read().value(), kLink);
  // The store would keep the text before the NUL and call that a success.
  auto cut = store->write(std::string("https://x/a\0b", 14));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().text(), "keyring error: the secret contains a NUL character");
  EXPECT_EQ(store->read().value(), kLink);
  // Entries are kept per account, so another account sees nothing.
  auto other = secret_service_store(kStoreService, "another_account");
  EXPECT_FALSE(other->read().value());

  LinkStorage storage{store, tmp / "korvanta"};
  CommandContext ctx{std::make_shared<AppState>(), std::make_shared<testing::RecordingAppHandle>(),
                     std::make_shared<Services>(Services{.links = storage})};
  // With a working store, set leaves the file as "{}" and load reads the link back from the
  // keyring.
  ASSERT_TRUE(wait(runtime, commands::set_subscription_url(ctx, "https://x/" + std::string(kToken))));
  EXPECT_EQ(slurp(tmp / "korvanta" / "config.json"), "{}");
  EXPECT_EQ(runtime.block_on(load_subscription_url(storage)), "https://x/" + std::string(kToken));
  ASSERT_TRUE(wait(runtime, commands::clear_credentials(ctx)));
  EXPECT_FALSE(store->read().value());
}

// The dispatcher routes the link commands to the product's storage: this process's HOME and
// session bus are private to the test.
TEST(LinkDispatch, CommandsAreRouted) {
  // The test needs a session bus for the product's Secret Service store.
  ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr);
  rt::Runtime runtime{2};
  CommandContext ctx{std::make_shared<AppState>(), std::make_shared<testing::RecordingAppHandle>(),
                     Services::product()};
  // dispatch_command reports through one of two callbacks, success with JSON text or failure with
  // error text. Each callback fulfils the shared promise, and fut.get blocks the test thread until
  // one of them runs.
  auto call = [&](std::string_view name, nlohmann::json args) {
    auto promise = std::make_shared<std::promise<std::pair<bool, std::string>>>();
    auto fut = promise->get_future();
    EXPECT_TRUE(dispatch_command(runtime.executor(), ctx, name, std::move(args),
                                 {[promise](std::string j) { promise->set_value({true, j}); },
                                  [promise](std::string t) { promise->set_value({false, t}); }}));
    return fut.get();
  };
  EXPECT_EQ(call("set_subscription_url", {{"url", kLink}}), std::make_pair(true, std::string("null")));
  EXPECT_EQ(call("get_subscription_url", nlohmann::json::object()), std::make_pair(true, "\"" + kLink + "\""));
  // An argument named "link" instead of "url" is refused, and the error names the expected `url`.
  auto bad = call("set_subscription_url", {{"link", kLink}});
  EXPECT_FALSE(bad.first);
  EXPECT_NE(bad.second.find("`url`"), std::string::npos) << bad.second;

  // A link with a NUL, as the page's message carries it: refused, and the stored one stays.
  const auto message = nlohmann::json::parse(
      R"({"cmd":"set_subscription_url","args":{"url":"https://127.0.0.1:8443/sub/a\u0000b"}})");
  ASSERT_EQ(message["args"]["url"].get<std::string>(), std::string("https://127.0.0.1:8443/sub/a\0b", 30));
  EXPECT_EQ(call("set_subscription_url", message["args"]), std::make_pair(false, std::string(commands::kLinkWithNul)));
  EXPECT_EQ(call("get_subscription_url", nlohmann::json::object()), std::make_pair(true, "\"" + kLink + "\""));
  // The product keeps its folder under HOME, and since the keyring holds the link, the file there
  // stays "{}".
  const auto data_dir = std::filesystem::path(std::getenv("HOME")) / ".local" / "share" / "korvanta";
  EXPECT_EQ(slurp(data_dir / "config.json"), "{}");
  EXPECT_EQ(call("clear_credentials", nlohmann::json::object()), std::make_pair(true, std::string("null")));
  EXPECT_EQ(call("get_subscription_url", nlohmann::json::object()), std::make_pair(true, std::string("null")));
}

}  // namespace
}  // namespace korvanta
