/*
 * Builds a self-contained client setup for one test: a certificate chain and loopback HTTPS panel,
 * a v2ray server with an engine wrapper, a keyfile desktop, and Services plus a command context
 * wired to them inside a temporary folder. The constructor stops early and sets error when v2ray
 * or its server is unavailable, so callers must check ok before using the rest. Tests script the
 * panel with a document and drive the client through call, which dispatches a command on the
 * runtime's executor and blocks on a promise. active_port reads the shared state under its lock,
 * and stray_children compares process trees to find what the client left running.
 */
#include "support/connection_rig.h"
#include "support/link_store.h"

#include "lib/dispatcher.h"
#include "support/child_program.h"

#include <fmt/format.h>
#include <unistd.h>

#include <future>
#include <mutex>

namespace korvanta::testing {

namespace fs = std::filesystem;

namespace {

constexpr const char* kPanel = "panel.korvanta.test";
constexpr const char* kUnusedPin = "Z2FyYmFnZSBwaW4gdGhhdCBtYXRjaGVzIG5vdGhpbmc=";
constexpr const char* kTriple = "x86_64-unknown-linux-gnu";

// Every group names this same server; uuid, transport, path and sni are dereferenced, so the
// server must have all of them set.
nlohmann::json server_json(const ProtocolServer& s) {
  return {{"host", s.host}, {"port", s.port},  {"uuid", *s.uuid}, {"transport", *s.transport},
          {"path", *s.path}, {"sni", *s.sni}};
}

fs::path resource_dir(const TempDir& dir) { return dir / "resources"; }
// The file name is the engine plus the target triple: "xray" becomes
// resources/xray-x86_64-unknown-linux-gnu in the temporary folder.
fs::path engine_path(const TempDir& dir, std::string_view engine) {
  return resource_dir(dir) / fmt::format("{}-{}", engine, kTriple);
}

}  // namespace

ConnectionRig::ConnectionRig(Timings timings)
    : chain(make_chain("Panel", {{kPanel}, {"127.0.0.1"}, false})),
      panel(std::make_unique<LoopbackHttpsServer>(chain.served_chain_pem(), chain.leaf.key_pem())),
      ctx{std::make_shared<AppState>(), app, services} {
  if (!V2rayRig::v2ray()) {
    error = "v2ray or openssl is not installed";
    return;
  }
  fs::create_directories(dir / "v2ray");
  v2ray.emplace(dir / "v2ray");
  if (!v2ray->ok()) {
    error = v2ray->error;
    return;
  }

  fs::create_directories(resource_dir(dir));
  app->set_resource_dir(resource_dir(dir));
  install("xray", v2ray->wrapper);

  services->timings = timings;
  services->fetch.tls.panel_host = kPanel;
  // Only the middle entry matches the leaf's key; the two outer pins match nothing.
  services->fetch.tls.pins = {kUnusedPin, chain.leaf.spki_pin(), kUnusedPin};
  services->fetch.tls.root_pem = chain.root.cert_pem();
  services->fetch.resolve = {fmt::format("{}:{}:127.0.0.1", kPanel, panel->port())};
  services->tools = desktop.tools();
  services->links.data_dir = desktop.tools().data_dir;
  services->links.store =
      std::make_shared<LinkStore>(fmt::format("https://{}:{}/sub/Tk-e2e-31c7", kPanel, panel->port()));
  services->proxy = std::make_shared<SystemProxy>(desktop.tools());
}

ConnectionRig::~ConnectionRig() {
  // Whatever a failed test left connected is torn down while the runtime still runs.
  if (ok()) (void)call("disconnect");
}

ConnectionRig::Reply ConnectionRig::call(std::string_view name, nlohmann::json args) {
  // Both callbacks hold the same promise: success settles it with ok true and the JSON text,
  // failure with ok false and the error text.
  auto promise = std::make_shared<std::promise<Reply>>();
  auto answer = promise->get_future();
  bool taken = dispatch_command(runtime.executor(), ctx, name, std::move(args),
                                {[promise](std::string j) { promise->set_value({true, std::move(j)}); },
                                 [promise](std::string t) { promise->set_value({false, std::move(t)}); }});
  // An unknown name is answered here at once, since neither callback would ever run and get would
  // block forever.
  if (!taken) return {false, fmt::format("{} is not a command", name)};
  return answer.get();
}

std::string ConnectionRig::document(const std::vector<Group>& groups) const {
  nlohmann::json protocols = nlohmann::json::array();
  for (const auto& g : groups)
    protocols.push_back({{"type", g.type}, {"priority", g.priority},
                         {"servers", nlohmann::json::array({server_json(v2ray->server)})}});
  // Everything but the protocol groups is fixed: version 3, empty routing lists, a device limit of
  // 3 and an expiry.
  nlohmann::json doc = {{"version", 3},
                        {"protocols", protocols},
                        {"routing", {{"ru_exit", nlohmann::json::array()},
                                     {"warp", nlohmann::json::array()},
                                     {"block", nlohmann::json::array()}}},
                        {"settings", {{"device_limit", 3}, {"expire_at", "2030-01-01"}}}};
  return doc.dump();
}

// Scripts a single 200 response carrying the document.
void ConnectionRig::serve(const std::string& document) { panel->script({{200, document}}); }

void ConnectionRig::install(std::string_view engine, const fs::path& program) const {
  // The old link is removed first because create_symlink fails when the name already exists.
  uninstall(engine);
  fs::create_symlink(program, engine_path(dir, engine));
}

void ConnectionRig::uninstall(std::string_view engine) const {
  std::error_code ec;
  // The error_code overload makes removing an engine that is not installed a no-op instead of a
  // throw.
  fs::remove(engine_path(dir, engine), ec);
}

std::optional<std::uint16_t> ConnectionRig::active_port() {
  // The state is passed as a coroutine parameter, not captured, so the shared_ptr lives in the
  // coroutine frame; a capture would dangle once the lambda temporary dies.
  return runtime.block_on([](std::shared_ptr<AppState> state) -> rt::Task<std::optional<std::uint16_t>> {
    auto st = co_await state->lock();
    if (!st->active) co_return std::nullopt;
    co_return st->active->http_port;
  }(ctx.state));
}

std::vector<pid_t> ConnectionRig::stray_children() const {
  const pid_t self = ::getpid();
  // process_tree(self) includes this process, so ours starts with self to keep it out of the
  // result, along with the v2ray server's whole tree.
  std::set<pid_t> ours{self};
  if (v2ray) ours.merge(process_tree(v2ray->server_process.pid()));
  std::vector<pid_t> stray;
  for (pid_t p : process_tree(self))
    if (!ours.contains(p)) stray.push_back(p);
  return stray;
}

Timings quick_timings() {
  using namespace std::chrono_literals;
  // Shortened delays so connect tests finish quickly, with a five-second fetch timeout as the hang
  // guard.
  Timings t;
  t.race_stagger = 300ms;
  t.health_pause_base = 50ms;
  t.tun_health_delay = 150ms;
  t.fetch_timeout = 5s;
  return t;
}

}  // namespace korvanta::testing
