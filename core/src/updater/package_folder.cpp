#include "updater/package_folder.h"

#include "platform/xdg_dirs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace korvanta::updater {
namespace {

namespace fs = std::filesystem;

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

}  // namespace korvanta::updater
