/*
 * Starts a test's child program with posix_spawn, in a process group of its own, with the test's
 * environment plus overrides, optional output files, an optional working folder and chosen
 * inherited descriptors. The child is reaped once: running polls without blocking, stop signals
 * and blocks, and both record the wait status so later calls return it at once. After the child
 * ends, end_group polls /proc until no live member of its group remains, killing the group after a
 * grace period; the destructor does both when the test did not. The helpers below read /proc to
 * list processes, walk process trees and check for pids.
 */
#include "support/child_program.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace korvanta::testing {
namespace {

// One /proc/<pid>/stat entry, cut down to the fields the group and tree walks need: the state
// letter, the parent pid and the process group id.
struct ProcessStat {
  pid_t pid;
  char state;
  pid_t ppid;
  pid_t group;
};

// Every process /proc shows now.
std::vector<ProcessStat> processes() {
  std::vector<ProcessStat> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    // Only all-digit entries are processes; entries such as self or sys are skipped.
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    // A process that ends while its file is read leaves it empty; an iterator over the stream
    // would throw there instead.
    std::string stat = read_text_file(e.path() / "stat");
    // The command name in parentheses may itself hold spaces or parentheses, so fields are found
    // after the last ')', and close + 2 also skips the following space; "42 (a) b) S 1 42" gives
    // state S, ppid 1, group 42.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    ProcessStat p{std::stoi(name), 0, 0, 0};
    rest >> p.state >> p.ppid >> p.group;
    // An empty or cut-short file fails the extraction, so that process is dropped instead of being
    // recorded with zeros.
    if (rest) out.push_back(p);
  }
  return out;
}

}  // namespace

ChildProgram::ChildProgram(const Options& o) {
  // The inherited environment goes into a map so an override replaces a variable of the same name
  // instead of adding a second entry; entries without '=' are dropped.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : o.env_overrides) env[k] = v;
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  // These pointers point into env_strings and args, which must outlive the posix_spawn call below.
  std::vector<char*> envp, argv;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = o.argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (o.stdout_file)
    posix_spawn_file_actions_addopen(&actions, 1, o.stdout_file->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (o.stderr_file)
    posix_spawn_file_actions_addopen(&actions, 2, o.stderr_file->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (o.cwd) posix_spawn_file_actions_addchdir_np(&actions, o.cwd->c_str());
  for (int fd : o.keep_fds) posix_spawn_file_actions_adddup2(&actions, fd, fd);  // clears close-on-exec

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // With group 0 the child's own pid becomes its group id, so pid_ also names the group that
  // end_group scans and -pid_ signals.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);

  // posix_spawn, unlike posix_spawnp, does no PATH search, so argv[0] must be a full path;
  // attributes and actions are destroyed before the throw so a failed start leaks neither.
  int rc = posix_spawn(&pid_, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + o.argv.at(0));
}

ChildProgram::~ChildProgram() {
  // A child the test never stopped is killed and reaped here; end_group then runs, returning at
  // once if stop already ran it.
  if (!status_) stop(SIGKILL);
  end_group();
}

bool ChildProgram::running() {
  if (status_) return false;
  int st = 0;
  // WNOHANG gives 0 while the child runs; an error result is also reported as running.
  if (::waitpid(pid_, &st, WNOHANG) == pid_) {
    status_ = st;
    return false;
  }
  return true;
}

int ChildProgram::stop(int sig) {
  // Once reaped the pid may be reused, so a second stop neither signals nor waits and returns the
  // saved status.
  if (status_) return *status_;
  ::kill(pid_, sig);
  int st = 0;
  // Only an interrupted wait is retried; any other failure leaves st at 0 and that 0 is stored as
  // the status.
  while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  status_ = st;
  end_group();
  return st;
}

void ChildProgram::end_group() {
  // Without the pid_ check, a pid_ of 0 would make kill(-0) signal the test's own process group.
  if (group_ended_ || pid_ <= 0) return;
  group_ended_ = true;
  // Zombies are left to their new parent.
  auto gone = [&] {
    auto all = processes();
    return std::none_of(all.begin(), all.end(), [&](const ProcessStat& p) { return p.group == pid_ && p.state != 'Z'; });
  };
  // They end by themselves once their parent has gone; only the stuck ones are killed.
  if (wait_until(gone, std::chrono::seconds(10))) return;
  ::kill(-pid_, SIGKILL);
  wait_until(gone, std::chrono::seconds(5));
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  // The condition is checked before the deadline each round, so one already true gives true even
  // with a zero limit; checks come every 20 ms, so a 100 ms limit gives about six.
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::string read_text_file(const std::filesystem::path& p) {
  // A file that cannot be opened yields an empty string, which processes relies on for processes
  // that vanish.
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::map<std::string, std::string> private_desktop_env(const std::filesystem::path& root, const std::string& display) {
  // Only home and data are made; the config and cache folders under home are left to the program,
  // and the runtime folder is root itself.
  std::filesystem::create_directories(root / "home");
  std::filesystem::create_directories(root / "data");
  return {{"DISPLAY", display},
          {"HOME", (root / "home").string()},
          {"XDG_DATA_HOME", (root / "data").string()},
          {"XDG_CONFIG_HOME", (root / "home/.config").string()},
          {"XDG_CACHE_HOME", (root / "home/.cache").string()},
          {"XDG_RUNTIME_DIR", root.string()}};
}

std::set<pid_t> process_tree(pid_t root) {
  std::map<pid_t, pid_t> parent;
  // A single snapshot: processes that start or end during the walk are not seen.
  for (const auto& p : processes()) parent[p.pid] = p.ppid;
  std::set<pid_t> out{root};
  // Passes repeat until one adds nothing, because the map is ordered by pid and a child can have a
  // lower pid than its parent: root 100 with child 90 and grandchild 80 adds 90 in the first pass,
  // 80 in the second, nothing in the third.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, pp] : parent)
      if (out.contains(pp) && out.insert(pid).second) grew = true;
  }
  return out;
}

// A zombie keeps its /proc entry, so this stays true until the process is reaped.
bool in_process_table(pid_t pid) { return std::filesystem::exists("/proc/" + std::to_string(pid)); }

}  // namespace korvanta::testing
