/*
 * Owns a started transport's processes and configuration files. release() serves both the
 * destructor and move assignment, and stop() is the awaited shutdown.
 */
#include "transport/running_transport.h"

#include <utility>

namespace korvanta {

RunningTransport::~RunningTransport() { release(); }

// Exchanging rather than moving leaves the source empty. A moved-from optional stays engaged, and
// a copied ConfigFile still shares the file's state. Without the exchange, the source's destructor
// would kill the process or delete the files that the new owner holds.
RunningTransport::RunningTransport(RunningTransport&& o) noexcept
    : process(std::move(o.process)),
      secondary_process(std::exchange(o.secondary_process, std::nullopt)),
      name(std::move(o.name)),
      server(std::move(o.server)),
      config(std::exchange(o.config, {})),
      secondary_config(std::exchange(o.secondary_config, {})),
      socks_port(o.socks_port),
      http_port(o.http_port) {}

RunningTransport& RunningTransport::operator=(RunningTransport&& o) noexcept {
  if (this != &o) {
    // Releases this transport's own processes and files before taking over the other's.
    release();
    process = std::move(o.process);
    secondary_process = std::exchange(o.secondary_process, std::nullopt);
    name = std::move(o.name);
    server = std::move(o.server);
    config = std::exchange(o.config, {});
    secondary_config = std::exchange(o.secondary_config, {});
    socks_port = o.socks_port;
    http_port = o.http_port;
  }
  return *this;
}

void RunningTransport::release() {
  if (secondary_process) (void)secondary_process->kill();
  (void)process.kill();
  secondary_process.reset();
  process = Child();
  // An empty ConfigFile has no state, so a later release does nothing to the files.
  for (auto* file : {&config, &secondary_config}) {
    file->remove_now();
    *file = ConfigFile();
  }
}

rt::Task<void> RunningTransport::stop() {
  // The second process goes first, and each process is awaited before the next one is killed.
  if (secondary_process && secondary_process->valid()) {
    (void)secondary_process->kill();
    co_await secondary_process->wait();
  }
  if (process.valid()) {
    (void)process.kill();
    co_await process.wait();
  }
}

}  // namespace korvanta
