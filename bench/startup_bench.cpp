// Start-up and memory of the program beside the floor program, measured in one run under a
// private X server and session bus with a tray watcher, as on a desktop: exec -> its window mapped and exec -> the page's first message (medians of
// RUNS, 9 unless given), then the resident memory of the program and the PSS of it and its
// WebKit processes once the page is up. Given the Debian package, it measures the program
// extracted from it and gives the package's size.
//
//   korvanta_startup_bench PROGRAM|PACKAGE.deb FLOOR [RUNS]
#include "support/child_program.h"
#include "support/dbus_session.h"
#include "support/temp_dir.h"
#include "support/xvfb_session.h"

#include <X11/Xlib.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>

namespace {

namespace fs = std::filesystem;
using namespace korvanta::testing;
using clock_type = std::chrono::steady_clock;

constexpr auto kLimit = std::chrono::seconds(120);

struct Sample {
  double mapped_ms;  // exec -> the first top-level window mapped
  double page_ms;    // exec -> the page's first message
  double rss_mb;     // the program's own process
  double pss_mb;     // the program and all its descendants
};

long field_kb(const fs::path& file, const std::string& key) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(key)) return std::stol(line.substr(key.size()));
  return 0;
}

// Watches the screen's root for top-level windows being mapped (no window manager runs, so a
// program's window is a child of the root).
class MapWatch {
 public:
  explicit MapWatch(const std::string& display) : d_(XOpenDisplay(display.c_str())) {
    if (!d_) throw std::runtime_error("cannot open " + display);
    XSelectInput(d_, DefaultRootWindow(d_), SubstructureNotifyMask);
    XSync(d_, True);
  }
  ~MapWatch() { XCloseDisplay(d_); }

  void forget() { XSync(d_, True); }
  // Whether a window that is not a pop-up was mapped since the last call.
  bool mapped() {
    bool seen = false;
    while (XPending(d_) > 0) {
      XEvent e;
      XNextEvent(d_, &e);
      if (e.type == MapNotify && !e.xmap.override_redirect) seen = true;
    }
    return seen;
  }
  int fd() const { return ConnectionNumber(d_); }

 private:
  Display* d_;
};

struct Desktop {
  std::string display;
  std::map<std::string, std::string> bus_env;
  MapWatch& watch;
};

Sample run_once(const std::string& program, const std::string& marker, Desktop& desktop) {
  TempDir tmp;
  fs::path err = tmp / "stderr.txt";
  auto env = private_desktop_env(tmp.path(), desktop.display);
  env.insert({{"G_MESSAGES_DEBUG", "Korvanta"},
              // The program turns the DMA-BUF renderer off itself; the floor runs alike.
              {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}});
  env.insert(desktop.bus_env.begin(), desktop.bus_env.end());
  MapWatch& watch = desktop.watch;
  watch.forget();
  auto start = clock_type::now();
  ChildProgram child({{program}, env, "/dev/null", err, tmp.path()});
  auto since_start = [&] { return std::chrono::duration<double, std::milli>(clock_type::now() - start).count(); };
  std::optional<double> mapped, page;
  while (!(mapped && page)) {
    if (since_start() > std::chrono::duration<double, std::milli>(kLimit).count() || !child.running())
      throw std::runtime_error(program + " did not map its window and reach its first page message");
    pollfd p{watch.fd(), POLLIN, 0};
    ::poll(&p, 1, 2);
    if (!mapped && watch.mapped()) mapped = since_start();
    if (!page && read_text_file(err).find(marker) != std::string::npos) page = since_start();
  }

  Sample s{*mapped, *page, field_kb(fs::path("/proc") / std::to_string(child.pid()) / "status", "VmRSS:") / 1024.0, 0};
  for (pid_t p : process_tree(child.pid()))
    s.pss_mb += field_kb(fs::path("/proc") / std::to_string(p) / "smaps_rollup", "Pss:") / 1024.0;
  child.stop(SIGTERM);
  return s;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Runs a tool to its end; gives what it wrote on standard output.
std::string tool_output(const std::vector<std::string>& argv) {
  TempDir tmp;
  ChildProgram tool({argv, {}, tmp / "out", "/dev/null"});
  wait_until([&] { return !tool.running(); }, kLimit);
  int status = tool.stop(SIGKILL);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error(argv.at(0) + " failed: " + std::to_string(status));
  return read_text_file(tmp / "out");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: %s PROGRAM|PACKAGE.deb FLOOR [RUNS]\n", argv[0]);
    return 2;
  }
  int runs = argc == 4 ? std::max(1, std::atoi(argv[3])) : 9;
  std::string program = fs::absolute(argv[1]);
  std::unique_ptr<TempDir> extracted;
  if (program.ends_with(".deb")) {
    extracted = std::make_unique<TempDir>();
    tool_output({"/usr/bin/dpkg-deb", "-x", program, extracted->path().string()});
    std::string installed = tool_output({"/usr/bin/dpkg-deb", "--field", program, "Installed-Size"});
    std::printf("package %s: %.0f KiB, %ld KiB installed\n", fs::path(program).filename().c_str(),
                fs::file_size(program) / 1024.0, std::stol(installed));
    program = (extracted->path() / "usr/bin/korvanta-desktop").string();
  }

  XvfbSession x(1280, 800);
  DbusSession bus;
  MapWatch watch(x.display());
  Desktop desktop{x.display(), bus.environment(), watch};
  struct Subject {
    const char* name;
    std::string path, marker;
    std::vector<Sample> samples;
  } subjects[] = {{"korvanta", program, "page command ", {}}, {"floor", fs::absolute(argv[2]), "floor: message", {}}};

  // One unmeasured start each warms the file cache; then the two alternate so that machine
  // noise falls on both alike.
  for (auto& s : subjects) run_once(s.path, s.marker, desktop);
  for (int i = 0; i < runs; ++i)
    for (auto& s : subjects) s.samples.push_back(run_once(s.path, s.marker, desktop));

  constexpr int kFigures = 4;
  const char* names[kFigures] = {"window mapped", "first page message", "RSS", "PSS"};
  double fig[2][kFigures];
  for (std::size_t k = 0; k < std::size(subjects); ++k) {
    std::vector<double> v[kFigures];
    for (const auto& m : subjects[k].samples) {
      v[0].push_back(m.mapped_ms);
      v[1].push_back(m.page_ms);
      v[2].push_back(m.rss_mb);
      v[3].push_back(m.pss_mb);
    }
    for (int f = 0; f < kFigures; ++f) fig[k][f] = median(v[f]);
    std::printf("%-9s window mapped %7.1f ms   first page message %7.1f ms   RSS %6.1f MB   "
                "PSS (with WebKit processes) %6.1f MB   [mapped:",
                subjects[k].name, fig[k][0], fig[k][1], fig[k][2], fig[k][3]);
    for (double t : v[0]) std::printf(" %.0f", t);
    std::printf(" ms ]\n");
  }
  std::printf("ratio to floor:");
  for (int f = 0; f < kFigures; ++f) std::printf("%s %s %.2f x", f ? "," : "", names[f], fig[0][f] / fig[1][f]);
  std::printf("\n");
  return 0;
}
