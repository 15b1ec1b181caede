// Start-up and memory of the program beside the floor program, measured in one run under a
// private X server: exec -> the page's first command (median of 5), then the resident memory of
// the program and the PSS of it and its WebKit processes once the page is up.
//
//   korvanta_startup_bench PROGRAM FLOOR
#include "support/child_program.h"
#include "support/temp_dir.h"
#include "support/xvfb_session.h"

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace korvanta::testing;
using clock_type = std::chrono::steady_clock;

constexpr int kRuns = 5;

struct Sample {
  double startup_ms;
  double rss_mb;  // the program's own process
  double pss_mb;  // the program and all its descendants
};

long field_kb(const fs::path& file, const std::string& key) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(key)) return std::stol(line.substr(key.size()));
  return 0;
}

Sample run_once(const std::string& program, const std::string& marker, const std::string& display) {
  TempDir tmp;
  fs::create_directories(tmp / "home");
  fs::create_directories(tmp / "data");
  fs::path err = tmp / "stderr.txt";
  auto start = clock_type::now();
  ChildProgram child({{program},
                      {{"DISPLAY", display},
                       {"HOME", (tmp / "home").string()},
                       {"XDG_DATA_HOME", (tmp / "data").string()},
                       {"XDG_CACHE_HOME", (tmp / "home/.cache").string()},
                       {"XDG_RUNTIME_DIR", tmp.path().string()},
                       {"G_MESSAGES_DEBUG", "Korvanta"},
                       // The program turns the DMA-BUF renderer off itself; the floor runs alike.
                       {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
                       {"DBUS_SESSION_BUS_ADDRESS", "disabled:"}},
                      "/dev/null",
                      err,
                      tmp.path()});
  bool up = wait_until([&] { return read_text_file(err).find(marker) != std::string::npos; },
                       std::chrono::seconds(120));
  double ms = std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
  if (!up) throw std::runtime_error(program + " did not reach its first page message");

  Sample s{ms, field_kb(fs::path("/proc") / std::to_string(child.pid()) / "status", "VmRSS:") / 1024.0, 0};
  for (pid_t p : process_tree(child.pid()))
    s.pss_mb += field_kb(fs::path("/proc") / std::to_string(p) / "smaps_rollup", "Pss:") / 1024.0;
  child.stop(SIGTERM);
  return s;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s PROGRAM FLOOR\n", argv[0]);
    return 2;
  }
  XvfbSession x(1280, 800);
  struct Subject {
    const char* name;
    std::string path, marker;
    std::vector<Sample> samples;
  } subjects[] = {{"korvanta", fs::absolute(argv[1]), "page command ", {}}, {"floor", fs::absolute(argv[2]), "floor: message", {}}};

  // One unmeasured start each warms the file cache; then the two alternate so that machine
  // noise falls on both alike.
  for (auto& s : subjects) run_once(s.path, s.marker, x.display());
  for (int i = 0; i < kRuns; ++i)
    for (auto& s : subjects) s.samples.push_back(run_once(s.path, s.marker, x.display()));

  double base[3] = {};
  for (std::size_t k = 0; k < std::size(subjects); ++k) {
    auto& s = subjects[k];
    std::vector<double> t, rss, pss;
    for (const auto& m : s.samples) {
      t.push_back(m.startup_ms);
      rss.push_back(m.rss_mb);
      pss.push_back(m.pss_mb);
    }
    double fig[3] = {median(t), median(rss), median(pss)};
    if (k == std::size(subjects) - 1) std::copy(fig, fig + 3, base);
    std::printf("%-9s start-up %7.1f ms   RSS %6.1f MB   PSS (with WebKit processes) %6.1f MB   [", s.name, fig[0],
                fig[1], fig[2]);
    for (double v : t) std::printf(" %.0f", v);
    std::printf(" ms ]\n");
  }
  std::vector<double> t, pss;
  for (const auto& m : subjects[0].samples) {
    t.push_back(m.startup_ms);
    pss.push_back(m.pss_mb);
  }
  std::printf("ratio to floor: start-up %.2f x, PSS %.2f x\n", median(t) / base[0], median(pss) / base[2]);
  return 0;
}
