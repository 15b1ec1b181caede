/*
 * Tests launch-list ordering, the millisecond clock, jittered delays, and the staggered race among
 * transports. Race tests wrap real engine transports, backed by a fake binary linked under several
 * names, in Watched. Watched records each start's label, port and child pids in a StartLog and can
 * hold a start at a gate. race() runs race_transports on an eight-thread runtime under a 60 s
 * guard, with Services carrying an injected fixed clock and chosen timings. TearDown opens the
 * gate so held starts return, then expects every child process to be gone.
 */
#include "manager/jitter.h"
#include "manager/last_winner.h"
#include "manager/race.h"
#include "manager/services.h"
#include "naive/naive_transport.h"
#include "platform/cancellation.h"
#include "platform/runtime.h"
#include "support/child_program.h"
#include "support/loopback.h"
#include "support/naive_server.h"
#include "support/recording_logger.h"
#include "support/temp_dir.h"
#include "transport/local_ports.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace korvanta {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using testing::eventually;
using testing::in_process_table;
using testing::RecordingLogger;
using testing::ScopedEnv;
using testing::TempDir;

using testing::naive_server;

// Projects launch entries to their transport indices, for comparison with an expected order.
std::vector<std::size_t> indices(const std::vector<LaunchEntry>& entries) {
  std::vector<std::size_t> out;
  for (const auto& e : entries) out.push_back(e.index);
  return out;
}

