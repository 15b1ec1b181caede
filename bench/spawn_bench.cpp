// What starting a child costs a large process: spawn to exit of `gsettings get` (keyfile backend)
// from this process while it holds about 150 MB of touched memory, as the window process does,
// beside the same while it is small. The two sides alternate, so both see the same machine.
// Not a test: nothing here passes or fails on a figure.
//
//   korvanta_spawn_bench [RUNS]
#include "platform/run_program.h"
#include "proxy/gsettings.h"
#include "support/keyfile_desktop.h"

#include <fmt/format.h>
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kBallastBytes = 150u << 20;

// The mean of the middle half: on a loaded machine the runs fall on whole scheduler ticks, and a
// median jumps from one tick to the next.
double middle_mean(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t q = v.size() / 4;
  double sum = 0;
  for (std::size_t i = q; i < v.size() - q; ++i) sum += v[i];
  return sum / static_cast<double>(v.size() - 2 * q);
}

long rss_mb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6)) / 1024;
  return 0;
}

// Anonymous memory with every page written, so each one has a page-table entry to copy.
class Ballast {
 public:
  Ballast() : p_(mmap(nullptr, kBallastBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)) {
    if (p_ == MAP_FAILED) throw std::runtime_error("no memory for the ballast");
    // Small pages, as a heap of many small allocations has.
    madvise(p_, kBallastBytes, MADV_NOHUGEPAGE);
    std::memset(p_, 0x5a, kBallastBytes);
  }
  ~Ballast() { munmap(p_, kBallastBytes); }
  Ballast(const Ballast&) = delete;
  Ballast& operator=(const Ballast&) = delete;

 private:
  void* p_;
};

}  // namespace

int main(int argc, char** argv) {
  using namespace korvanta;
  const int runs = argc > 1 ? std::atoi(argv[1]) : 41;
  testing::KeyfileDesktop desktop;
  const auto& env = desktop.tools().child_env;
  auto get_mode = [&] {
    auto t0 = Clock::now();
    auto run = run_program("gsettings", {"get", std::string(kProxySchema), "mode"}, env);
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (!run || !run->success()) throw std::runtime_error("gsettings get failed");
    return ms;
  };

  get_mode();  // warm the caches
  std::vector<double> small, large;
  long small_rss = 0, large_rss = 0;
  // Each timed run follows an untimed one, so that neither side pays for the caches that
  // writing the ballast has just emptied.
  for (int i = 0; i < runs; ++i) {
    get_mode();
    small.push_back(get_mode());
    small_rss = rss_mb();
    Ballast ballast;
    get_mode();
    large.push_back(get_mode());
    large_rss = rss_mb();
  }
  fmt::print("spawn to exit of `gsettings get org.gnome.system.proxy mode`, mean of the middle half of {} runs each:\n", runs);
  fmt::print("  from a small process ({} MB resident): {:.2f} ms\n", small_rss, middle_mean(small));
  fmt::print("  from a large process ({} MB resident): {:.2f} ms\n", large_rss, middle_mean(large));
  fmt::print("  ratio {:.3f} (aim: at most 1.2)\n", middle_mean(large) / middle_mean(small));
}
