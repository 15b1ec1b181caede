/*
 * Checks that installing the default OpenSSL crypto provider works once and makes "default"
 * available, and that a second install is refused with a fixed message.
 */
#include "lib/crypto_provider.h"

#include <gtest/gtest.h>
#include <openssl/provider.h>

namespace korvanta {
namespace {

TEST(CryptoProvider, InstalledOnceThenRefused) {
  auto first = install_default_crypto_provider();
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(OSSL_PROVIDER_available(nullptr, "default"), 1);
  auto second = install_default_crypto_provider();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "a process-wide crypto provider is already installed");
}

}  // namespace
}  // namespace korvanta