// A remembered winner moves to the front when its win is at most 3,600,000 ms old, and the rest
// keep their order: winner 2 gives {2, 0, 1}. kNone, an index at or past the list size, or a win
// time of 0 leaves list order. A now earlier than the win counts as fresh.
TEST(LaunchList, PutsTheWinnerOfThePastHourFirst) {
  TransportList list;
  // These transports are never started, so a nonexistent binary path is enough.
  for (int i = 0; i < 3; ++i) list.push_back(std::make_shared<NaiveTransport>("/absent", naive_server(), Timings{}));
  constexpr std::size_t kNone = LastWinner::kNone;
  constexpr std::uint64_t won = 1'700'000'000'000;
  struct Case {
    const char* what;
    std::size_t index;
    std::uint64_t win_ms;
    std::uint64_t now_ms;
    std::vector<std::size_t> order;
  } cases[] = {
      {"no winner yet", kNone, 0, won, {0, 1, 2}},
      {"won just now", 2, won, won, {2, 0, 1}},
      {"won at the head of the list", 0, won, won, {0, 1, 2}},
      {"exactly one hour ago", 1, won, won + 3'600'000, {1, 0, 2}},
      {"one hour and a millisecond ago", 1, won, won + 3'600'001, {0, 1, 2}},
      {"index past a shrunken list", 3, won, won, {0, 1, 2}},
      {"no win time", 1, 0, 1000, {0, 1, 2}},
      {"clock set back before the win", 2, won, won - 86'400'000, {2, 0, 1}},
      {"clock before 1970 reads as 0", 1, won, 0, {1, 0, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LastWinner last;
    last.set(c.index, c.win_ms);
    auto entries = build_launch_list(list, last, c.now_ms);
    EXPECT_EQ(indices(entries), c.order);
    // Each entry must point at the very transport its index names, not just carry the right
    // number.
    for (const auto& e : entries) EXPECT_EQ(e.transport, list[e.index]);
  }
}

// Negative durations clamp to 0 instead of wrapping to a huge unsigned count.
TEST(LaunchList, UnixMillisCountsAClockBefore1970AsZero) {
  using std::chrono::system_clock;
  struct Case {
    system_clock::duration since_epoch;
    std::uint64_t ms;
  } cases[] = {{1500ms, 1500}, {0ms, 0}, {-1ms, 0}, {-24h, 0}};
  for (const auto& c : cases) EXPECT_EQ(unix_millis(system_clock::time_point(c.since_epoch)), c.ms);
}

// The expected values fit base × (0.7 + 0.6 × draw). For 200 ms that gives 140 ms at draw 0 and
// 200 ms at 0.5, and the largest draw must still land exactly on 260 ms.
TEST(JitteredDelay, SpansSeventyToOneHundredThirtyPercent) {
  const double largest = 1.0 - 0x1p-52;  // the largest draw of 52 random bits
  struct Case {
    std::chrono::milliseconds base, low, high;
  } cases[] = {{200ms, 140ms, 260ms},    {400ms, 280ms, 520ms},    {800ms, 560ms, 1040ms},
               {1600ms, 1120ms, 2080ms}, {2000ms, 1400ms, 2600ms}, {3200ms, 2240ms, 4160ms}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base.count());
    EXPECT_EQ(jittered_delay(c.base, 0.0), c.low);
    EXPECT_EQ(jittered_delay(c.base, 0.5), c.base);
    EXPECT_EQ(jittered_delay(c.base, largest), c.high);
    // The overload without a draw takes its own random one, so 200 samples per base must stay
    // inside the bounds.
    for (int i = 0; i < 200; ++i) {
      auto d = jittered_delay(c.base);
      ASSERT_GE(d, c.low);
      ASSERT_LE(d, c.high);
    }
  }
}

// What the starts of one test did: which transport was started on which port, which processes
// its start handed back, and a gate that held starts wait at before they return.
class StartLog {
 public:
  void started(const std::string& label, std::uint16_t port) {
    std::lock_guard lk(m_);
    starts_.emplace_back(label, port);
  }
  // A second call for the same label replaces its pids.
  void handed(const std::string& label, std::vector<pid_t> pids) {
    std::lock_guard lk(m_);
    pids_[label] = std::move(pids);
  }
  // Once open_gate has run, every later wait returns at once, since nothing closes the gate again.
  void wait_at_gate() {
    std::unique_lock lk(m_);
    cv_.wait(lk, [this] { return open_; });
  }
  void open_gate() {
    std::lock_guard lk(m_);
    open_ = true;
    cv_.notify_all();
  }

  // Labels come back in start order, which is launch order.
  std::vector<std::string> labels() const {
    std::lock_guard lk(m_);
    std::vector<std::string> out;
    for (const auto& [label, port] : starts_) out.push_back(label);
    return out;
  }
  std::vector<std::uint16_t> ports() const {
    std::lock_guard lk(m_);
    std::vector<std::uint16_t> out;
    for (const auto& [label, port] : starts_) out.push_back(port);
    return out;
  }
  bool has_handed(const std::string& label) const {
    std::lock_guard lk(m_);
    return pids_.contains(label);
  }
  // A label that never handed pids yields an empty list, for which all_gone is true and all_alive
  // false.
  std::vector<pid_t> pids(const std::string& label) const {
    std::lock_guard lk(m_);
    auto it = pids_.find(label);
    return it == pids_.end() ? std::vector<pid_t>{} : it->second;
  }

 private:
  // Mutable so the const readers can lock it.
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, std::uint16_t>> starts_;
  std::map<std::string, std::vector<pid_t>> pids_;
  bool open_ = false;
};

// A real transport under watch. A held one keeps its started processes on the blocking pool until
// the test opens the gate, like an engine whose start is slow to return.
class Watched : public Transport {
 public:
  Watched(std::string label, std::shared_ptr<const Transport> inner, std::shared_ptr<StartLog> log, bool held)
      : label_(std::move(label)), inner_(std::move(inner)), log_(std::move(log)), held_(held) {}

  std::string name() const override { return inner_->name(); }

  // The label and port are recorded before the inner start, so a start that fails is still listed.
  // Pids, including the secondary process, are recorded only on success. A held start blocks after
  // its processes exist, so its result returns only once the gate opens.
  Result<RunningTransport, TransportError> start(const rt::Executor& ex, std::uint16_t http_port) const override {
    log_->started(label_, http_port);
    auto started = inner_->start(ex, http_port);
    if (started) {
      std::vector<pid_t> pids{started->process.pid()};
      if (started->secondary_process) pids.push_back(started->secondary_process->pid());
      log_->handed(label_, std::move(pids));
    }
    if (held_) log_->wait_at_gate();
    return started;
  }

 private:
  std::string label_;
  std::shared_ptr<const Transport> inner_;
  std::shared_ptr<StartLog> log_;
  bool held_;
};

// True for an empty list.
bool all_gone(const std::vector<pid_t>& pids) {
  return std::none_of(pids.begin(), pids.end(), in_process_table);
}
// Requires at least one pid, so a label that never handed pids does not count as alive.
bool all_alive(const std::vector<pid_t>& pids) {
  return !pids.empty() && std::all_of(pids.begin(), pids.end(), in_process_table);
}

// The silent engines never listen: a win of theirs means another program (another test binary on
// this machine) took the port after the race had probed it free, and the case cannot be judged.
bool port_taken_by_another(const Result<RaceWinner, TransportError>& result) {
  // A successful connection to the winner's port means something listens there.
  return result.ok() && connect_local_port(result->transport.http_port);
}

std::string connected_on(std::uint16_t port) {
  return fmt::format("Happy eyeballs: NaiveProxy connected on port {}", port);
}

// This process's tree without itself. TearDown waits for it to empty.
std::set<pid_t> own_children() {
  auto tree = testing::process_tree(::getpid());
  tree.erase(::getpid());
  return tree;
}

// A timer on the current coroutine's executor. It serves as the race's guard.
rt::Task<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// The runtime hands results back through a future, whose value must be default-constructible.
template <class T>
rt::Task<std::optional<T>> boxed(rt::Task<T> task) {
  co_return co_await std::move(task);
}

// A broken race fails the test instead of hanging it.
rt::Task<Result<RaceWinner, TransportError>> guarded(TransportList list, std::shared_ptr<const Services> services) {
  // The || operator runs race and guard together, returns the first to finish and cancels the
  // other. Index 1 of the variant means the guard ended first.
  auto race = race_transports(std::move(list), std::move(services));
  auto guard = sleep_for(60s);
  auto outcome = co_await (std::move(race) || std::move(guard));
  if (outcome.index() == 1) {
    ADD_FAILURE() << "the race did not end";
    // A made-up error, so the caller still gets a result after the failure is recorded.
    co_return err(TransportError::start_failed("stuck"));
  }
  co_return std::move(std::get<0>(outcome));
}

class Race : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears earlier records, then links the fake engine under the three names engine() accepts.
    // "absent" stays unlinked, so its start finds no binary.
    logger_.clear();
    for (const char* mode : {"naive", "naive-silent", "naive-late"}) fs::create_symlink(KORVANTA_FAKE_NAIVE, bin_ / mode);
  }

  void TearDown() override {
    // The gate opens first so any held start returns and its processes can be stopped before the
    // children are counted.
    log_->open_gate();
    EXPECT_TRUE(eventually([] { return own_children().empty(); })) << own_children().size() << " children left";
  }

  // An engine that serves ("naive"), serves but opens its file late ("naive-late"), never listens
  // ("naive-silent"), or has no binary ("absent").
  std::shared_ptr<const Transport> engine(const std::string& label, const std::string& binary, bool held = false) {
    // Watched captures the current log_, so a test that swaps log_ must do so before calling
    // engine.
    auto naive = std::make_shared<NaiveTransport>(bin_ / binary, naive_server(), timings_);
    return std::make_shared<Watched>(label, std::move(naive), log_, held);
  }

  std::shared_ptr<Services> services(Timings t) const {
    auto s = std::make_shared<Services>();
    s->timings = t;
    // The clock always reads now_, so a win time is unix_millis(now_), which is 1,700,000,000,000.
    s->clock.now = [this] { return now_; };
    return s;
  }

  Result<RaceWinner, TransportError> race(TransportList list, std::shared_ptr<const Services> s) {
    // block_on waits for the race on the runtime. boxed co_returns the result, so the optional is
    // engaged whenever block_on returns.
    return *runtime_.block_on(boxed(guarded(std::move(list), std::move(s))));
  }

  // Keeps only messages at the given level with the manager target.
  std::vector<std::string> manager_records(log::Level level) const {
    std::vector<std::string> out;
    for (const auto& r : logger_.records())
      if (r.level == level && r.target == log::target::kManager) out.push_back(r.message);
    return out;
  }

  rt::Runtime runtime_{8};
  TempDir dir_;
  // Runs after dir_ is built, since it is declared later, and creates the bin folder before any
  // link is made in it.
  fs::path bin_ = [this] {
    fs::create_directories(dir_ / "bin");
    return dir_ / "bin";
  }();
  // Points the cache location into the test's folder for the fixture's lifetime.
  ScopedEnv xdg_{"XDG_CACHE_HOME", (dir_ / "cache").c_str()};
  RecordingLogger& logger_ = RecordingLogger::install();
  std::shared_ptr<StartLog> log_ = std::make_shared<StartLog>();
  std::chrono::system_clock::time_point now_ = std::chrono::system_clock::time_point(1'700'000'000'000ms);
  // Long enough, on a busy machine, for the fake engines to listen within the ten health checks
  // (~1.1 s in all).
  Timings timings_{.race_stagger = 100ms,
                   .health_pause_base = 10ms,
                   .config_delete_delay = 50ms,
                   .naive_socks_check_delay = 30ms};
  // For races of engines that never listen: their health checks give up in ~0.2 s.
  Timings quick_give_up_ = [this] {
    // A copy of timings_, which is declared above, so only the health pause differs.
    auto t = timings_;
    t.health_pause_base = 2ms;
    return t;
  }();
  // A pause that outlasts the way a healthy engine takes from launch to a passed health check.
  static constexpr std::chrono::milliseconds kLongStagger = 1500ms;
};

