/*
 * Builds the TLS configuration for fetches from the panel host. PinSettings::built_in reads the
 * host, the three pins and an optional root bundle from the build settings.
 * build_pinned_client_config decodes each base64 pin into a 32-byte digest and hands the digests
 * to a PinningVerifier. Any malformed setting aborts the program through stop instead of returning
 * an error.
 */
#include "pinning/pinned_client_config.h"

#include "pinning/pinning_verifier.h"
#include "platform/log.h"
#include "platform/text_file.h"

#include <fmt/format.h>

#include <korvanta_settings.h>

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace korvanta::pinning {
namespace {

// The reason goes both to the log and to stderr before the abort.
[[noreturn]] void stop(std::string_view why) {
  log::error(log::target::kPinning, "{}", why);
  std::fprintf(stderr, "%.*s\n", static_cast<int>(why.size()), why.data());
  std::abort();
}

bool base64_alphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

Digest decode_pin(const std::string& pin) {
  std::size_t pad = 0;
  while (pad < pin.size() && pad < 2 && pin[pin.size() - 1 - pad] == '=') ++pad;
  if (pin.size() % 4 != 0) stop("invalid base64 SPKI pin");
  // Only the characters before the padding must come from the base64 alphabet.
  for (std::size_t i = 0; i + pad < pin.size(); ++i)
    if (!base64_alphabet(pin[i])) stop("invalid base64 SPKI pin");
  std::string out(pin.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(pin.data()), static_cast<int>(pin.size()));
  if (n < 0) stop("invalid base64 SPKI pin");
  // EVP_DecodeBlock counts the bytes that the padding stands for, so they are taken off here. For
  // example, a 32-byte digest is 44 characters with one '='. It decodes to 33 bytes, and 33 minus
  // 1 gives 32.
  if (static_cast<std::size_t>(n) - pad != 32) stop("SPKI pin must be 32 bytes");
  Digest d{};
  std::copy_n(out.begin(), 32, d.begin());
  return d;
}

}  // namespace

PinSettings PinSettings::built_in() {
  PinSettings s{settings::kPanelHost, {settings::kPins[0], settings::kPins[1], settings::kPins[2]}, std::nullopt};
  // With an empty bundle name, root_pem stays empty and the client uses the shared root set.
  if (std::string_view bundle = settings::kRootBundle; !bundle.empty()) {
    s.root_pem = read_utf8_file(bundle);
    if (!s.root_pem) stop(fmt::format("cannot read the root bundle {}", bundle));
  }
  return s;
}

http::TlsConfig build_pinned_client_config(const PinSettings& s) {
  std::vector<Digest> pins;
  for (const auto& p : s.pins) pins.push_back(decode_pin(p));
  http::TlsConfig config;
  config.verifier = std::make_shared<PinningVerifier>(s.panel_host, std::move(pins));
  config.root_pem = s.root_pem;
  return config;
}

}  // namespace korvanta::pinning
