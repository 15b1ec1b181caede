/*
 * Owns one libsodium guarded allocation, sized once at construction. A failed sodium_init or
 * allocation leaves the buffer invalid with capacity zero. A move hands the allocation over and
 * leaves the source empty. wipe zeroes the whole capacity, not just the used size.
 */
#include "updater/secret_buffer.h"

#include <sodium.h>

#include <utility>

namespace korvanta::updater {

SecretBuffer::SecretBuffer(std::size_t capacity) {
  if (sodium_init() < 0) return;
  data_ = static_cast<char*>(sodium_malloc(capacity));
  if (data_) capacity_ = capacity;
}

SecretBuffer::~SecretBuffer() {
  // sodium_free wipes the whole allocation before it releases it.
  if (data_) sodium_free(data_);
}

SecretBuffer::SecretBuffer(SecretBuffer&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)), capacity_(std::exchange(o.capacity_, 0)) {}

SecretBuffer& SecretBuffer::operator=(SecretBuffer&& o) noexcept {
  if (this != &o) {
    // The old allocation is released, and so wiped, before the other one is taken.
    if (data_) sodium_free(data_);
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
    capacity_ = std::exchange(o.capacity_, 0);
  }
  return *this;
}

void SecretBuffer::wipe() {
  if (data_) sodium_memzero(data_, capacity_);
  size_ = 0;
}

}  // namespace korvanta::updater
