#include "manager/status.h"

#include <gtest/gtest.h>

#include <chrono>

namespace korvanta {
namespace {

using namespace std::chrono_literals;

TEST(StatusRecord, FollowsTheStateItIsBuiltFrom) {
  auto t0 = std::chrono::steady_clock::now();
  auto connected_since = [](std::chrono::steady_clock::time_point at) {
    AppStateData st;
    st.status = Connected{};
    st.active.emplace();
    st.active->name = "VLESS+WS";
    st.active->server = "srv.example";
    st.active->http_port = 10800;
    st.connected_at = at;
    st.exit_ip = "203.0.113.9";
    return st;
  };
  AppStateData connected = connected_since(t0);

  AppStateData lost;  // the monitor leaves the exit address behind
  lost.exit_ip = "203.0.113.9";
  AppStateData failed;
  failed.status = ConnectionError{"all transports failed"};
  AppStateData connecting;
  connecting.status = Connecting{};
  AppStateData clock_behind = connected_since(t0 + 100s);

  struct Case {
    const AppStateData* state;
    ConnectionStatus expected;
  } cases[] = {
      {&connected, {true, "VLESS+WS", "srv.example", 61, std::nullopt, "203.0.113.9"}},
      {&lost, {false, {}, {}, 0, {}, "203.0.113.9"}},
      {&failed, {false, {}, {}, 0, "all transports failed", {}}},
      {&connecting, {false, {}, {}, 0, {}, {}}},
      {&clock_behind, {true, "VLESS+WS", "srv.example", 0, {}, "203.0.113.9"}},
  };
  for (const auto& c : cases) EXPECT_EQ(build_status(*c.state, t0 + 61999ms), c.expected);
}

}  // namespace
}  // namespace korvanta
