// A live connection for rotation and poller tests: transports over the fake NaiveProxy under names
// of the test's choosing, the state as a connect leaves it, and the desktop's settings on the
// keyfile backend.
#pragma once

#include "commands/command.h"
#include "rotation/named_transport.h"
#include "support/keyfile_desktop.h"
#include "support/recording_app_handle.h"
#include "support/recording_logger.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace korvanta::testing {

class RotationRig : public ::testing::Test {
 protected:
  RotationRig();
  void SetUp() override { logs.clear(); }

  // A new state, application handle and log for the next case of a table.
  void start_afresh();
  std::shared_ptr<const Transport> transport(std::string name, std::string host, Fake fake = Fake::Serve);
  // Started on a free port and answering there; none (with a test failure) otherwise.
  std::optional<RunningTransport> start_answering(const std::shared_ptr<const Transport>& t);
  // Starts `t`, waits until it answers, and leaves the state as a connect does: Connected over it
  // with `list` cached, 42 s of uptime and a stored exit address.
  void connect_through(const std::shared_ptr<const Transport>& t, TransportList list);
  // The state, for reading or arranging it from the test thread while nothing else holds it.
  AppState::Ref state() const;
  void rotate(std::string reason = "Scheduled rotation");

  std::vector<std::string> event_names() const;
  // "name payload" of every event.
  std::vector<std::string> events() const;
  std::vector<std::string> messages(log::Level level, std::string_view target) const;

  RecordingLogger& logs = RecordingLogger::install();
  TempDir dir;
  KeyfileDesktop desktop;
  ScopedEnv cache{"XDG_CACHE_HOME", (dir / "cache").c_str()};
  std::shared_ptr<StartLog> started = std::make_shared<StartLog>();
  std::shared_ptr<RecordingAppHandle> app = std::make_shared<RecordingAppHandle>();
  std::shared_ptr<Services> services = std::make_shared<Services>();
  CommandContext ctx;
  rt::Runtime runtime{4};
};

}  // namespace korvanta::testing
