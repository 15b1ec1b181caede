#include "platform/process.h"

#include "platform/exit_status.h"

#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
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

// What the child reads between its clone and its exec, all prepared by the parent: the child
// runs in the parent's memory and may not allocate. Only async-signal-safe calls there.
struct ChildPlan {
  pid_t parent;
  const char* path;
  char* const* argv;
  char* const* envp;
  int in, out, err;  // the child's ends of its standard streams; -1 inherits the client's
  bool new_session;
  // The errno of the step that failed, written by the child: the parent resumes only once the
  // child has exec'd or ended, so it reads this after the clone returns.
  int error = 0;
};

bool redirect(int fd, int target) {
  if (fd < 0) return true;
  if (fd == target) return ::fcntl(target, F_SETFD, 0) == 0;
  return ::dup2(fd, target) == target;
}

// The child gets only the descriptors it is given.
void close_above_stdio() {
  if (::close_range(3, ~0U, 0) == 0) return;
  // Kernels before 5.9: every number the limit allows.
  rlimit limit{};
  rlim_t top = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY ? limit.rlim_cur : 65536;
  for (rlim_t fd = 3; fd < top; ++fd) ::close(static_cast<int>(fd));
}

// Runs on the service's child stack in the parent's memory. A failure returns (the clone then
// ends the child with that code) rather than calling a no-return function on this stack.
int child_main(void* arg) {
  auto& plan = *static_cast<ChildPlan*>(arg);
  auto failed = [&plan] {
    plan.error = errno ? errno : EIO;
    return 127;
  };
  // Signals stay blocked, as the parent blocked them for the clone, until no handler of the
  // client's is left: one would run here, in the client's memory.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The client may have died before the line above took effect.
  if (::getppid() != plan.parent) return 127;
  if (plan.new_session && ::setsid() < 0) return failed();
  if (!redirect(plan.in, STDIN_FILENO) || !redirect(plan.out, STDOUT_FILENO) || !redirect(plan.err, STDERR_FILENO))
    return failed();
  close_above_stdio();
  // Pool threads run with every signal blocked, and exec keeps the mask.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(plan.path, plan.argv, plan.envp);
  return failed();
}

struct Cloned {
  pid_t pid;
  int pidfd;
  int error;
};

// A stack for the children between clone and exec, with a guard page below it.
class ChildStack {
 public:
  ChildStack() {
    base_ = ::mmap(nullptr, kGuard + kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (base_ == MAP_FAILED) std::abort();
    ::mprotect(base_, kGuard, PROT_NONE);
  }
  void* top() const { return static_cast<char*>(base_) + kGuard + kSize; }

 private:
  static constexpr std::size_t kGuard = 4096;
  static constexpr std::size_t kSize = 128 * 1024;
  void* base_;
};

// The process-wide thread that starts every child and reaps released ones. Children get
// PR_SET_PDEATHSIG, which fires when the thread that started them ends, so that thread must live
// as long as the process: it is never joined and the service is never destroyed.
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

  // Called on the service thread only, so one stack serves every child in turn. Sharing the
  // client's memory, the clone copies no page tables, however large the client has grown; the
  // thread resumes once the child has exec'd or ended.
  Cloned clone_child(ChildPlan& plan) {
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    int pidfd = -1;
    pid_t pid = ::clone(child_main, stack_.top(), CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD, &plan, &pidfd);
    int error = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return {pid, pidfd, error};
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
  ChildStack stack_;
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

// argv and the environment as execve takes them, built before the clone: the child may not
// allocate. The pointers are into the options, which outlive the clone.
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

}  // namespace

void close_inherited_descriptors_on_exec() {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Kernels before 5.11: each open descriptor in turn.
  std::error_code ec;
  std::vector<int> open;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = std::atoi(entry.path().filename().c_str());
    if (fd > 2) open.push_back(fd);
  }
  for (int fd : open) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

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
  ChildPlan plan{::getpid(), program->c_str(), args.argv.data(), args.env(),
                 stdio.in.get(), stdio.out.get(), stdio.err.get(), options.new_session};
  auto& service = ProcessService::instance();
  Cloned cloned = service.run([&] { return service.clone_child(plan); });
  // Only the child keeps its ends.
  stdio = {};
  if (cloned.pid < 0) return err(os_error(cloned.error));
  child.pid_ = cloned.pid;
  child.pidfd_.reset(cloned.pidfd);
  if (plan.error) {
    child.wait_blocking();
    return err(os_error(plan.error));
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
  asio::posix::stream_descriptor exited(co_await asio::this_coro::executor, exit_fd().release());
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

UniqueFd Child::exit_fd() const {
  if (!pidfd_.valid()) return UniqueFd();
  return UniqueFd(::fcntl(pidfd_.get(), F_DUPFD_CLOEXEC, 0));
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
