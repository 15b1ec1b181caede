// The update commands and the start-up check: their replies and log lines.
#include "commands/updates.h"
#include "lib/startup_update.h"
#include "platform/task.h"
#include "support/recording_app_handle.h"
#include "support/recording_logger.h"
#include "update_rig.h"
#include "updater/updater.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <future>

namespace korvanta {
namespace {

using Reply = testing::LoopbackHttpsServer::Reply;

// Waits for something another thread does; false after a minute (a guard against a hung test).
template <class Pred>
bool eventually(Pred pred) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Each test gets its own rig, Services and recorded logs; SetUp points the updater at the rig and
// builds the 0.1.2 package that newer() signs, so every case starts from the same state.
class UpdateCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both tools are needed to build and sign the package, so without them the whole fixture is
    // skipped rather than failing.
    if (!testing::have_program("minisign") || !testing::have_program("dpkg-deb"))
      GTEST_SKIP() << "minisign and dpkg-deb are needed";
    logs.clear();
    // Every context made by ctx() shares these settings, so a test that changes them, as
    // CheckForUpdates does with the key, changes every later command.
    services->updater = rig.settings();
    // A one-millisecond delay keeps the start-up check from holding up StartupCheckOnlyLogs.
    services->timings.startup_update_check_delay = std::chrono::milliseconds(1);
    std::filesystem::create_directories(rig.tmp / "build");
    package = testing::build_deb(rig.tmp / "build", "korvanta-desktop", "0.1.2");
  }

  // Each call makes a fresh AppState and RecordingAppHandle but hands over the one shared
  // Services.
  CommandContext ctx() const { return {std::make_shared<AppState>(), std::make_shared<testing::RecordingAppHandle>(), services}; }
  // Runs the command to completion on the rig's runtime and flattens the answer into one string,
  // for example "ok null" for an empty success or the bare error text on failure, so each case
  // compares with a single EXPECT_EQ.
  std::string answer(rt::Task<CommandAnswer> body) {
    // The task is taken by value into the coroutine, so it lives in the coroutine's frame until
    // block_on has finished awaiting it.
    auto a = rig.runtime.block_on([](rt::Task<CommandAnswer> b) -> rt::Task<std::optional<CommandAnswer>> {
      co_return co_await std::move(b);
    }(std::move(body)));
    return *a ? "ok " + (*a)->dump() : a->error();
  }
  // A manifest for 0.1.2 pointing at the package on the mirror host and signed with the rig's key;
  // the cases expect the checks to report it as available.
  std::string newer() const {
    return rig.manifest("0.1.2", rig.package_url(testing::kMirrorHost), rig.key.sign(package));
  }
  // Records of one target, as "LEVEL message".
  std::vector<std::string> lines(std::string_view target) {
    // Filtering by target keeps records from other targets out of the exact comparisons below.
    std::vector<std::string> out;
    for (const auto& r : logs.records())
      if (r.target == target) out.push_back(std::string(log::level_name(r.level)) + " " + r.message);
    return out;
  }

  testing::RecordingLogger& logs = testing::RecordingLogger::install();
  testing::UpdateRig rig;
  std::shared_ptr<Services> services = std::make_shared<Services>();
  std::filesystem::path package;
};

