// A child program for tests and benchmarks: started with posix_spawn and a given environment,
// its standard output and error going to files; killed and reaped when the object dies. It leads
// a process group of its own, and whatever it started is waited for too: a shell's web and
// network processes outlive it for a moment and would write into a folder the test has removed.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <sys/types.h>

namespace korvanta::testing {

class ChildProgram {
 public:
  struct Options {
    std::vector<std::string> argv;
    std::map<std::string, std::string> env_overrides;  // on top of the test's environment
    std::optional<std::filesystem::path> stdout_file;
    std::optional<std::filesystem::path> stderr_file;
    std::optional<std::filesystem::path> cwd;
    std::vector<int> keep_fds;  // passed through to the child as they are
  };

  explicit ChildProgram(const Options& options);
  ~ChildProgram();
  ChildProgram(const ChildProgram&) = delete;
  ChildProgram& operator=(const ChildProgram&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  // Sends `sig` and waits for the end, then for the rest of its group; gives the wait status.
  int stop(int sig);

 private:
  void end_group();

  pid_t pid_ = -1;
  std::optional<int> status_;
  bool group_ended_ = false;
};

// Polls `done` until it holds or `limit` passes; gives whether it held.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit);

std::string read_text_file(const std::filesystem::path& p);

// The environment of a desktop program on `display` whose home, data, configuration, cache and
// runtime folders all lie in `root` (home and data are made here), so it writes nowhere else.
std::map<std::string, std::string> private_desktop_env(const std::filesystem::path& root, const std::string& display);

// `root` and every process descended from it, as /proc shows them now.
std::set<pid_t> process_tree(pid_t root);

// Whether the process is still in the process table (running or a zombie).
bool in_process_table(pid_t pid);

}  // namespace korvanta::testing