// Three silent engines never pass health. The ports must be strictly increasing, and each attempt
// yields one warning.
TEST_F(Race, LaunchesInListOrderOnDistinctPortsAndFailsWhenNoneIsHealthy) {
  auto s = services(quick_give_up_);
  auto result = race({engine("a", "naive-silent"), engine("b", "naive-silent"), engine("c", "naive-silent")}, s);
  if (port_taken_by_another(result)) GTEST_SKIP() << "another program took a port of the race";
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), TransportError::start_failed("all transports failed"));
  EXPECT_EQ(log_->labels(), (std::vector<std::string>{"a", "b", "c"}));
  auto ports = log_->ports();
  EXPECT_TRUE(std::is_sorted(ports.begin(), ports.end()) &&
              std::adjacent_find(ports.begin(), ports.end()) == ports.end())
      << fmt::format("{}", fmt::join(ports, " "));
  EXPECT_EQ(manager_records(log::Level::Warn),
            std::vector<std::string>(3, "Happy eyeballs: NaiveProxy health check failed"));
  // A failed race leaves the memory alone.
  EXPECT_EQ(s->last_winner->index(), LastWinner::kNone);
  EXPECT_EQ(s->last_winner->win_ms(), 0u);
}

// A win exactly one hour before now_ puts b first, one millisecond older leaves list order, and
// index 2 in a two-entry list is ignored. A failed race keeps the memory as it was set.
TEST_F(Race, LaunchesTheLastWinnerFirstForOneHour) {
  const std::uint64_t now_ms = unix_millis(now_);
  struct Case {
    const char* what;
    std::size_t index;
    std::uint64_t win_ms;
    std::vector<std::string> order;
  } cases[] = {
      {"exactly one hour ago", 1, now_ms - 3'600'000, {"b", "a"}},
      {"one hour and a millisecond ago", 1, now_ms - 3'600'001, {"a", "b"}},
      {"index past a shrunken list", 2, now_ms, {"a", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh StartLog per case, replaced before engine() captures it.
    log_ = std::make_shared<StartLog>();
    auto s = services(quick_give_up_);
    s->last_winner->set(c.index, c.win_ms);
    auto result = race({engine("a", "naive-silent"), engine("b", "naive-silent")}, s);
    if (port_taken_by_another(result)) GTEST_SKIP() << "another program took a port of the race";
    EXPECT_FALSE(result.ok());
    EXPECT_EQ(log_->labels(), c.order);
    EXPECT_EQ(s->last_winner->index(), c.index);
    EXPECT_EQ(s->last_winner->win_ms(), c.win_ms);
  }
}

// The 1500 ms stagger outlasts a's way to health, so a wins before b would launch. The stale
// memory of index 1 does not reorder the list.
TEST_F(Race, AHealthyEngineDuringThePauseWinsAndStopsFurtherLaunches) {
  auto t = timings_;
  t.race_stagger = kLongStagger;
  auto s = services(t);
  s->last_winner->set(1, unix_millis(now_) - 3'600'001);  // too old to count
  auto result = race({engine("a", "naive"), engine("b", "naive")}, s);
  ASSERT_TRUE(result.ok()) << result.error().text();
  EXPECT_EQ(result->index, 0u);
  EXPECT_EQ(log_->labels(), std::vector<std::string>{"a"});
  EXPECT_EQ(result->transport.http_port, log_->ports().at(0));
  EXPECT_TRUE(all_alive(log_->pids("a")));
  EXPECT_EQ(manager_records(log::Level::Info), std::vector<std::string>{connected_on(log_->ports().at(0))});
  // The win is remembered with the injected clock's time.
  EXPECT_EQ(s->last_winner->index(), 0u);
  EXPECT_EQ(s->last_winner->win_ms(), unix_millis(now_));
}

TEST_F(Race, ASingleTransportIsLaunchedWithoutAPause) {
  // A pause after the only launch would outlast the guard.
  auto t = timings_;
  t.race_stagger = 1h;
  t.race_limit = 1h;
  struct Case {
    const char* binary;
    bool wins;
  } cases[] = {{"naive", true}, {"naive-silent", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.binary);
    log_ = std::make_shared<StartLog>();
    // Only one entry, so the race must end as soon as that attempt does. A 1 h stagger or limit
    // would otherwise trip the 60 s guard.
    auto result = race({engine("a", c.binary)}, services(t));
    if (!c.wins && port_taken_by_another(result)) GTEST_SKIP() << "another program took the port of the race";
    EXPECT_EQ(result.ok(), c.wins);
    if (result) EXPECT_EQ(result->index, 0u);
    else EXPECT_EQ(result.error(), TransportError::start_failed("all transports failed"));
    EXPECT_EQ(log_->labels(), std::vector<std::string>{"a"});
  }
}

TEST_F(Race, AnEngineThatOpensItsFileLateStillConnects) {
  // Its ten health checks span seconds, so only a file gone before the engine read it loses.
  auto t = timings_;
  t.health_pause_base = 100ms;
  // The default config delete delay replaces the fixture's 50 ms, so the late engine faces the
  // real timing.
  t.config_delete_delay = Timings{}.config_delete_delay;
  auto result = race({engine("late", "naive-late")}, services(t));
  ASSERT_TRUE(result.ok()) << result.error().text();
  EXPECT_EQ(result->index, 0u);
  EXPECT_TRUE(logger_.contains(connected_on(result->transport.http_port)));
}

TEST_F(Race, FailsAtOnceWhenEveryPortIsTaken) {
  // PortBlock holds every port of the range it can. The test skips unless it held them all.
  testing::PortBlock block(kHttpPortFirst, kHttpPortLast);
  if (block.held() != kHttpPortLast - kHttpPortFirst + 1u) GTEST_SKIP() << "other programs hold ports of the range";
  // Skipped entries start nothing and do not pause: a pause would outlast the guard.
  auto t = timings_;
  t.race_stagger = 1h;
  t.race_limit = 1h;
  auto result = race({engine("a", "naive"), engine("b", "naive")}, services(t));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), TransportError::start_failed("all transports failed"));
  // No port is free, so nothing starts and nothing is logged at Warn or Info.
  EXPECT_TRUE(log_->labels().empty());
  EXPECT_TRUE(manager_records(log::Level::Warn).empty());
  EXPECT_TRUE(manager_records(log::Level::Info).empty());
}

