#include "updater/install_chain.h"

#include "platform/exit_status.h"
#include "platform/process.h"
#include "platform/text_file.h"
#include "updater/install_step.h"
#include "updater/secret_buffer.h"
#include "updater/sigpipe_held.h"

#include <sodium.h>

#include <sys/wait.h>

#include <cerrno>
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

// Where a step's wait status ends the chain: installed, or a package that is not the one verified,
// which no other way of elevating would make right.
std::optional<Result<Unit, std::string>> settled(int status) {
  if (succeeded(status)) return Result<Unit, std::string>(Unit{});
  if (WIFEXITED(status) && WEXITSTATUS(status) == install_step::kNotVerified)
    return Result<Unit, std::string>(err(std::string(install_step::kNotVerifiedText)));
  return std::nullopt;
}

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

// `sudo -S <step>` with the password and a line feed on its standard input.
Result<int, std::error_code> sudo_with_password(const Runner& runner, std::vector<std::string> argv,
                                                SecretBuffer& password) {
  auto child = runner.start(std::move(argv), Stdio::Pipe, Stdio::Null);
  if (!child) {
    password.wipe();
    return err(child.error());
  }
  password.data()[password.size()] = '\n';
  password.resize(password.size() + 1);
  {
    UniqueFd in = child->take_stdin_fd();
    const SigpipeHeld held;
    (void)write_all(in.get(), {password.data(), password.size()});
  }
  password.wipe();
  return child->wait_blocking();
}

}  // namespace

Result<Unit, std::string> install_deb(const std::filesystem::path& package, std::string_view sha256,
                                      const InstallTools& tools) {
  const Runner runner(tools);
  // `<elevator...> <step...> <package> <digest>`
  auto step = [&](std::vector<std::string> argv) {
    argv.insert(argv.end(), tools.install_step.begin(), tools.install_step.end());
    argv.push_back(package.string());
    argv.emplace_back(sha256);
    return argv;
  };

  auto elevated = runner.run(step({"pkexec"}));
  if (auto done = elevated ? settled(*elevated) : std::nullopt) return std::move(*done);

  auto password = ask_password(runner, {"zenity", "--password", "--title=Authentication Required",
                                        std::string("--text=") + kPrompt});
  if (!password) password = ask_password(runner, {"kdialog", "--password", kPrompt});
  if (password) {
    auto with_password = sudo_with_password(runner, step({"sudo", "-S"}), *password);
    password.reset();
    if (!with_password) return err(os_error_text(with_password.error()));
    if (auto done = settled(*with_password)) return std::move(*done);
  }

  auto plain = runner.run(step({"sudo"}));
  if (!plain) return err(os_error_text(plain.error()));
  if (auto done = settled(*plain)) return std::move(*done);
  return err(std::string(kInstallFailed));
}

}  // namespace korvanta::updater
