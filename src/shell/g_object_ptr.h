// An owning pointer to a GObject: adopts transfer-full references, refs transfer-none ones.
#pragma once

#include <glib-object.h>

#include <utility>

namespace korvanta::shell {

// Copies add a reference, and moves take it over, leaving the source null. adopt() takes a
// reference without adding one; ref() adds one.
template <class T>
class GObjectPtr {
 public:
  GObjectPtr() = default;
  static GObjectPtr adopt(T* p) { return GObjectPtr(p); }
  static GObjectPtr ref(T* p) {
    if (p) g_object_ref(p);
    return GObjectPtr(p);
  }
  ~GObjectPtr() { reset(); }
  GObjectPtr(const GObjectPtr& o) : p_(o.p_) {
    if (p_) g_object_ref(p_);
  }
  GObjectPtr& operator=(const GObjectPtr& o) {
    // The copy takes its reference before the old object is released, so assigning a pointer to
    // itself keeps the object alive.
    GObjectPtr(o).swap(*this);
    return *this;
  }
  GObjectPtr(GObjectPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  GObjectPtr& operator=(GObjectPtr&& o) noexcept {
    GObjectPtr(std::move(o)).swap(*this);
    return *this;
  }

  void reset() {
    // p_ is already null when g_object_unref runs, and a second reset does nothing.
    if (p_) g_object_unref(std::exchange(p_, nullptr));
  }
  void swap(GObjectPtr& o) noexcept { std::swap(p_, o.p_); }
  T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  explicit GObjectPtr(T* p) : p_(p) {}
  T* p_ = nullptr;
};

}  // namespace korvanta::shell
