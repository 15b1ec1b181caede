// Every duration the connection manager and the transports wait for, in one record, so tests
// can pass short ones. The defaults are the product's.
#pragma once

#include <chrono>

namespace korvanta {

struct Timings {
  using ms = std::chrono::milliseconds;
  ms monitor_interval{5000};
  ms poller_interval{1'800'000};
  ms race_limit{30'000};
  ms race_stagger{2000};
  ms config_delete_delay{100};
  ms naive_socks_check_delay{200};
  ms tun_health_delay{500};
  ms tun_stderr_read_limit{200};
  ms startup_update_check_delay{10'000};
};

// The record in force for the process; tests replace it before they start anything.
Timings& timings();

}  // namespace korvanta
