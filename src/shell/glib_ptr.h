// Owning pointers to GLib resources: adopt transfer-full references, ref transfer-none ones.
#pragma once

#include <glib-object.h>

#include <memory>
#include <utility>

namespace korvanta::shell {

// A reference-counted GLib resource released through `Unref`, taken through `Ref`.
template <class T, auto Ref, auto Unref>
class RefPtr {
 public:
  RefPtr() = default;
  static RefPtr adopt(T* p) { return RefPtr(p); }
  static RefPtr ref(T* p) {
    if (p) Ref(p);
    return RefPtr(p);
  }
  ~RefPtr() { reset(); }
  RefPtr(const RefPtr& o) : p_(o.p_) {
    if (p_) Ref(p_);
  }
  RefPtr& operator=(const RefPtr& o) {
    RefPtr(o).swap(*this);
    return *this;
  }
  RefPtr(RefPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  RefPtr& operator=(RefPtr&& o) noexcept {
    RefPtr(std::move(o)).swap(*this);
    return *this;
  }

  void reset() {
    if (p_) Unref(std::exchange(p_, nullptr));
  }
  void swap(RefPtr& o) noexcept { std::swap(p_, o.p_); }
  T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  explicit RefPtr(T* p) : p_(p) {}
  T* p_ = nullptr;
};

template <class T>
using GObjectPtr = RefPtr<T, g_object_ref, g_object_unref>;
using GBytesPtr = RefPtr<GBytes, g_bytes_ref, g_bytes_unref>;

struct GFree {
  void operator()(void* p) const { g_free(p); }
};
// Memory GLib hands over to be released with g_free, such as its strings.
template <class T>
using GFreePtr = std::unique_ptr<T, GFree>;

}  // namespace korvanta::shell
