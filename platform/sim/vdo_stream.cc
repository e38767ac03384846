// The C entry points of the simulated camera: GObject types for settings
// tables and streams, and buffers and frames of SimStream.
#include "vdo/vdo_stream.h"

#include <string>
#include <utility>
#include <vector>

#include "sim_stats_internal.h"
#include "sim_stream.h"

namespace {

// Each failure path picks one of these as the GError code under SimErrorQuark: an injected fault,
// rejected settings, an unreadable clip, or a reason reported by SimStream.
enum SimError {
  kSimErrorInjected,
  kSimErrorSettings,
  kSimErrorClip,
  kSimErrorState,
};

GQuark SimErrorQuark() { return g_quark_from_static_string("vdo-sim-error-quark"); }

// g_set_error_literal takes the text verbatim with no printf formatting, so a '%' in a file path
// or reason is kept; a null `error` only drops the message.
void SetError(GError** error, SimError code, const std::string& text) {
  g_set_error_literal(error, SimErrorQuark(), code, text.c_str());
}

using Settings = std::vector<std::pair<std::string, guint32>>;

}  // namespace

// The settings vector lives on the heap, created in vdo_map_init and deleted in finalize; pairs
// keep the order in which their names were first set.
struct _VdoMap {
  GObject parent_instance;
  Settings* entries;
};

G_DEFINE_TYPE(VdoMap, vdo_map, G_TYPE_OBJECT)

static void vdo_map_finalize(GObject* object) {
  // Counting each release lets tests check maps_released against maps_created, so a map left
  // unreferenced shows up as a mismatch.
  delete VDO_MAP(object)->entries;
  vdosim::counters().maps_released++;
  G_OBJECT_CLASS(vdo_map_parent_class)->finalize(object);
}

static void vdo_map_class_init(VdoMapClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = vdo_map_finalize;
}

static void vdo_map_init(VdoMap* map) { map->entries = new Settings(); }

// The caller owns the returned reference and drops it with g_object_unref, which runs
// vdo_map_finalize.
VdoMap* vdo_map_new(void) {
  auto* map = static_cast<VdoMap*>(g_object_new(VDO_TYPE_MAP, nullptr));
  vdosim::counters().maps_created++;
  return map;
}

void vdo_map_set_uint32(VdoMap* map, const gchar* name, guint32 value) {
  g_return_if_fail(VDO_IS_MAP(map));
  g_return_if_fail(name != nullptr);
  // Names are unique in the vector: a repeated name overwrites in place, e.g. "channel" set to 2
  // and then 1 leaves one entry holding 1.
  for (auto& [key, v] : *map->entries) {
    if (key == name) {
      v = value;
      return;
    }
  }
  map->entries->emplace_back(name, value);
}

struct _VdoStream {
  GObject parent_instance;
  // Null until vdo_stream_new attaches the SimStream; the stream object owns it and deletes it in
  // finalize.
  vdosim::SimStream* sim;
};

G_DEFINE_TYPE(VdoStream, vdo_stream, G_TYPE_OBJECT)

static void vdo_stream_finalize(GObject* object) {
  VdoStream* stream = VDO_STREAM(object);
  // An instance made by g_object_new alone keeps sim null, so a release is counted only when a
  // SimStream was actually deleted.
  if (stream->sim != nullptr) {
    delete stream->sim;
    vdosim::counters().streams_released++;
  }
  G_OBJECT_CLASS(vdo_stream_parent_class)->finalize(object);
}

static void vdo_stream_class_init(VdoStreamClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = vdo_stream_finalize;
}

static void vdo_stream_init(VdoStream* stream) { stream->sim = nullptr; }

namespace {

// The camera offers one channel and one format: channel 1, H.264 (code 0).
bool CheckSettings(const Settings& settings, std::string* why) {
  // The first entry that fails ends the scan and sets `why`; an empty table passes, leaving the
  // camera's one channel and format.
  for (const auto& [key, value] : settings) {
    if (key == "channel") {
      if (value != 1) {
        *why = "channel " + std::to_string(value) + " does not exist (the camera has channel 1)";
        return false;
      }
    } else if (key == "format") {
      if (value != 0) {
        *why = "format " + std::to_string(value) + " is not supported (only 0, H.264)";
        return false;
      }
    } else {
      *why = "setting \"" + key + "\" is not supported";
      return false;
    }
  }
  return true;
}

}  // namespace

