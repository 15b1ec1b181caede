// What the engine reaches outside itself, in one record that commands and every task they spawn
// carry. The product builds one per process; tests build their own.
#pragma once

#include "config/link_storage.h"
#include "fetcher/fetch_subscription.h"
#include "manager/last_winner.h"
#include "platform/http.h"
#include "platform/system_tools.h"
#include "platform/timings.h"
#include "proxy/system_proxy.h"
#include "transport/connectivity.h"
#include "updater/updater_settings.h"

#include <chrono>
#include <functional>
#include <memory>

namespace korvanta {

// Wall-clock time; the race's last-winner memory is kept in Unix milliseconds.
struct Clock {
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
};

struct Services {
  Timings timings;
  FetchOptions fetch;
  LinkStorage links;
  // One per desktop session: its snapshot of the user's settings is taken once.
  std::shared_ptr<SystemProxy> proxy;
  SystemTools tools;
  Clock clock;
  // Where the connectivity check asks for the exit address. A test's record names no address,
  // so its checks fail at once instead of leaving the machine through the engine.
  TraceEndpoint trace;
  // The release check and the install of updates. Empty, the updater cannot be made: a record
  // built by a test never reaches the build's endpoint.
  updater::UpdaterSettings updater;
  // The system's root certificates, read once, on the blocking pool, by the first client that
  // verifies against them: the connectivity check, a fetch or the updater.
  std::shared_ptr<http::RootSet> roots = std::make_shared<http::RootSet>();
  // The last race winner; one memory per process.
  std::shared_ptr<LastWinner> last_winner = std::make_shared<LastWinner>();

  // The product's: built-in pins, the Secret Service entry, programs on the search path and the
  // application data folder.
  static std::shared_ptr<const Services> product();
};

}  // namespace korvanta