TEST_F(Race, OfTwoHealthyAttemptsTheFirstToArriveWinsAndTheOtherIsStopped) {
  // "a" returns from its start only once "b" is launched, so both turn healthy during the pause
  // before "c", which is never launched.
  auto t = timings_;
  t.race_stagger = kLongStagger;
  auto s = services(t);
  // The race runs on another thread so the test can wait for two starts before opening the gate.
  auto done = std::async(std::launch::async, [&] {
    return race({engine("a", "naive", true), engine("b", "naive"), engine("c", "naive")}, s);
  });
  // b's launch shows the stagger passed while a's start was held. The gate then releases a, so
  // both attempts reach health.
  EXPECT_TRUE(eventually([&] { return log_->labels().size() == 2; }));
  log_->open_gate();
  auto result = done.get();
  ASSERT_TRUE(result.ok()) << result.error().text();
  EXPECT_EQ(log_->labels(), (std::vector<std::string>{"a", "b"}));
  auto ports = log_->ports();
  auto connected = manager_records(log::Level::Info);
  std::sort(connected.begin(), connected.end());
  EXPECT_EQ(connected, (std::vector<std::string>{connected_on(ports[0]), connected_on(ports[1])}));
  ASSERT_LT(result->index, 2u);
  const std::string winner = result->index == 0 ? "a" : "b";
  const std::string loser = result->index == 0 ? "b" : "a";
  EXPECT_EQ(result->transport.http_port, ports[result->index]);
  // The loser's processes must eventually die, while the winner's stay alive.
  EXPECT_TRUE(eventually([&] { return all_gone(log_->pids(loser)); }));
  EXPECT_TRUE(all_alive(log_->pids(winner)));
  EXPECT_EQ(s->last_winner->index(), result->index);
}

