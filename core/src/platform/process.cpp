#include "platform/process.h"

#include "platform/exit_status.h"

#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

extern char** environ;

namespace korvanta {
namespace {

namespace asio = boost::asio;

constexpr auto kPidfdIdType = static_cast<idtype_t>(3);  // P_PIDFD

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int pidfd_send_signal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// The wait status waitpid would have given for this exit.
int wait_status_of(const siginfo_t& info) {
  switch (info.si_code) {
    case CLD_EXITED: return (info.si_status & 0xff) << 8;
    case CLD_KILLED: return info.si_status & 0x7f;
    case CLD_DUMPED: return (info.si_status & 0x7f) | 0x80;
    default: return -1;
  }
}

enum class ReapResult { Reaped, Running, Gone };

ReapResult reap_pidfd(int pidfd, int flags, int* status) {
  for (;;) {
    siginfo_t info{};
    if (::waitid(kPidfdIdType, static_cast<id_t>(pidfd), &info, WEXITED | flags) == 0) {
      if (info.si_pid == 0) return ReapResult::Running;
      *status = wait_status_of(info);
      return ReapResult::Reaped;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return ReapResult::Running;
    return ReapResult::Gone;  // reaped elsewhere
  }
}

// The process-wide thread that forks every child and reaps released ones. Children get
// PR_SET_PDEATHSIG, which fires when the forking thread ends, so that thread must live as long
// as the process: it is never joined and the service is never destroyed.
class ProcessService {
 public:
  static ProcessService& instance() {
    static ProcessService* service = new ProcessService;
    return *service;
  }

  template <class F>
  auto run(F f) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    auto job = std::make_shared<std::packaged_task<R()>>(std::move(f));
    auto done = job->get_future();
    {
      std::lock_guard lk(m_);
      jobs_.emplace_back([job] { (*job)(); });
    }
    wake();
    return done.get();
  }

  void reap_later(UniqueFd pidfd) {
    {
      std::lock_guard lk(m_);
      incoming_.push_back(std::move(pidfd));
    }
    wake();
  }

 private:
  ProcessService() : wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    std::thread([this] { loop(); }).detach();
  }

