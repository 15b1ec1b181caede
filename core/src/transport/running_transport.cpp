#include "transport/running_transport.h"

#include <system_error>
#include <utility>

namespace korvanta {

RunningTransport::~RunningTransport() { release(); }

RunningTransport::RunningTransport(RunningTransport&& o) noexcept
    : process(std::move(o.process)),
      secondary_process(std::exchange(o.secondary_process, std::nullopt)),
      name(std::move(o.name)),
      server(std::move(o.server)),
      leftover_config(std::exchange(o.leftover_config, std::nullopt)),
      leftover_secondary_config(std::exchange(o.leftover_secondary_config, std::nullopt)),
      socks_port(o.socks_port),
      http_port(o.http_port) {}

RunningTransport& RunningTransport::operator=(RunningTransport&& o) noexcept {
  if (this != &o) {
    release();
    process = std::move(o.process);
    secondary_process = std::exchange(o.secondary_process, std::nullopt);
    name = std::move(o.name);
    server = std::move(o.server);
    leftover_config = std::exchange(o.leftover_config, std::nullopt);
    leftover_secondary_config = std::exchange(o.leftover_secondary_config, std::nullopt);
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
  std::error_code ec;
  for (auto* leftover : {&leftover_config, &leftover_secondary_config}) {
    if (*leftover) std::filesystem::remove(**leftover, ec);
    leftover->reset();
  }
}

rt::Task<void> RunningTransport::stop() {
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
