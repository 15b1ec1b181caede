// The application's state: one record behind one async lock, created empty at start-up.
#pragma once

#include "manager/connection_state.h"
#include "platform/async_mutex.h"
#include "platform/cancellation.h"
#include "platform/task.h"
#include "config/subscription_config.h"
#include "transport/running_transport.h"
#include "transport/transport.h"

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace korvanta {

struct AppStateData {
  std::optional<RunningTransport> active;
  TransportList transports;
  std::optional<SubscriptionConfig> config;
  ConnectionState status = Disconnected{};
  std::uint64_t rotation_counter = 0;
  std::optional<Child> tun_process;  // hev-socks5-tunnel
  std::optional<RunningTransport> secondary_xray;
  std::optional<std::string> exit_ip;
  std::optional<std::chrono::steady_clock::time_point> connected_at;
  std::optional<rt::TaskHandle> monitor_task;
  std::optional<rt::TaskHandle> poller_task;
  std::optional<rt::CancellationToken> cancel_token;
  // (CDN mode, whitelist mode) as last seen in the subscription.
  std::optional<std::pair<bool, bool>> last_emergency;
  ProxyMode proxy_mode = ProxyMode::TunMode;
  std::optional<boost::asio::ip::address> route_exclusion;
  // The page's warning while the system proxy could not be set for this connection; a later
  // "connectivity-verified" clears the page's warning, so it is sent again after one.
  std::optional<std::string> proxy_warning;
  // Which connection the state belongs to: changes when a connection is made and when one is torn
  // down, so work begun for one connection can tell that it has gone.
  std::uint64_t generation = 0;
};

// Whether the connection that `generation` names is still the live one.
inline bool is_live_connection(const AppStateData& st, std::uint64_t generation) {
  return std::holds_alternative<Connected>(st.status) && st.generation == generation;
}

using AppState = rt::Locked<AppStateData>;

}  // namespace korvanta
