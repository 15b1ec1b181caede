// The subscription link as the user stored it, kept in memory.
#pragma once

#include "platform/secret_store.h"

#include <mutex>
#include <optional>
#include <string>

namespace korvanta::testing {

// A SecretStore held in memory. Its one mutex serialises read, write and remove across threads.
class LinkStore : public SecretStore {
 public:
  explicit LinkStore(std::optional<std::string> link = std::nullopt) : link_(std::move(link)) {}
  Result<std::optional<std::string>, SecureStoreError> read() override {
    std::lock_guard lk(m_);
    // Returns a copy of the link. This is nullopt when none was given at construction or after
    // `remove()`.
    return link_;
  }
  Result<Unit, SecureStoreError> write(const std::string& secret) override {
    std::lock_guard lk(m_);
    link_ = secret;
    return Unit{};
  }
  Result<Unit, SecureStoreError> remove() override {
    std::lock_guard lk(m_);
    link_.reset();
    return Unit{};
  }

 private:
  std::mutex m_;
  std::optional<std::string> link_;
};

}  // namespace korvanta::testing
