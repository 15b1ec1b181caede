/*
 * Builds the child's argv and environment, hands them to run_to_end with standard input from the
 * null device, and turns its outcome into the wait status and captured output, or into the
 * system's error text.
 */
#include "platform/run_program.h"

#include "platform/exit_status.h"
#include "platform/process.h"

#include <sys/wait.h>

#include <cerrno>

extern char** environ;

namespace korvanta {
namespace {

// Copies each parent variable whose name no extra entry has, then appends every extra entry. With
// PATH=/x in extra, the parent's PATH is dropped rather than appearing twice.
std::vector<std::string> child_environment(const ProgramEnv& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [k, v] : extra) replaced = replaced || k == name;
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& [k, v] : extra) env.push_back(k + "=" + v);
  return env;
}

}  // namespace

// True only for a normal exit with code 0; a child killed by a signal is not a success.
bool ProgramOutput::success() const { return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0; }

Result<ProgramOutput, std::string> run_program(const std::filesystem::path& program,
                                               const std::vector<std::string>& args,
                                               const ProgramEnv& extra_env) {
  SpawnOptions options;
  options.argv.push_back(program.string());
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.env = child_environment(extra_env);
  options.stdin_mode = Stdio::Null;
  auto done = run_to_end(options);
  if (!done) return err(os_error_text(done.error()));
  if (done->status == -1) return err(os_error_text(ECHILD));
  return ProgramOutput{done->status, std::move(done->out), std::move(done->err)};
}

}  // namespace korvanta
