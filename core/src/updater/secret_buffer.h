// Memory for a secret (the password for sudo): locked out of swap where the system allows,
// never reallocated, and wiped when released.
#pragma once

#include <cstddef>

namespace korvanta::updater {

class SecretBuffer {
 public:
  explicit SecretBuffer(std::size_t capacity);
  ~SecretBuffer();
  SecretBuffer(SecretBuffer&& o) noexcept;
  SecretBuffer& operator=(SecretBuffer&& o) noexcept;
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;

  bool valid() const { return data_ != nullptr; }
  char* data() { return data_; }
  const char* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  // Within the capacity only.
  void resize(std::size_t n) { size_ = n < capacity_ ? n : capacity_; }
  void wipe();

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace korvanta::updater
