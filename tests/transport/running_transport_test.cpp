/*
 * Tests how RunningTransport stops and releases its engine processes and config files, how
 * write_private_file creates owner-only files, and ConfigFile's one-shot deletion. Stopping kills
 * the processes but keeps the configs. Releasing a handle deletes its config files, and moving a
 * handle passes that duty on, so only the last owner releases.
 */
#include "platform/exit_status.h"
#include "platform/runtime.h"
#include "platform/timings.h"
#include "support/recording_logger.h"
#include "support/temp_dir.h"
#include "transport/engine_config.h"
#include "transport/private_file.h"
#include "transport/running_transport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

namespace korvanta {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Ends only when killed, and its output is discarded, so try_wait stays empty while it runs.
Child sleeper() {
  auto child = Child::spawn({.argv = {"sleep", "1000"}, .stdout_mode = Stdio::Null, .stderr_mode = Stdio::Null});
  EXPECT_TRUE(child.ok());
  return std::move(*child);
}

void touch(const fs::path& p) { std::ofstream(p) << "{}"; }

// stop sends SIGKILL to both processes and awaits them, but leaves the config file in place.
TEST(RunningTransport, StopKillsBothProcessesAndKeepsTheHandle) {
  rt::Runtime runtime(2);
  TempDir dir;
  RunningTransport t;
  t.process = sleeper();
  t.secondary_process = sleeper();
  touch(dir / "a.json");
  t.config = ConfigFile(dir / "a.json");
  runtime.block_on(t.stop());
  EXPECT_EQ(exit_status_text(*t.secondary_process->try_wait()), "signal: 9 (SIGKILL)");
  EXPECT_EQ(exit_status_text(*t.process.try_wait()), "signal: 9 (SIGKILL)");
  EXPECT_TRUE(fs::exists(dir / "a.json"));
  // A second stop on ended processes returns at once.
  runtime.block_on(t.stop());
}

// gone.json was never created. Releasing still deletes second.json, and the missing file produces
// no log record.
TEST(RunningTransport, ReleaseDeletesLeftoversEvenWhenOneIsAlreadyGone) {
  auto& logger = testing::RecordingLogger::install();
  logger.clear();
  TempDir dir;
  touch(dir / "second.json");
  {
    RunningTransport t;
    t.process = sleeper();
    t.config = ConfigFile(dir / "gone.json");
    t.secondary_config = ConfigFile(dir / "second.json");
  }
  EXPECT_FALSE(fs::exists(dir / "second.json"));
  EXPECT_TRUE(logger.records().empty());
}

// Each move passes on the process, the config and http_port. Neither moved-from handle releases
// anything, so the file and the process outlive the block until last is reset.
TEST(RunningTransport, OnlyTheLastOwnerReleases) {
  TempDir dir;
  touch(dir / "left.json");
  std::optional<RunningTransport> last;
  {
    RunningTransport first;
    first.process = sleeper();
    first.config = ConfigFile(dir / "left.json");
    first.http_port = 10801;
    RunningTransport second = std::move(first);
    last = std::move(second);
  }
  EXPECT_TRUE(fs::exists(dir / "left.json"));
  EXPECT_EQ(last->http_port, 10801);
  EXPECT_FALSE(last->process.try_wait().has_value());
  last.reset();
  EXPECT_FALSE(fs::exists(dir / "left.json"));
}

TEST(PrivateFile, IsOwnerOnlyWhateverTheUmaskAndReplacesWhatWasThere) {
  TempDir dir;
  // With a umask of 0, any permission bits beyond 0600 would show. The file old.json starts at
  // mode 0777, and link.json is a symlink. Each name must end as a regular 0600 file that holds
  // only the new text.
  mode_t old = umask(0);
  std::ofstream(dir / "old.json") << "old content that is longer";
  fs::permissions(dir / "old.json", fs::perms::all);
  fs::create_symlink(dir / "target", dir / "link.json");
  touch(dir / "target");
  for (const char* name : {"new.json", "old.json", "link.json"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(write_private_file(dir / name, "{\"k\":1}").ok());
    struct stat st;
    ASSERT_EQ(lstat((dir / name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    std::ifstream in(dir / name);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{\"k\":1}");
  }
  umask(old);
  // The symlink's target was not written through.
  std::ifstream target(dir / "target");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(target), {}), "{}");

  // Without a parent directory, the write fails with the open's errno.
  auto missing = write_private_file(dir / "no-such-dir" / "x.json", "x");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

// waiting holds until the first removal attempt. A failed removal logs one Warn under the given
// target with the program name and keeps the path as leftover. Later attempts do nothing, and
// remove_now clears the leftover.
TEST(ConfigFile, ADeletionThatFailsIsLeftOverUntilTheHandleGoes) {
  auto& logger = testing::RecordingLogger::install();
  logger.clear();
  TempDir dir;
  touch(dir / "present.json");
  ConfigFile present(dir / "present.json");
  EXPECT_TRUE(present.waiting());
  present.remove_once_read(log::target::kXray, "xray");
  EXPECT_FALSE(fs::exists(dir / "present.json"));
  EXPECT_FALSE(present.waiting());
  EXPECT_EQ(present.leftover(), std::nullopt);
  EXPECT_TRUE(logger.records().empty());

  ConfigFile absent(dir / "absent.json");
  absent.remove_once_read(log::target::kNaive, "naive");
  EXPECT_EQ(absent.leftover(), dir / "absent.json");
  EXPECT_FALSE(absent.waiting());
  auto records = logger.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Warn);
  EXPECT_EQ(records[0].target, log::target::kNaive);
  EXPECT_EQ(records[0].message, "failed to remove naive config file: No such file or directory (os error 2)");
  // The deletion is tried once; the handle's release takes the leftover.
  absent.remove_once_read(log::target::kNaive, "naive");
  EXPECT_EQ(logger.records().size(), 1u);
  absent.remove_now();
  EXPECT_EQ(absent.leftover(), std::nullopt);
}

}  // namespace
}  // namespace korvanta
