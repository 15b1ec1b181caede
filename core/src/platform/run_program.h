// Runs a program to its end on the calling thread: argv only (never a shell), standard input
// from the null device, standard output and standard error captured.
#pragma once

#include "platform/result.h"

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace korvanta {

// Variables set in the child on top of (or in place of) the parent's own.
using ProgramEnv = std::vector<std::pair<std::string, std::string>>;

struct ProgramOutput {
  int wait_status = 0;  // as waitpid gives it
  std::string out;      // raw bytes
  std::string err;      // raw bytes
  bool success() const;
};

// A program without a slash is looked up on the search path. A start failure is the system's
// error text ("No such file or directory (os error 2)").
Result<ProgramOutput, std::string> run_program(const std::filesystem::path& program,
                                               const std::vector<std::string>& args,
                                               const ProgramEnv& extra_env = {});

}  // namespace korvanta
