// A child for the process tests. Sub-commands:
//   exit N          exit with N
//   raise N         die by signal N
//   print OUT ERR   write OUT to standard output and ERR to standard error
//   env NAME        print the variable's value, or "<unset>"
//   sleep           wait until killed
//   parent          start "sleep" as its own child, print that child's pid, wait until killed
//   fds FILE        write each open descriptor and what it is ("0 /dev/null") to FILE, a line each
//   session FILE    write "leader" to FILE when it leads a session of its own, else "member"
//   startup FILE    mark the inherited descriptors as start-up does, then exec "fds FILE"
#include "platform/process.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

// Listed before FILE is opened, so the list holds only what the program was given.
int list_descriptors(const char* file) {
  std::string list;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return 103;
  while (const dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == ".." || std::atoi(name.c_str()) == dirfd(dir)) continue;
    std::error_code ec;
    list += name + " " + std::filesystem::read_symlink("/proc/self/fd/" + name, ec).string() + "\n";
  }
  closedir(dir);
  std::ofstream out(file);
  out << list;
  return out ? 0 : 103;
}

}  // namespace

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
  if (cmd == "fds" && argc == 3) return list_descriptors(argv[2]);
  if (cmd == "session" && argc == 3) {
    std::ofstream(argv[2]) << (getsid(0) == getpid() ? "leader" : "member");
    return 0;
  }
  if (cmd == "startup" && argc == 3) {
    korvanta::close_inherited_descriptors_on_exec();
    execl(argv[0], argv[0], "fds", argv[2], nullptr);
    return 104;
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
