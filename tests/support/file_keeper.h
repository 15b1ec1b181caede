#pragma once

#include <filesystem>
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

}  // namespace korvanta::testing
