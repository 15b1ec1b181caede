// korvanta-install-update PACKAGE SHA256: the root side of an update's install, run by pkexec
// (under a polkit action of its own) or by sudo. The package waits in a folder of the client's
// user, where another process of that user could replace it while the password prompt was up, so
// only bytes with the digest the client took while verifying are installed: the file is copied
// into a new folder only root can write, hashed as it is copied, and that copy is what dpkg gets.
#include "platform/exit_status.h"
#include "platform/process.h"
#include "platform/text_file.h"
#include "platform/unique_fd.h"
#include "updater/install_step.h"
#include "updater/sha256.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace step = korvanta::updater::install_step;
using korvanta::os_error_text;
using korvanta::UniqueFd;

#ifdef KORVANTA_STEP_TOOLS_FROM_ARGUMENTS
// The tests' build only: dpkg and the parent of the private folders come first on the command line.
constexpr int kToolArguments = 2;
#else
// What root runs and where it keeps its copy are fixed here, never the caller's to choose.
constexpr const char* kDpkg = "/usr/bin/dpkg";
constexpr const char* kPrivateParent = "/var/cache/korvanta-desktop";
constexpr int kToolArguments = 0;
#endif

// dpkg and the maintainer scripts find their tools here, whatever PATH the caller had.
constexpr const char* kPath = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

int fail(int status, std::string_view text) {
  fmt::print(stderr, "korvanta-install-update: {}\n", text);
  return status;
}

// The folder the copy goes into, removed with the copy whatever became of the install.
struct PrivateFolder {
  fs::path path;
  ~PrivateFolder() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

// A new folder (0700) in `parent`, which is made when missing and must be ours alone to write in.
int make_private_folder(const fs::path& parent, PrivateFolder& made) {
  if (::mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(step::kNoFolder, fmt::format("{}: {}", parent.string(), os_error_text(errno)));
  struct stat st {};
  if (::lstat(parent.c_str(), &st) != 0)
    return fail(step::kNoFolder, fmt::format("{}: {}", parent.string(), os_error_text(errno)));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return fail(step::kNoFolder, fmt::format("{} is not a folder only this user can write", parent.string()));
  std::string pattern = (parent / "update-XXXXXX").string();
  if (!::mkdtemp(pattern.data()))
    return fail(step::kNoFolder, fmt::format("{}: {}", parent.string(), os_error_text(errno)));
  made.path = pattern;
  return 0;
}

// Copies `from` into `to`, which is new, and gives the digest of the bytes written. Nobody but
// this user can write in the folder of `to`, so these are the bytes dpkg will read.
int copy_hashing(int from, const fs::path& to, std::string& digest) {
  UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.valid()) return fail(step::kCopyFailed, fmt::format("{}: {}", to.string(), os_error_text(errno)));
  korvanta::updater::Sha256 sha;
  std::vector<char> buf(256 << 10);
  for (;;) {
    ssize_t n = ::read(from, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(step::kCopyFailed, fmt::format("reading the package: {}", os_error_text(errno)));
    if (n == 0) break;
    const std::string_view piece(buf.data(), static_cast<std::size_t>(n));
    if (auto e = korvanta::write_all(out.get(), piece))
      return fail(step::kCopyFailed, fmt::format("{}: {}", to.string(), os_error_text(e)));
    sha.update(piece);
  }
  if (::close(out.release()) != 0)
    return fail(step::kCopyFailed, fmt::format("{}: {}", to.string(), os_error_text(errno)));
  digest = sha.hex();
  return 0;
}

int install(const std::string& dpkg, const fs::path& parent, const fs::path& package, std::string_view expected) {
  if (!korvanta::updater::is_sha256_hex(expected)) return fail(step::kUsage, "the digest is not a SHA-256 in hex");
  ::umask(077);
  // A link in the package's place is not followed, nor a device or pipe read.
  UniqueFd in(::open(package.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!in.valid() && errno == ELOOP) return fail(step::kNotVerified, std::string(step::kNotVerifiedText));
  if (!in.valid()) return fail(step::kNoPackage, fmt::format("{}: {}", package.string(), os_error_text(errno)));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return fail(step::kNotVerified, std::string(step::kNotVerifiedText));

  PrivateFolder folder;
  if (int failed = make_private_folder(parent, folder)) return failed;
  const fs::path copy = folder.path / "package.deb";
  std::string digest;
  if (int failed = copy_hashing(in.get(), copy, digest)) return failed;
  in.reset();
  if (digest != expected) return fail(step::kNotVerified, std::string(step::kNotVerifiedText));

  korvanta::SpawnOptions options{.argv = {dpkg, "-i", copy.string()},
                                 .env = std::vector<std::string>{kPath},
                                 .stdout_mode = korvanta::Stdio::Inherit,
                                 .stderr_mode = korvanta::Stdio::Inherit};
  auto child = korvanta::Child::spawn(options);
  if (!child) return fail(1, fmt::format("{}: {}", dpkg, os_error_text(child.error())));
  const int status = child->wait_blocking();
  if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0))
    return fail(1, fmt::format("dpkg: {}", korvanta::exit_status_text(status)));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 + kToolArguments) return fail(step::kUsage, "usage: korvanta-install-update PACKAGE SHA256");
#ifdef KORVANTA_STEP_TOOLS_FROM_ARGUMENTS
  return install(argv[1], argv[2], argv[3], argv[4]);
#else
  return install(kDpkg, kPrivateParent, argv[1], argv[2]);
#endif
}
