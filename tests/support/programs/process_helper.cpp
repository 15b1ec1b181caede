// A child for the process tests. Sub-commands:
//   exit N          exit with N
//   raise N         die by signal N
//   print OUT ERR   write OUT to standard output and ERR to standard error
//   env NAME        print the variable's value, or "<unset>"
//   sleep           wait until killed
//   parent          start "sleep" as its own child, print that child's pid, wait until killed
#include "platform/process.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc < 2) return 100;
  std::string cmd = argv[1];
  if (cmd == "exit" && argc == 3) return std::atoi(argv[2]);
  if (cmd == "raise" && argc == 3) {
    signal(std::atoi(argv[2]), SIG_DFL);
    raise(std::atoi(argv[2]));
    return 101;
  }
  if (cmd == "print" && argc == 4) {
    std::fputs(argv[2], stdout);
    std::fputs(argv[3], stderr);
    return 0;
  }
  if (cmd == "env" && argc == 3) {
    const char* v = std::getenv(argv[2]);
    std::printf("%s", v ? v : "<unset>");
    return 0;
  }
  if (cmd == "sleep") {
    for (;;) pause();
  }
  if (cmd == "parent") {
    auto child = korvanta::Child::spawn({.argv = {argv[0], "sleep"},
                                         .stdout_mode = korvanta::Stdio::Null,
                                         .stderr_mode = korvanta::Stdio::Null});
    if (!child) return 102;
    std::printf("%d\n", static_cast<int>(child->pid()));
    std::fflush(stdout);
    for (;;) pause();
  }
  return 100;
}
