#include "updater/package_folder.h"

#include "platform/exit_status.h"
#include "platform/run_program.h"
#include "platform/xdg_dirs.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace korvanta::updater {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kArchiveStart = "!<arch>\ndebian-binary";

// A new folder in `place` with the package file in it, open for writing; false when either
// cannot be made (nothing is left behind then).
bool try_place(const fs::path& place, fs::path& made, UniqueFd& writer) {
  std::string pattern = (place / "korvanta-update-XXXXXX").string();
  // mkdtemp creates the folder new, with mode 0700.
  if (!::mkdtemp(pattern.data())) return false;
  made = pattern;
  writer.reset(::open((made / "package.deb").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (writer.valid()) return true;
  std::error_code ec;
  fs::remove_all(made, ec);
  return false;
}

}  // namespace

Result<PackageFolder, std::string> PackageFolder::create(const std::vector<fs::path>& places) {
  for (const auto& place : places) {
    if (place.empty()) continue;
    fs::path made;
    UniqueFd writer;
    if (try_place(place, made, writer)) return PackageFolder(std::move(made), std::move(writer));
  }
  return err(std::string("failed to create temporary directory"));
}

PackageFolder::PackageFolder(PackageFolder&& o) noexcept
    : folder_(std::exchange(o.folder_, fs::path())), writer_(std::move(o.writer_)) {}

PackageFolder::~PackageFolder() {
  writer_.reset();
  if (folder_.empty()) return;
  std::error_code ec;
  fs::remove_all(folder_, ec);
}

std::vector<fs::path> default_package_places() {
  std::vector<fs::path> places;
  std::error_code ec;
  places.push_back(fs::temp_directory_path(ec));
  places.push_back(xdg_base_dir("XDG_CACHE_HOME", ".cache"));
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  places.push_back(ec ? fs::path() : exe.parent_path());
  return places;
}

bool is_debian_archive(std::string_view head) { return head.size() >= kArchiveStart.size() && head.starts_with(kArchiveStart); }

Result<std::string, std::string> read_head(const fs::path& file) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return err(os_error_text(errno));
  std::string head(kArchiveStart.size(), '\0');
  std::size_t got = 0;
  while (got < head.size()) {
    ssize_t n = ::read(fd.get(), head.data() + got, head.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return err(os_error_text(errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  head.resize(got);
  return head;
}

Result<PackageFields, std::string> read_package_fields(const fs::path& dpkg_deb, const fs::path& file) {
  auto run = run_program(dpkg_deb, {"-f", file.string(), "Package", "Version"});
  if (!run) return err(fmt::format("failed to read the update package: {}", run.error()));
  if (!run->success())
    return err(fmt::format("failed to read the update package: dpkg-deb: {}", exit_status_text(run->wait_status)));
  PackageFields fields;
  std::string_view out = run->out;
  while (!out.empty()) {
    auto lf = out.find('\n');
    std::string_view line = out.substr(0, lf);
    out = lf == std::string_view::npos ? std::string_view() : out.substr(lf + 1);
    if (line.starts_with("Package: ")) fields.package = std::string(line.substr(9));
    if (line.starts_with("Version: ")) fields.version = std::string(line.substr(9));
  }
  return fields;
}

}  // namespace korvanta::updater