TEST_F(UpdateCommandsTest, CheckForUpdates) {
  struct Case {
    const char* why;
    std::vector<Reply> replies;
    std::string reply;
    std::vector<std::string> logged;
  };
  // A 204 reply means no release, a 200 carries the manifest, and a 500 ends in kNoValidRelease;
  // only the commands target is compared.
  const std::vector<Case> cases = {
      {"none", {{204, ""}}, "ok null", {"INFO No updates available"}},
      {"newer", {{200, newer()}}, "ok \"0.1.2\"", {"INFO Update available: 0.1.2"}},
      {"server error", {{500, ""}}, std::string(updater::kNoValidRelease),
       {"WARN Update check failed: Could not fetch a valid release JSON from the remote"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    logs.clear();
    // The server answers requests with these replies in order, one reply per request.
    rig.server.script(c.replies);
    EXPECT_EQ(answer(commands::check_for_updates(ctx())), c.reply);
    EXPECT_EQ(lines(log::target::kCommands), c.logged);
  }
  // Without an updater the reply is the reason, and nothing is logged.
  logs.clear();
  // With the key cleared, both commands reply with the reason, and the empty log shows that
  // neither reached the server.
  services->updater.pubkey.clear();
  EXPECT_EQ(answer(commands::check_for_updates(ctx())), "no public key configured");
  EXPECT_EQ(answer(commands::install_update(ctx())), "no public key configured");
  EXPECT_TRUE(logs.records().empty());
}

TEST_F(UpdateCommandsTest, InstallUpdate) {
  // A pkexec that exits 0 lets the install chain succeed at its first step.
  rig.tools.add("pkexec", "exit 0");
  struct Case {
    const char* why;
    std::vector<Reply> replies;
    std::string reply;
    std::vector<std::string> logged;
    bool installed;
  };
  // Only the last case gets as far as elevation. "download fails" shows that a 404 reply is turned
  // into its status code and reason phrase.
  const std::vector<Case> cases = {
      {"none", {{204, ""}}, "No update available", {}, false},
      {"check fails", {{500, ""}}, std::string(updater::kNoValidRelease), {}, false},
      {"download fails", {{200, newer()}, {404, ""}}, "Download request failed with status: 404 Not Found", {}, false},
      {"installed", {{200, newer()}, {200, testing::read_text(package)}}, "ok null",
       {"INFO Update 0.1.2 installed, restart required"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    logs.clear();
    // Removing the runs record makes tools.runs() reflect only this case.
    std::filesystem::remove(rig.tmp / "records" / "runs");
    rig.server.script(c.replies);
    EXPECT_EQ(answer(commands::install_update(ctx())), c.reply);
    EXPECT_EQ(lines(log::target::kCommands), c.logged);
    // The pkexec script runs only in the case that reaches installing.
    EXPECT_EQ(!rig.tools.runs().empty(), c.installed);
    // The number of requests equals the number of scripted replies: one for the check, and one
    // more only when a download is attempted.
    EXPECT_EQ(rig.server.requests().size(), c.replies.size());
  }
}

TEST_F(UpdateCommandsTest, StartupCheckOnlyLogs) {
  struct Case {
    const char* why;
    std::vector<Reply> replies;
    bool with_key;
    std::vector<std::string> logged;
  };
  const std::vector<Case> cases = {
      {"none", {{204, ""}}, true, {"INFO App is up to date"}},
      {"newer", {{200, newer()}}, true, {"INFO Update available: 0.1.2"}},
      {"server error", {{500, ""}}, true, {"WARN Update check failed: Could not fetch a valid release JSON from the remote"}},
      {"no updater", {}, false, {"WARN Updater not available: no public key configured"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    logs.clear();
    rig.server.script(c.replies);
    services->updater.pubkey = c.with_key ? rig.key.pubkey : "";
    // The start-up check returns nothing, so only its log lines and the request count can be
    // compared.
    rig.runtime.block_on(check_update_on_startup(ctx()));
    EXPECT_EQ(lines(log::target::kDesktop), c.logged);
    EXPECT_EQ(rig.server.requests().size(), c.replies.size());  // nothing is downloaded
  }
}

TEST_F(UpdateCommandsTest, ASecondInstallWaitsForTheFirst) {
  // The first pkexec holds on until the test opens its gate.
  const auto gate = rig.tmp / "gate";
  // Reading a FIFO blocks until a writer opens it, so the pkexec script stops between "start" and
  // "end" until the test writes one line.
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  rig.tools.add("pkexec", "echo start >> \"$R/order\"; read line < '" + gate.string() + "'; echo end >> \"$R/order\"");
  const std::string bytes = testing::read_text(package);
  // Each install makes a check request and then a download, in this order.
  rig.server.script({{200, newer()}, {200, bytes}, {200, newer()}, {200, bytes}});

  // The call runs on its own thread because answer() blocks until the install ends.
  auto first = std::async(std::launch::async, [&] { return answer(commands::install_update(ctx())); });
  const auto order = rig.tmp / "records" / "order";
  // The order file appears only once the first pkexec has started, so by then the first install
  // has downloaded and is inside the gate.
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(order); }));
  auto second = std::async(std::launch::async, [&] { return answer(commands::install_update(ctx())); });
  // The second queues behind the first, which is still installing.
  auto install_gate = services->updater.install_gate;
  // has_waiters() shows that the second install is queued on the same gate as the first.
  ASSERT_TRUE(eventually([&] { return install_gate->has_waiters(); }));
  // Only two requests so far: the second install is still waiting at the gate and has not even
  // checked, so the gate is taken before the check.
  EXPECT_EQ(rig.server.requests().size(), 2u);
  // Each write opens the FIFO once and releases one blocked read, so the two installs are let
  // through one at a time.
  testing::write_text(gate, "go\n");
  EXPECT_EQ(first.get(), "ok null");
  testing::write_text(gate, "go\n");
  EXPECT_EQ(second.get(), "ok null");
  // start and end come strictly in pairs, so the two pkexec runs never overlapped.
  EXPECT_EQ(testing::read_text(order), "start\nend\nstart\nend\n");
  EXPECT_EQ(rig.server.requests().size(), 4u);
}

}  // namespace
}  // namespace korvanta
