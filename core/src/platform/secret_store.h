// One entry of the desktop's credential store (Secret Service), behind an interface so tests can
// put in a double. Every operation is blocking; callers run it on the blocking pool.
#pragma once

#include "platform/result.h"

#include <memory>
#include <optional>
#include <string>

namespace korvanta {

struct SecureStoreError {
  std::string message;  // the store's own error text
  std::string text() const { return "keyring error: " + message; }
};

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The stored text, or none when there is no entry.
  virtual Result<std::optional<std::string>, SecureStoreError> read() = 0;
  // Replaces an earlier value.
  virtual Result<Unit, SecureStoreError> write(const std::string& secret) = 0;
  // No entry counts as success.
  virtual Result<Unit, SecureStoreError> remove() = 0;
};

// The Secret Service item with the string attributes `service` and `account`.
std::shared_ptr<SecretStore> secret_service_store(std::string service, std::string account);

}  // namespace korvanta