VdoStream* vdo_stream_new(VdoMap* settings, VdoBufferFinalizer finalizer, GError** error) {
  // Checks run in a fixed order: injected fault, map type, finalizer, settings, clip. Nothing is
  // allocated before all pass, so every failure leaves streams_created unchanged.
  g_return_val_if_fail(error == nullptr || *error == nullptr, nullptr);
  vdosim::Config config = vdosim::CurrentConfig();
  switch (config.fail_new) {
    case vdosim::FailNew::kWithError:
      SetError(error, kSimErrorInjected, "injected stream creation failure");
      return nullptr;
    case vdosim::FailNew::kWithoutError:
      // Fails with *error left unset, to simulate a creation failure that gives no reason.
      return nullptr;
    case vdosim::FailNew::kNo:
      break;
  }
  if (!VDO_IS_MAP(settings)) {
    SetError(error, kSimErrorSettings, "no settings table");
    return nullptr;
  }
  if (finalizer != nullptr) {
    SetError(error, kSimErrorSettings, "buffer finalizers are not supported");
    return nullptr;
  }
  std::string why;
  if (!CheckSettings(*settings->entries, &why)) {
    SetError(error, kSimErrorSettings, why);
    return nullptr;
  }
  // An empty h264_path falls back to DefaultClipPath.
  const std::string path = config.h264_path.empty() ? vdosim::DefaultClipPath() : config.h264_path;
  auto clip = vdosim::LoadClip(path, &why);
  if (clip == nullptr) {
    SetError(error, kSimErrorClip, why);
    return nullptr;
  }
  auto* stream = static_cast<VdoStream*>(g_object_new(VDO_TYPE_STREAM, nullptr));
  // The config and the loaded clip are moved into the SimStream, which lives as long as this
  // stream object.
  stream->sim = new vdosim::SimStream(std::move(config), std::move(clip), vdosim::RealClock());
  vdosim::counters().streams_created++;
  return stream;
}

gboolean vdo_stream_start(VdoStream* stream, GError** error) {
  g_return_val_if_fail(VDO_IS_STREAM(stream), FALSE);
  g_return_val_if_fail(error == nullptr || *error == nullptr, FALSE);
  std::string why;
  if (!stream->sim->Start(&why)) {
    SetError(error, kSimErrorState, why);
    return FALSE;
  }
  return TRUE;
}

VdoBuffer* vdo_stream_get_buffer(VdoStream* stream, GError** error) {
  g_return_val_if_fail(VDO_IS_STREAM(stream), nullptr);
  g_return_val_if_fail(error == nullptr || *error == nullptr, nullptr);
  std::string why;
  VdoBuffer* buffer = stream->sim->GetBuffer(&why);
  if (buffer == nullptr) SetError(error, kSimErrorState, why);
  return buffer;
}

gboolean vdo_stream_buffer_unref(VdoStream* stream, VdoBuffer** buffer, GError** error) {
  g_return_val_if_fail(VDO_IS_STREAM(stream), FALSE);
  g_return_val_if_fail(buffer != nullptr, FALSE);
  g_return_val_if_fail(error == nullptr || *error == nullptr, FALSE);
  std::string why;
  // Whether the handle is cleared is decided before ReturnBuffer runs, because that call may
  // change the buffer's state; a held buffer of this stream is thus cleared even when ReturnBuffer
  // reports a failure.
  VdoBuffer* held = *buffer;
  const bool taken_back =
      held != nullptr && held->owner == stream->sim && held->state == _VdoBuffer::State::kHeld;
  const bool ok = stream->sim->ReturnBuffer(held, &why);
  if (taken_back) *buffer = nullptr;
  if (!ok) SetError(error, kSimErrorState, why);
  return ok ? TRUE : FALSE;
}

VdoFrame* vdo_buffer_get_frame(VdoBuffer* buffer) {
  g_return_val_if_fail(buffer != nullptr, nullptr);
  // A buffer with has_frame false yields null rather than a frame with no data.
  return buffer->has_frame ? &buffer->frame : nullptr;
}

guint64 vdo_frame_get_timestamp(VdoFrame* frame) {
  g_return_val_if_fail(frame != nullptr, 0);
  return frame->timestamp_us;
}

gsize vdo_frame_get_size(VdoFrame* frame) {
  g_return_val_if_fail(frame != nullptr, 0);
  return frame->size;
}

gpointer vdo_frame_memmap(VdoFrame* frame) {
  g_return_val_if_fail(frame != nullptr, nullptr);
  // An unmappable or data-less frame returns null and stays unmarked, so no unmap count is
  // expected for it.
  if (!frame->mappable || frame->data == nullptr) return nullptr;
  // Only the unmapped-to-mapped change is counted, so mapping twice counts once and pairs with one
  // vdo_frame_unmap.
  if (!frame->mapped) {
    frame->mapped = true;
    vdosim::counters().frames_mapped++;
  }
  return frame->data.get();
}

void vdo_frame_unmap(VdoFrame* frame) {
  g_return_if_fail(frame != nullptr);
  // Unmapping a frame that is not mapped changes nothing and counts nothing.
  if (frame->mapped) {
    frame->mapped = false;
    vdosim::counters().frames_unmapped++;
  }
}
