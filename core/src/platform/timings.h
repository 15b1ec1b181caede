// Every duration the engine waits for, in one record, so tests can pass short ones. The
// defaults are the product's.
#pragma once

#include <chrono>

namespace korvanta {

struct Timings {
  using ms = std::chrono::milliseconds;
  ms monitor_interval{5000};
  // Both trace requests of one connectivity check together.
  ms connectivity_deadline{10'000};
  ms poller_interval{1'800'000};
  ms race_limit{30'000};
  ms race_stagger{2000};
  // The pause before health check n of a new transport is 2^min(n, 4) of these.
  ms health_pause_base{200};
  // An engine's configuration file is deleted once the engine has read it, but never sooner
  // than the delay after the engine's start and never later than the limit.
  ms config_delete_delay{100};
  ms config_keep_limit{10'000};
  // How long NaiveProxy's SOCKS5 instance has to listen; one that answers sooner is taken at once.
  ms naive_socks_check_delay{200};
  ms tun_health_delay{500};
  // How long the routes wait for the tunnel's device to come up.
  ms tun_device_wait{10'000};
  ms tun_stderr_read_limit{200};
  ms startup_update_check_delay{10'000};
  // The update check and the package download have no total time, only these: setting up a
  // connection, and a window in which too few bytes arrive.
  ms update_connect_timeout{30'000};
  ms update_stall_window{60'000};
  ms fetch_timeout{15'000};
  // The pause before fetch attempt n is 2^n of these.
  ms fetch_retry_unit{1000};
};

}  // namespace korvanta
