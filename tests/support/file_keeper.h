#pragma once

#include <filesystem>
#include <memory>
#include <thread>

namespace korvanta::testing {

// Hard-links each file written (or moved) into `watched` to the same name in `kept` the moment
// it is complete, so a file its writer deletes soon after stays readable as long as a test needs.
class FileKeeper {
 public:
  FileKeeper(const std::filesystem::path& watched, const std::filesystem::path& kept);
  ~FileKeeper();
  FileKeeper(const FileKeeper&) = delete;
  FileKeeper& operator=(const FileKeeper&) = delete;
  bool ok() const { return watch_ >= 0; }

 private:
  int fd_ = -1;
  int watch_ = -1;
  std::thread thread_;
};

// The client deletes each NaiveProxy configuration a fixed moment after the start, which a busy
// machine can let pass before the fake NaiveProxy has read it. Links to the files written under
// `cache_home` wait in "kept/" beside the fake in `fake_dir`, where it looks for a file gone.
std::unique_ptr<FileKeeper> keep_naive_configs(const std::filesystem::path& cache_home,
                                               const std::filesystem::path& fake_dir);

}  // namespace korvanta::testing
