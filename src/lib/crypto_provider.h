// The process-wide cryptography provider every TLS client of the process uses.
#pragma once

#include "platform/result.h"

#include <string>

namespace korvanta {

// Loads OpenSSL's default provider and initialises the TLS library once for the process. A
// second installation is refused.
Result<Unit, std::string> install_default_crypto_provider();

}  // namespace korvanta
