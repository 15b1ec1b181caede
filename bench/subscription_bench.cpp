// Decoding a 1 MiB subscription document, and one whole fetch from a loopback panel (a new
// client, a pinned TLS handshake, the POST and the decode).
#include "config/subscription_reader.h"
#include "fetcher/fetch_subscription.h"
#include "support/loopback_https_server.h"
#include "support/test_pki.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <stdexcept>

namespace korvanta {
namespace {

// Builds one server record from index i; fields vary by index: port is 443 + i % 1000, odd i gives
// ws with cdn true, even i gives xhttp with cdn false, and i divisible by 3 gives reality, else
// tls. For example, i = 3 gives port 446, ws, reality and cdn true. {0:012d} pads the index to
// twelve digits.
std::string server_json(int i) {
  return fmt::format(
      R"({{"host":"node-{0}.edge.example.net","port":{1},"username":null,"password":null,)"
      R"("uuid":"3f1c2b7e-9a41-4d6b-8c55-{0:012d}","transport":"{2}","path":"/ws/{0}/stream",)"
      R"("mode":"auto","padding":"100-1000","security":"{3}","sni":"cdn-{0}.example.com",)"
      R"("alpn":["h2","http/1.1"],"fingerprint":"chrome","public_key":"Zk9vYmFyQmF6UXV4UXV1eENvcmdlR3JhdWx0UGx1Z2g",)"
      R"("short_id":"a1b2c3d4","cdn":{4},"cf_worker":false}})",
      i, 443 + i % 1000, i % 2 ? "ws" : "xhttp", i % 3 ? "tls" : "reality", i % 2 ? "true" : "false");
}

// About 1 MiB: six protocol groups sharing the servers.
std::string big_document(std::size_t* servers_out = nullptr) {
  static const char* kinds[] = {"naive", "vless_ws", "vless_ws_cf", "vless_xhttp", "vless_xhttp_cdn", "vless_reality"};
  std::string doc = R"({"version":3,"protocols":[)";
  std::size_t servers = 0;
  int group = 0;
  // The size is checked before a whole group of 100 servers is added, so the document can pass 1
  // MiB minus 4096 by up to one group plus the routing and settings tail.
  while (doc.size() < (1u << 20) - 4096) {
    if (group) doc += ',';
    // Types cycle by group % 6 and priority equals the group index, so groups 0 to 5 use each type
    // once before the cycle repeats.
    doc += fmt::format(R"({{"type":"{}","priority":{},"servers":[)", kinds[group % 6], group);
    // The server count runs on across groups, so every server index in the document is unique.
    for (int k = 0; k < 100; ++k, ++servers) {
      if (k) doc += ',';
      doc += server_json(static_cast<int>(servers));
    }
    doc += "]}";
    ++group;
  }
  doc += R"(],"routing":{"ru_exit":["geoip:ru"],"warp":[],"block":["geosite:ads"]},)"
         R"("settings":{"device_limit":5,"expire_at":"2031-01-01T00:00:00Z"},"emergency":{"cdn_mode":false}})";
  if (servers_out) *servers_out = servers;
  return doc;
}

void BM_DecodeSubscription(benchmark::State& state) {
  std::size_t servers = 0;
  // The document is built once, outside the timed loop, so only decode_subscription is measured.
  const std::string doc = big_document(&servers);
  for (auto _ : state) {
    auto c = decode_subscription(doc);
    // A refused document throws and ends the benchmark instead of timing the error path.
    if (!c) throw std::runtime_error("document refused: " + c.error());
    benchmark::DoNotOptimize(c);
  }
  // Bytes processed are iterations times the document size, which the library reports as
  // throughput.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
  state.counters["bytes"] = static_cast<double>(doc.size());
  state.counters["servers"] = static_cast<double>(servers);
}
BENCHMARK(BM_DecodeSubscription)->Unit(benchmark::kMillisecond)->Repetitions(15)->ReportAggregatesOnly(true);

void BM_FetchFromLoopbackPanel(benchmark::State& state) {
  const char* host = "panel.korvanta.bench";
  auto chain = testing::make_chain("Bench", {{host}, {}, false});
  testing::LoopbackHttpsServer panel(chain.served_chain_pem(), chain.leaf.key_pem());
  rt::Runtime runtime{2};
  const std::string doc = big_document();
  FetchOptions o;
  o.tls.panel_host = host;
  o.tls.pins = {chain.leaf.spki_pin(), chain.leaf.spki_pin(), chain.leaf.spki_pin()};
  o.tls.root_pem = chain.root.cert_pem();
  o.resolve = {fmt::format("{}:{}:127.0.0.1", host, panel.port())};
  const std::string link = fmt::format("https://{}:{}/sub/benchtoken", host, panel.port());
  // Arg 0 fetches this document with no protocols to time the client, handshake and POST with
  // almost no decode; Arg 1 fetches the large document.
  const std::string small =
      R"({"version":3,"protocols":[],"routing":{"ru_exit":[],"warp":[],"block":[]},"settings":{"device_limit":1,"expire_at":""}})";
  for (auto _ : state) {
    // Scripting the one 200 reply happens with timing paused, so only the fetch itself is counted.
    state.PauseTiming();
    panel.script({{200, state.range(0) ? doc : small}});
    state.ResumeTiming();
    // Each iteration starts a new fetch_subscription coroutine and waits for it; the captureless
    // lambda takes the link and options by value.
    auto ok = runtime.block_on([](std::string l, FetchOptions opt) -> rt::Task<bool> {
      auto r = co_await fetch_subscription(std::move(l), std::move(opt), Timings{}, nullptr);
      co_return r.ok();
    }(link, o));
    if (!ok) throw std::runtime_error("fetch failed");
  }
}
BENCHMARK(BM_FetchFromLoopbackPanel)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);

}  // namespace
}  // namespace korvanta

BENCHMARK_MAIN();
