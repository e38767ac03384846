// RAII owners for the GLib handles that the camera's stream library hands out.
#pragma once

#include <glib-object.h>

#include <memory>
#include <utility>

namespace qb {

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};

// Owns one reference to a GObject (a VdoStream, a VdoMap).
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};

using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

// An error holder for one GError** call: empty before the call, and whatever
// the call put in it is freed unless taken.
class GErrorHolder {
 public:
  GErrorHolder() = default;
  GErrorHolder(const GErrorHolder&) = delete;
  GErrorHolder& operator=(const GErrorHolder&) = delete;
  ~GErrorHolder() { g_clear_error(&error_); }

  // For the call's GError** argument.
  GError** out() { return &error_; }
  GErrorPtr take() { return GErrorPtr(std::exchange(error_, nullptr)); }

 private:
  GError* error_ = nullptr;
};

}  // namespace qb
