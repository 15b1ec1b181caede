// Child processes: started from argv alone (never through a shell), owned by a move-only handle,
// killed with SIGKILL when the handle is released and reaped in the background, so no zombie is
// left. Every child is also tied to the client: it gets SIGKILL when the client dies, even after a
// crash, because it is started from a thread that lives as long as the process. A child shares
// the client's memory until its exec (no page-table copy of a large client) and keeps no
// descriptor but its standard streams.
#pragma once

#include "platform/result.h"
#include "platform/runtime.h"
#include "platform/unique_fd.h"

#include <boost/asio/posix/stream_descriptor.hpp>

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace korvanta {

enum class Stdio { Inherit, Pipe, Null };

struct SpawnOptions {
  // argv[0] is the program: a path, or a bare name looked up in PATH.
  std::vector<std::string> argv;
  // The whole environment of the child ("NAME=value"); absent keeps the client's own.
  std::optional<std::vector<std::string>> env;
  Stdio stdout_mode = Stdio::Pipe;
  Stdio stderr_mode = Stdio::Pipe;
  // A pipe gives the parent its write end (take_stdin_fd).
  Stdio stdin_mode = Stdio::Inherit;
  // The child starts a session of its own, so it has no controlling terminal.
  bool new_session = false;
};

class Child {
 public:
  Child() = default;
  // Release: SIGKILL, and the background reaper collects the exit.
  ~Child();
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The error is the system's, of the failed step (fork, pipe, exec of the program...).
  static Result<Child, std::error_code> spawn(const SpawnOptions& options);

  bool valid() const { return pidfd_.valid(); }
  pid_t pid() const { return pid_; }

  // Sends SIGKILL. Fails with ESRCH once the child has been reaped.
  Result<Unit, std::error_code> kill();

  // Waits for the exit without blocking the runtime and gives the wait status (as waitpid's).
  rt::Task<int> wait();
  // The same, blocking the calling thread.
  int wait_blocking();
  // The wait status when the child has already ended, without waiting.
  std::optional<int> try_wait();
  // A descriptor of its own that becomes readable when the child ends, for a watcher that must not
  // hold the handle (which may move or be released meanwhile); invalid without a child.
  UniqueFd exit_fd() const;

  // The read ends of the pipes, as descriptors of `ex`; a closed descriptor when there is no
  // pipe or it was taken before.
  boost::asio::posix::stream_descriptor take_stdout(rt::Executor ex);
  boost::asio::posix::stream_descriptor take_stderr(rt::Executor ex);
  UniqueFd take_stdin_fd() { return std::move(stdin_); }
  UniqueFd take_stdout_fd() { return std::move(stdout_); }
  UniqueFd take_stderr_fd() { return std::move(stderr_); }

 private:
  bool reap(int flags);
  void release();

  pid_t pid_ = -1;
  UniqueFd pidfd_;
  UniqueFd stdin_;
  UniqueFd stdout_;
  UniqueFd stderr_;
  std::optional<int> status_;
};

// What a program run to its end printed, and how it ended.
struct Output {
  int status = 0;  // wait status
  std::string out;
  std::string err;
};

// Runs a program to its end on the calling thread, collecting its standard output and error.
Result<Output, std::error_code> run_to_end(const SpawnOptions& options);

// Marks every descriptor above the standard streams close-on-exec: what the client inherited
// (a pipe of the shell that started it) reaches no program it runs, its own or a library's. The
// first step of start-up, before anything opens a descriptor of its own.
void close_inherited_descriptors_on_exec();

// Path of the program a bare name stands for, by `search_path` (a PATH-style list; the client's
// own PATH when absent); a name with a slash is kept as it is.
std::optional<std::filesystem::path> find_program(const std::string& name,
                                                  std::optional<std::string_view> search_path = std::nullopt);

}  // namespace korvanta
