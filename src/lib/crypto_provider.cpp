#include "lib/crypto_provider.h"

#include <openssl/err.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>

#include <atomic>

namespace korvanta {

Result<Unit, std::string> install_default_crypto_provider() {
  static std::atomic<bool> installed{false};
  if (installed.exchange(true)) return err(std::string("a process-wide crypto provider is already installed"));
  // The provider stays loaded for the life of the process, so its handle is kept, not dropped.
  // An atomic, because the compiler may discard a plain static that is only ever written.
  static std::atomic<OSSL_PROVIDER*> provider{nullptr};
  if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) != 1 ||
      (provider = OSSL_PROVIDER_load(nullptr, "default")) == nullptr) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    return err(std::string("cannot load the default crypto provider: ") + buf);
  }
  return Unit{};
}

}  // namespace korvanta
