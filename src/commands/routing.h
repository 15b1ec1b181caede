// Routing after connect: the desktop's traffic through the winner, by TUN mode with a host-route
// exclusion for the server, or by the system proxy; every TUN failure falls back to the proxy.
#pragma once

#include "commands/command.h"
#include "transport/transport.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace korvanta::commands {

// The ASCII-lower-cased name contains "naive".
bool is_naive_name(std::string_view name);

// The first transport of the list whose name does not say NaiveProxy.
std::shared_ptr<const Transport> pick_secondary_transport(const TransportList& transports);

// An Xray transport beside a NaiveProxy winner, so that TUN mode has a SOCKS5 port; none when it
// cannot be started or its SOCKS5 port never answers.
rt::Task<std::optional<RunningTransport>> start_secondary_xray(std::shared_ptr<const Transport> candidate,
                                                               std::shared_ptr<const Services> services);

// The page's reason when the server's host route cannot be added.
std::string format_route_failure_reason(std::string_view tun_error_text);
// The mode "tun-active" names when the system proxy carries the traffic.
std::string_view system_proxy_mode_value();

// Once TUN mode carries the traffic: the desktop's proxy restored while it is still the client's
// own. `unset` is logged on success, `failed` with the error's text on failure.
rt::Task<void> unset_own_proxy(const CommandContext& ctx, std::string_view unset, std::string_view failed);

void emit_tun_active(AppHandle& app, bool active);
void emit_tun_fallback(AppHandle& app, const std::string& reason);

enum class ProxyContext { Plain, TunFallback };

// Points the desktop's proxy at `port`; the caller holds the lock. A failure leaves the
// connection up and tells the page the traffic is not going through it, and the warning is kept
// in `st.proxy_warning` while it holds.
rt::Task<void> set_proxy_locked(const CommandContext& ctx, AppStateData& st, std::uint16_t port, ProxyContext context);

struct RoutingInput {
  std::uint64_t generation;  // the connection being routed
  std::uint16_t http_port;
  std::optional<std::uint16_t> socks_port;
  ProxyMode mode;
  std::shared_ptr<const Transport> secondary_candidate;
};

// The local HTTP port through which traffic now flows, or none when the connection was torn
// down while routing ran; then nothing routing started is left running or routed, and the
// desktop's proxy is left alone.
rt::Task<std::optional<std::uint16_t>> apply_routing(CommandContext ctx, RoutingInput in);

}  // namespace korvanta::commands
