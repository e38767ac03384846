// The camera's H.264 stream as both runs use it: open a stream on the first
// video channel, pull one encoded frame at a time, copy it out and give the
// camera its buffer back at once.
//
// A FrameSource belongs to one run and is used by that run's task only. Two
// runs have two sources, and the camera serves them as independent streams.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "capture/frame.h"
#include "capture/glib_handles.h"
#include "vdo/vdo_stream.h"

namespace qb {

// The buffer carried no usable frame: none at all, size 0, or unmappable.
struct SkippedFrame {};
// The fetch itself failed; `text` is the platform's error text.
struct FetchError {
  std::string text;
};
using FetchResult = std::variant<Frame, SkippedFrame, FetchError>;

// Which step of Open() failed.
enum class OpenStep {
  kCreateStream,  // vdo_stream_new
  kStartStream,   // vdo_stream_start
};
struct OpenFailure {
  OpenStep step;
  std::string text;  // the platform's error text, or "unknown error"
};

class FrameSource {
 public:
  FrameSource() = default;
  ~FrameSource() { Close(); }
  FrameSource(FrameSource&&) = default;
  FrameSource& operator=(FrameSource&&) = default;

  // Creates the settings table (channel 1, H.264), creates the stream and
  // starts it. Empty on success. After a failed start the stream has already
  // been released. Call on a closed source only; a run opens once.
  [[nodiscard]] std::optional<OpenFailure> Open();

  // One blocking fetch: a frame, a skip, or the fetch's error text. Whatever
  // the result, no camera buffer is held when it returns. The frame's bytes
  // are copied into `reuse`, which keeps its storage when it has room.
  FetchResult NextFrame(std::vector<uint8_t> reuse = {});

  // Releases the stream (g_object_unref); nothing happens when not open.
  void Close() { stream_.reset(); }

  bool IsOpen() const { return stream_ != nullptr; }

 private:
  GObjectPtr<VdoStream> stream_;
};

// Gives `buffer` back to `stream` with an error holder of its own. A failure
// is ignored: its error is freed and nothing is logged.
void ReleaseBuffer(VdoStream* stream, VdoBuffer* buffer);

// The error's message, or "unknown error" when there is none. Frees the error.
std::string ErrorText(GErrorPtr error);

}  // namespace qb
