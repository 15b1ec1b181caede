/*
 * Emits three events through a recording app handle and checks their names and payloads. The
 * connection status serialises its fields in a fixed order, with empty optionals as null. A JSON
 * object keeps its key order without spaces, and a bool event's payload is the bare literal.
 */
#include "manager/events.h"
#include "support/recording_app_handle.h"

#include <gtest/gtest.h>

namespace korvanta {
namespace {

TEST(Events, PayloadsAreCompactJson) {
  testing::RecordingAppHandle app;
  (void)emit_connection_status(app, {true, "NaiveProxy", "h", 5, {}, {}});
  (void)emit_json_event(app, event::kTunActive, {{"active", true}, {"mode", "tun"}});
  (void)emit_bool_event(app, event::kEmergencyCdnMode, false);
  auto ev = app.events();
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0].name, "connection-status");
  EXPECT_EQ(ev[0].payload,
            R"({"connected":true,"protocol":"NaiveProxy","server":"h","uptime_secs":5,"error":null,"exit_ip":null})");
  EXPECT_EQ(ev[1].payload, R"({"active":true,"mode":"tun"})");
  EXPECT_EQ(ev[2].name, "emergency-cdn-mode");
  EXPECT_EQ(ev[2].payload, "false");
}

}  // namespace
}  // namespace korvanta
