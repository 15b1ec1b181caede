#include "updater/verified_package.h"

#include "platform/exit_status.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/text_file.h"
#include "platform/unique_fd.h"
#include "updater/install_step.h"
#include "updater/sha256.h"
#include "updater/sigpipe_held.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

namespace korvanta::updater {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kArchiveStart = "!<arch>\ndebian-binary";
// More than two fields of a real package ever take; the rest of a longer answer is dropped.
constexpr std::size_t kMaxFieldsOutput = 64 << 10;

PackageFields parse_fields(std::string_view out) {
  PackageFields fields;
  while (!out.empty()) {
    auto lf = out.find('\n');
    std::string_view line = out.substr(0, lf);
    out = lf == std::string_view::npos ? std::string_view() : out.substr(lf + 1);
    if (line.starts_with("Package: ")) fields.package = std::string(line.substr(9));
    if (line.starts_with("Version: ")) fields.version = std::string(line.substr(9));
  }
  return fields;
}

// `dpkg-deb -f /dev/stdin Package Version`, fed the bytes as they are read. It stops reading
// once it has the control member; its answer is drained by a thread of its own, so a long one
// cannot hold it up while the feed waits for it to read.
class FieldReader {
 public:
  explicit FieldReader(const fs::path& dpkg_deb) : dpkg_deb_(dpkg_deb) {}
  ~FieldReader() {
    in_.reset();
    if (child_.valid()) (void)child_.kill();
    if (drain_.joinable()) drain_.join();
  }
  FieldReader(const FieldReader&) = delete;
  FieldReader& operator=(const FieldReader&) = delete;

  void start() {
    SpawnOptions options{.argv = {dpkg_deb_.string(), "-f", "/dev/stdin", "Package", "Version"},
                         .stdout_mode = Stdio::Pipe,
                         .stderr_mode = Stdio::Null,
                         .stdin_mode = Stdio::Pipe};
    auto child = Child::spawn(options);
    if (!child) {
      start_error_ = child.error();
      return;
    }
    child_ = std::move(*child);
    in_ = child_.take_stdin_fd();
    drain_ = std::thread([this, out = child_.take_stdout_fd()] {
      char piece[4096];
      for (;;) {
        ssize_t n = ::read(out.get(), piece, sizeof piece);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (out_.size() < kMaxFieldsOutput)
          out_.append(piece, std::min(static_cast<std::size_t>(n), kMaxFieldsOutput - out_.size()));
      }
    });
  }

  // A write that fails means dpkg-deb has stopped reading: it has what it needs, or has ended.
  void feed(std::string_view piece) {
    if (in_.valid() && !piece.empty() && write_all(in_.get(), piece)) in_.reset();
  }

  Result<PackageFields, std::string> finish() {
    if (start_error_) return err(fmt::format("failed to read the update package: {}", os_error_text(*start_error_)));
    in_.reset();
    const int status = child_.wait_blocking();
    drain_.join();
    if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0))
      return err(fmt::format("failed to read the update package: dpkg-deb: {}", exit_status_text(status)));
    return parse_fields(out_);
  }

 private:
  fs::path dpkg_deb_;
  Child child_;
  UniqueFd in_;
  std::thread drain_;
  std::string out_;
  std::optional<std::error_code> start_error_;
};

// Reads the descriptor from its start to its end, handing each piece to `take`.
Result<Unit, std::string> read_all(int fd, std::vector<char>& buf, const std::function<void(std::string_view)>& take) {
  if (::lseek(fd, 0, SEEK_SET) != 0) return err(os_error_text(errno));
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return err(os_error_text(errno));
    if (n == 0) return Unit{};
    take(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
}

}  // namespace

bool is_debian_archive(std::string_view head) { return head.size() >= kArchiveStart.size() && head.starts_with(kArchiveStart); }

Result<VerifiedPackage, std::string> verify_package(const fs::path& file, const minisign::PublicKey& key,
                                                    const minisign::Signature& signature, const fs::path& dpkg_deb) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return err(os_error_text(errno));
  std::vector<char> buf(256 << 10);

  // First pass: the signature, and the digest the install step will insist on.
  Sha256 sha;
  struct stat st {};
  minisign::Verifier signed_bytes(signature, ::fstat(fd.get(), &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0);
  std::string head;
  auto first = read_all(fd.get(), buf, [&](std::string_view piece) {
    sha.update(piece);
    signed_bytes.update(piece);
    if (head.size() < kArchiveStart.size()) head.append(piece.substr(0, kArchiveStart.size() - head.size()));
  });
  if (!first) return err(std::move(first).error());
  auto verified = signed_bytes.finish(key);
  if (!verified) return err(std::move(verified).error());
  if (!is_debian_archive(head)) {
    log::warn(log::target::kUpdater, "update is not a valid deb package");
    return err(std::string(kInvalidFormat));
  }

  // Second pass, for dpkg-deb alone: it never reads bytes whose signature was not checked, and
  // the same digest shows that what it read is what was verified.
  const std::string digest = sha.hex();
  const SigpipeHeld held;
  FieldReader fields(dpkg_deb);
  fields.start();
  Sha256 again;
  auto second = read_all(fd.get(), buf, [&](std::string_view piece) {
    again.update(piece);
    fields.feed(piece);
  });
  if (!second) return err(std::move(second).error());
  if (again.hex() != digest) return err(std::string(install_step::kNotVerifiedText));
  auto read = fields.finish();
  if (!read) return err(std::move(read).error());
  return VerifiedPackage{std::move(*read), digest};
}

}  // namespace korvanta::updater
