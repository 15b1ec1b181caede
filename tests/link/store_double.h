// A credential store in memory that can be told to fail each operation, or to forget writes.
#pragma once

#include "platform/secret_store.h"

#include <mutex>
#include <stdexcept>

namespace korvanta::testing {

class StoreDouble : public SecretStore {
 public:
  enum class Mode { Works, Refuses, Throws };

  Mode read_mode = Mode::Works;
  Mode write_mode = Mode::Works;
  Mode remove_mode = Mode::Works;
  bool forget_writes = false;  // writes succeed but nothing is kept
  std::optional<std::string> value;

  void reset() {
    read_mode = write_mode = remove_mode = Mode::Works;
    forget_writes = false;
    value.reset();
  }

  Result<std::optional<std::string>, SecureStoreError> read() override {
    std::lock_guard lk(m_);
    if (auto e = fail(read_mode)) return err(*e);
    return value;
  }
  Result<Unit, SecureStoreError> write(const std::string& secret) override {
    std::lock_guard lk(m_);
    if (auto e = fail(write_mode)) return err(*e);
    if (!forget_writes) value = secret;
    return Unit{};
  }
  Result<Unit, SecureStoreError> remove() override {
    std::lock_guard lk(m_);
    if (auto e = fail(remove_mode)) return err(*e);
    value.reset();
    return Unit{};
  }

 private:
  static std::optional<SecureStoreError> fail(Mode mode) {
    if (mode == Mode::Throws) throw std::runtime_error("store worker died");
    if (mode == Mode::Refuses) return SecureStoreError{"access denied"};
    return std::nullopt;
  }
  std::mutex m_;
};

}  // namespace korvanta::testing