TEST_F(Race, AStartThatFailsIsWarnedAboutAndTheNextEngineWins) {
  // The absent binary fails at spawn with a warning naming its path, and b wins at index 1.
  auto result = race({engine("missing", "absent"), engine("b", "naive")}, services(timings_));
  ASSERT_TRUE(result.ok()) << result.error().text();
  EXPECT_EQ(result->index, 1u);
  EXPECT_EQ(log_->labels(), (std::vector<std::string>{"missing", "b"}));
  EXPECT_EQ(manager_records(log::Level::Warn),
            std::vector<std::string>{fmt::format("Happy eyeballs: NaiveProxy spawn failed: binary not found: {}",
                                                 (bin_ / "absent").string())});
}

TEST_F(Race, CancelledWhileAStartRunsItsProcessesDieWhenTheStartReturns) {
  rt::CancellationToken token;
  auto race = race_until_cancelled({engine("a", "naive", true)}, token, services(timings_));
  auto done = asio::co_spawn(runtime_.io(), boxed(std::move(race)), asio::use_future);
  ASSERT_TRUE(eventually([&] { return log_->has_handed("a"); }));
  // The cancel is posted to the runtime's io context so it runs on the runtime, not on the test
  // thread.
  asio::post(runtime_.io(), [token] { token.cancel(); });
  auto result = *done.get();
  ASSERT_FALSE(result.ok());
  // The race returns the cancellation error without waiting for the held start.
  EXPECT_EQ(result.error().text(), "failed to start transport: connection cancelled");
  // The start is still running: what it started lives until it returns.
  auto pids = log_->pids("a");
  EXPECT_TRUE(all_alive(pids));
  log_->open_gate();
  EXPECT_TRUE(eventually([&] { return all_gone(pids); }));
}

TEST_F(Race, TheLimitEndsTheRaceAndStopsEveryAttempt) {
  // "a" is in its health checks at the limit, "b" still in its start.
  auto t = timings_;
  // A 1 s limit with a 50 ms stagger and 1 s health pauses leaves a in its checks and b still held
  // when the limit ends the race. The expected error text reads 30s whatever limit is set.
  t.race_limit = 1s;
  t.race_stagger = 50ms;
  t.health_pause_base = 1s;
  auto result = race({engine("a", "naive-silent"), engine("b", "naive", true)}, services(t));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), TransportError::start_failed("connection timed out (30s)"));
  // a's processes die at the limit. b's live until its held start returns, then die.
  EXPECT_TRUE(eventually([&] { return all_gone(log_->pids("a")); }));
  auto held = log_->pids("b");
  EXPECT_TRUE(all_alive(held));
  log_->open_gate();
  EXPECT_TRUE(eventually([&] { return all_gone(held); }));
}

}  // namespace
}  // namespace korvanta
