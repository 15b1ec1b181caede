#include "updater/install_chain.h"

#include "platform/exit_status.h"
#include "platform/process.h"
#include "platform/text_file.h"
#include "updater/secret_buffer.h"

#include <sodium.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <ctime>
#include <vector>

extern char** environ;

namespace korvanta::updater {
namespace {

// A longer answer of a dialog is not taken for a password.
constexpr std::size_t kMaxPassword = 4096;
constexpr const char* kPrompt = "Enter your password to install the update:";

struct Runner {
  const InstallTools& tools;
  std::vector<std::string> env;

  explicit Runner(const InstallTools& t) : tools(t) {
    for (char** e = environ; e && *e; ++e) {
      std::string_view entry(*e);
      if (!(tools.search_path && entry.starts_with("PATH="))) env.emplace_back(entry);
    }
    if (tools.search_path) env.push_back("PATH=" + *tools.search_path);
  }

  Result<Child, std::error_code> start(std::vector<std::string> argv, Stdio in, Stdio out) const {
    auto program = find_program(argv[0], tools.search_path ? std::optional<std::string_view>(*tools.search_path)
                                                           : std::nullopt);
    if (!program) return err(os_error(ENOENT));
    argv[0] = program->string();
    SpawnOptions options{.argv = std::move(argv), .env = env, .stdout_mode = out, .stderr_mode = Stdio::Null,
                         .stdin_mode = in, .new_session = true};
    return Child::spawn(options);
  }

  // The wait status, or the start failure.
  Result<int, std::error_code> run(std::vector<std::string> argv) const {
    auto child = start(std::move(argv), Stdio::Null, Stdio::Null);
    if (!child) return err(child.error());
    return child->wait_blocking();
  }
};

bool succeeded(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

// The dialog's output when it ended with status 0, without its final line feed only: spaces
// around the password may belong to it. Room is left for the line feed sudo is given.
std::optional<SecretBuffer> ask_password(const Runner& runner, std::vector<std::string> argv) {
  auto child = runner.start(std::move(argv), Stdio::Null, Stdio::Pipe);
  if (!child) return std::nullopt;
  SecretBuffer answer(kMaxPassword + 1);
  UniqueFd out = child->take_stdout_fd();
  bool too_long = !answer.valid();
  char spill[512];
  for (;;) {
    const std::size_t room = answer.valid() ? answer.capacity() - answer.size() : 0;
    char* into = room > 0 ? answer.data() + answer.size() : spill;
    ssize_t n = ::read(out.get(), into, room > 0 ? room : sizeof spill);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (room > 0) {
      answer.resize(answer.size() + static_cast<std::size_t>(n));
    } else {
      too_long = true;
    }
  }
  sodium_memzero(spill, sizeof spill);
  out.reset();
  const int status = child->wait_blocking();
  if (!succeeded(status) || too_long) return std::nullopt;
  if (answer.size() > 0 && answer.data()[answer.size() - 1] == '\n') answer.resize(answer.size() - 1);
  // The password plus its line feed must fit; a full buffer may have been cut short.
  if (answer.size() > kMaxPassword) return std::nullopt;
  return answer;
}

// Writes everything unless the reader goes away. SIGPIPE is held back on this thread meanwhile,
// and one raised by a reader that left is taken before the old mask returns.
void write_input(int fd, const char* data, std::size_t len) {
  sigset_t pipe_only, old;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  if (write_all(fd, {data, len}) == std::errc::broken_pipe) {
    const timespec none{0, 0};
    while (sigtimedwait(&pipe_only, nullptr, &none) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// `sudo -S dpkg -i <file>` with the password and a line feed on its standard input.
Result<int, std::error_code> sudo_with_password(const Runner& runner, const std::string& file, SecretBuffer& password) {
  auto child = runner.start({"sudo", "-S", "dpkg", "-i", file}, Stdio::Pipe, Stdio::Null);
  if (!child) {
    password.wipe();
    return err(child.error());
  }
  password.data()[password.size()] = '\n';
  password.resize(password.size() + 1);
  {
    UniqueFd in = child->take_stdin_fd();
    write_input(in.get(), password.data(), password.size());
  }
  password.wipe();
  return child->wait_blocking();
}

}  // namespace

Result<Unit, std::string> install_deb(const std::filesystem::path& package, const InstallTools& tools) {
  const Runner runner(tools);
  const std::string file = package.string();

  auto elevated = runner.run({"pkexec", "dpkg", "-i", file});
  if (elevated && succeeded(*elevated)) return Unit{};

  auto password = ask_password(runner, {"zenity", "--password", "--title=Authentication Required",
                                        std::string("--text=") + kPrompt});
  if (!password) password = ask_password(runner, {"kdialog", "--password", kPrompt});
  if (password) {
    auto with_password = sudo_with_password(runner, file, *password);
    password.reset();
    if (!with_password) return err(os_error_text(with_password.error()));
    if (succeeded(*with_password)) return Unit{};
  }

  auto plain = runner.run({"sudo", "dpkg", "-i", file});
  if (!plain) return err(os_error_text(plain.error()));
  if (succeeded(*plain)) return Unit{};
  return err(std::string(kInstallFailed));
}

}  // namespace korvanta::updater
