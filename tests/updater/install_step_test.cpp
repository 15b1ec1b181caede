// The install step on its own, in the tests' build that takes its dpkg and the parent of its
// private folders first: what it refuses, and that it then runs no dpkg and leaves no folder.
#include "update_rig.h"
#include "platform/run_program.h"
#include "updater/install_step.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

namespace korvanta::updater {
namespace {

namespace fs = std::filesystem;

// The step is run as a program with the dpkg path, the parent of its folders, the package and the
// digest, and is judged by its exit status.
TEST(InstallStep, InstallsOnlyARegularFileWithTheDigestFromAFolderOfItsOwn) {
  testing::TempDir tmp;
  testing::StandIns tools(tmp / "bin");
  tools.add("dpkg", "exit 0");
  const std::string bytes = "!<arch>\ndebian-binary and the rest";
  const auto package = tmp / "package.deb";
  testing::write_text(package, bytes);
  // Most cases use the real digest, so each refusal is caused by the one thing that case changes.
  const std::string digest = testing::sha256_hex(bytes);

  const auto root = tmp / "root";
  const auto shared = tmp / "shared";
  fs::create_directories(root);
  fs::create_directories(shared);
  // Giving everyone write access to shared is what makes the step refuse it with kNoFolder.
  fs::permissions(shared, fs::perms::all);
  fs::create_directory_symlink(root, tmp / "root-link");
  fs::create_symlink(package, tmp / "link.deb");
  // A pipe with the package's name is refused as not verified, just as a symlink is.
  ASSERT_EQ(::mkfifo((tmp / "fifo.deb").c_str(), 0600), 0);

  struct Case {
    const char* why;
    fs::path package;
    std::string digest;
    fs::path parent;
    int status;
  };
  // An all-zero digest gives kNotVerified, while capital letters give kUsage, so a digest with
  // capitals is rejected as bad input before any hashing.
  const std::vector<Case> cases = {
      {"the package as verified", package, digest, root, 0},
      {"another digest", package, std::string(64, '0'), root, install_step::kNotVerified},
      {"a digest in capitals", package, std::string(64, 'A'), root, install_step::kUsage},
      {"a link in the package's place", tmp / "link.deb", digest, root, install_step::kNotVerified},
      {"a pipe in the package's place", tmp / "fifo.deb", digest, root, install_step::kNotVerified},
      {"no package", tmp / "missing.deb", digest, root, install_step::kNoPackage},
      {"a parent others may write in", package, digest, shared, install_step::kNoFolder},
      {"a parent that is a link", package, digest, tmp / "root-link", install_step::kNoFolder},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Removing the runs record makes tools.runs() show only this case's dpkg run.
    fs::remove(tmp / "records" / "runs");
    auto run = run_program(INSTALL_STEP, {(tools.dir() / "dpkg").string(), c.parent.string(), c.package.string(), c.digest});
    ASSERT_TRUE(run) << run.error();
    EXPECT_TRUE(WIFEXITED(run->wait_status));
    EXPECT_EQ(WEXITSTATUS(run->wait_status), c.status) << run->err;
    // dpkg runs only when the step exits 0; every refusal happens before it.
    EXPECT_EQ(tools.runs(), c.status == 0 ? std::vector<std::string>{"dpkg"} : std::vector<std::string>{});
    // Both folders are empty after every case, including the success, so whatever the step creates
    // inside them it also removes.
    EXPECT_TRUE(fs::is_empty(root));
    EXPECT_TRUE(fs::is_empty(shared));
  }
}

}  // namespace
}  // namespace korvanta::updater
