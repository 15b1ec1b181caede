// An engine's configuration file holds credentials, so it lives only until the engine has read
// it: until the child has opened and closed it, its port first accepts a connection or the child
// has ended, whichever comes first; never sooner than the delete delay after the child's start,
// and no later than the keep limit. An engine that opens its file late (a slow disk at boot, a
// busy desktop) still finds it.
#pragma once

#include "platform/process.h"
#include "platform/runtime.h"
#include "platform/timings.h"
#include "platform/unique_fd.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

namespace korvanta {

// One engine's configuration file, shared by the waiter that deletes it once it was read and by
// the transport's handle, which deletes it at once on release.
class ConfigFile {
 public:
  ConfigFile() = default;
  // A file still to be deleted.
  explicit ConfigFile(std::filesystem::path path);

  // The file when its deletion after the start failed; absent while it waits and once it is gone.
  std::optional<std::filesystem::path> leftover() const;
  // Whether the file still waits for its engine.
  bool waiting() const;
  // Deletes the file now if it is still the client's to delete; failures are ignored.
  void remove_now() noexcept;
  // The deletion once the engine has read it: a failure is logged ("failed to remove {engine}
  // config file: ...") at `target` and keeps the path as the leftover.
  void remove_once_read(std::string_view target, std::string_view engine);

 private:
  struct State;
  std::shared_ptr<State> st_;
};

// Sees a reader close the file. Set after the client's own write and before the child starts; a
// watch that cannot be set sees nothing, and the other signs still end the wait.
class ReadWatch {
 public:
  explicit ReadWatch(const std::filesystem::path& file);
  // Whether someone has closed (or deleted) the file since the watch was set. Never blocks.
  bool seen();

 private:
  UniqueFd fd_;
  bool seen_ = false;
};

// Hands the file to a waiter on `ex` that deletes it once `child` has read it (`port` is the port
// it serves), then sleeps the delete delay on the calling thread, as the start must. The result is
// the handle's share of the file.
ConfigFile delete_once_read(const rt::Executor& ex, const std::filesystem::path& path, ReadWatch watch,
                            const Child& child, std::uint16_t port, const Timings& timings,
                            std::string_view target, std::string_view engine);

}  // namespace korvanta