  void wake() {
    std::uint64_t one = 1;
    while (::write(wake_fd_.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
  }

  void loop() {
    std::vector<UniqueFd> reaping;
    for (;;) {
      std::vector<pollfd> fds;
      fds.push_back({wake_fd_.get(), POLLIN, 0});
      for (auto& fd : reaping) fds.push_back({fd.get(), POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;

      if (fds[0].revents) {
        std::uint64_t n;
        while (::read(wake_fd_.get(), &n, sizeof n) > 0) {
        }
      }
      for (std::size_t i = reaping.size(); i-- > 0;) {
        if (!fds[i + 1].revents) continue;
        int status;
        if (reap_pidfd(reaping[i].get(), WNOHANG, &status) != ReapResult::Running)
          reaping.erase(reaping.begin() + static_cast<std::ptrdiff_t>(i));
      }

      std::deque<std::function<void()>> jobs;
      {
        std::lock_guard lk(m_);
        jobs.swap(jobs_);
        for (auto& fd : incoming_) reaping.push_back(std::move(fd));
        incoming_.clear();
      }
      for (auto& job : jobs) job();
    }
  }

  UniqueFd wake_fd_;
  std::mutex m_;
  std::deque<std::function<void()>> jobs_;
  std::vector<UniqueFd> incoming_;
};

struct Pipe {
  UniqueFd read, write;
};

Result<Pipe, std::error_code> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return err(os_error(errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// argv and the environment as execve takes them, built before the fork: the child may not
// allocate. The pointers are into the options, which outlive the fork.
struct ExecArgs {
  std::vector<char*> argv;
  std::vector<char*> envp;
  bool own_env = false;

  char* const* env() const { return own_env ? envp.data() : environ; }
};

ExecArgs exec_args(const SpawnOptions& options) {
  ExecArgs args;
  for (const auto& a : options.argv) args.argv.push_back(const_cast<char*>(a.c_str()));
  args.argv.push_back(nullptr);
  if (options.env) {
    for (const auto& e : *options.env) args.envp.push_back(const_cast<char*>(e.c_str()));
    args.envp.push_back(nullptr);
    args.own_env = true;
  }
  return args;
}

// The child's ends of its standard streams; an invalid one is inherited.
struct ChildStdio {
  UniqueFd in, out, err;
};

// A pipe, whose other end the parent keeps, or the null device; `child_reads` for standard input.
std::error_code open_stream(Stdio mode, bool child_reads, UniqueFd& parent_end, UniqueFd& child_end) {
  if (mode == Stdio::Pipe) {
    auto p = make_pipe();
    if (!p) return p.error();
    parent_end = std::move(child_reads ? p->write : p->read);
    child_end = std::move(child_reads ? p->read : p->write);
  } else if (mode == Stdio::Null) {
    child_end.reset(::open("/dev/null", (child_reads ? O_RDONLY : O_WRONLY) | O_CLOEXEC));
    if (!child_end.valid()) return os_error(errno);
  }
  return {};
}

// Only async-signal-safe calls between fork and exec: the parent may have other threads.
[[noreturn]] void exec_child(pid_t parent, const char* path, const ExecArgs& args, const ChildStdio& stdio,
                             bool new_session, int report_fd) {
  sigset_t none;
  sigemptyset(&none);
  // Pool threads run with every signal blocked, and exec keeps the mask.
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &dfl, nullptr);
  }
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The client may have died before the line above took effect.
  if (::getppid() != parent) _exit(127);
  if (new_session && ::setsid() < 0) {
    int e = errno;
    (void)!::write(report_fd, &e, sizeof e);
    _exit(127);
  }

  auto redirect = [](const UniqueFd& fd, int target) {
    if (!fd.valid()) return true;
    if (fd.get() == target) return ::fcntl(target, F_SETFD, 0) == 0;
    return ::dup2(fd.get(), target) == target;
  };
  if (!redirect(stdio.in, STDIN_FILENO) || !redirect(stdio.out, STDOUT_FILENO) ||
      !redirect(stdio.err, STDERR_FILENO)) {
    int e = errno;
    (void)!::write(report_fd, &e, sizeof e);
    _exit(127);
  }
  ::execve(path, args.argv.data(), args.env());
  int e = errno;
  (void)!::write(report_fd, &e, sizeof e);
  _exit(127);
}

struct Forked {
  pid_t pid;
  UniqueFd pidfd;
};

// Forks on the service thread, whose life the child's death signal is tied to.
Result<Forked, std::error_code> fork_child(const std::filesystem::path& program, const ExecArgs& args,
                                           const ChildStdio& stdio, bool new_session, int report_fd) {
  struct Raw {
    pid_t pid;
    int pidfd;
    int error;
  };
  pid_t parent = ::getpid();
  const char* path = program.c_str();
  Raw raw = ProcessService::instance().run([&]() -> Raw {
    pid_t pid = ::fork();
    if (pid < 0) return {-1, -1, errno};
    if (pid == 0) exec_child(parent, path, args, stdio, new_session, report_fd);
    int pidfd = pidfd_open(pid);
    return {pid, pidfd, pidfd < 0 ? errno : 0};
  });
  if (raw.pid < 0) return err(os_error(raw.error));
  if (raw.pidfd < 0) {
    ::kill(raw.pid, SIGKILL);
    ::waitpid(raw.pid, nullptr, 0);
    return err(os_error(raw.error));
  }
  return Forked{raw.pid, UniqueFd(raw.pidfd)};
}

// What the child reported before its exec: nothing (the pipe closed on exec) or the error of the
// step that failed.
std::error_code exec_failure(int report_fd) {
  int exec_error = 0;
  ssize_t n;
  do {
    n = ::read(report_fd, &exec_error, sizeof exec_error);
  } while (n < 0 && errno == EINTR);
  if (n > 0) return os_error(exec_error ? exec_error : EIO);
  return {};
}

}  // namespace

std::optional<std::filesystem::path> find_program(const std::string& name, std::optional<std::string_view> search_path) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) return std::filesystem::path(name);
  const char* path_env = std::getenv("PATH");
  std::string_view dirs = search_path ? *search_path : path_env && *path_env ? path_env : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    auto colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    if (dir.empty()) dir = ".";
    std::filesystem::path candidate = std::filesystem::path(dir) / name;
    std::error_code ec;
    if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

Result<Child, std::error_code> Child::spawn(const SpawnOptions& options) {
  if (options.argv.empty()) return err(os_error(EINVAL));
  auto program = find_program(options.argv[0]);
  if (!program) return err(os_error(ENOENT));
  const ExecArgs args = exec_args(options);

  Child child;
  ChildStdio stdio;
  if (auto e = open_stream(options.stdout_mode, false, child.stdout_, stdio.out)) return err(e);
  if (auto e = open_stream(options.stderr_mode, false, child.stderr_, stdio.err)) return err(e);
  if (auto e = open_stream(options.stdin_mode, true, child.stdin_, stdio.in)) return err(e);
  auto report = make_pipe();
  if (!report) return err(report.error());

  auto forked = fork_child(*program, args, stdio, options.new_session, report->write.get());
  // Only the child keeps its ends; the report pipe then closes when the exec succeeds.
  stdio = {};
  report->write.reset();
  if (!forked) return err(forked.error());
  child.pid_ = forked->pid;
  child.pidfd_ = std::move(forked->pidfd);

  if (auto e = exec_failure(report->read.get())) {
    child.wait_blocking();
    return err(e);
  }
  return child;
}

Child::~Child() { release(); }

Child::Child(Child&& o) noexcept
    : pid_(o.pid_),
      pidfd_(std::move(o.pidfd_)),
      stdin_(std::move(o.stdin_)),
      stdout_(std::move(o.stdout_)),
      stderr_(std::move(o.stderr_)),
      status_(o.status_) {
  o.pid_ = -1;
  o.status_.reset();
}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    release();
    pid_ = o.pid_;
    pidfd_ = std::move(o.pidfd_);
    stdin_ = std::move(o.stdin_);
    stdout_ = std::move(o.stdout_);
    stderr_ = std::move(o.stderr_);
    status_ = o.status_;
    o.pid_ = -1;
    o.status_.reset();
  }
  return *this;
}

void Child::release() {
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
  if (!pidfd_.valid()) return;
  if (!status_ && !reap(WNOHANG)) {
    pidfd_send_signal(pidfd_.get(), SIGKILL);
    ProcessService::instance().reap_later(std::move(pidfd_));
  }
  pidfd_.reset();
  pid_ = -1;
}

bool Child::reap(int flags) {
  if (status_) return true;
  if (!pidfd_.valid()) return false;
  int status = -1;
  switch (reap_pidfd(pidfd_.get(), flags, &status)) {
    case ReapResult::Running: return false;
    case ReapResult::Reaped: status_ = status; return true;
    case ReapResult::Gone: status_ = -1; return true;
  }
  return false;
}

Result<Unit, std::error_code> Child::kill() {
  if (!pidfd_.valid() || status_) return err(os_error(ESRCH));
  if (pidfd_send_signal(pidfd_.get(), SIGKILL) != 0) return err(os_error(errno));
  return Unit{};
}

rt::Task<int> Child::wait() {
  if (reap(WNOHANG)) co_return *status_;
  if (!pidfd_.valid()) co_return -1;
  asio::posix::stream_descriptor exited(co_await asio::this_coro::executor,
                                        ::fcntl(pidfd_.get(), F_DUPFD_CLOEXEC, 0));
  while (!reap(WNOHANG)) {
    co_await exited.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
  }
  co_return *status_;
}

int Child::wait_blocking() {
  while (!reap(WNOHANG)) {
    if (!pidfd_.valid()) return -1;
    pollfd p{pidfd_.get(), POLLIN, 0};
    ::poll(&p, 1, -1);
  }
  return *status_;
}

std::optional<int> Child::try_wait() {
  if (reap(WNOHANG)) return status_;
  return std::nullopt;
}

asio::posix::stream_descriptor Child::take_stdout(rt::Executor ex) {
  asio::posix::stream_descriptor sd(ex);
  if (stdout_.valid()) sd.assign(stdout_.release());
  return sd;
}

asio::posix::stream_descriptor Child::take_stderr(rt::Executor ex) {
  asio::posix::stream_descriptor sd(ex);
  if (stderr_.valid()) sd.assign(stderr_.release());
  return sd;
}

Result<Output, std::error_code> run_to_end(const SpawnOptions& options) {
  auto child = Child::spawn(options);
  if (!child) return err(child.error());
  Output output;
  UniqueFd out = child->take_stdout_fd();
  UniqueFd errs = child->take_stderr_fd();
  char buf[4096];
  while (out.valid() || errs.valid()) {
    pollfd fds[2] = {{out.get(), POLLIN, 0}, {errs.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (!fds[i].revents) continue;
      UniqueFd& fd = i == 0 ? out : errs;
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? output.out : output.err).append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fd.reset();
      }
    }
  }
  output.status = child->wait_blocking();
  return output;
}

}  // namespace korvanta
