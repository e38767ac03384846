#include "capture/frame_source.h"

#include <cstdint>
#include <utility>

namespace qb {
namespace {

// The stream's two settings: the first video channel, in the platform's
// format code for H.264. Everything else is the camera's own configuration.
constexpr guint32 kChannel = 1;
constexpr guint32 kFormatH264 = 0;

// A buffer taken from the stream, given back at the latest when this goes
// out of scope.
class HeldBuffer {
 public:
  HeldBuffer(VdoStream* stream, VdoBuffer* buffer) : stream_(stream), buffer_(buffer) {}
  HeldBuffer(const HeldBuffer&) = delete;
  HeldBuffer& operator=(const HeldBuffer&) = delete;
  ~HeldBuffer() { Release(); }

  void Release() {
    if (buffer_ != nullptr) ReleaseBuffer(stream_, std::exchange(buffer_, nullptr));
  }

 private:
  VdoStream* const stream_;
  VdoBuffer* buffer_;
};

}  // namespace

std::string ErrorText(GErrorPtr error) {
  if (error == nullptr) return "unknown error";
  return error->message != nullptr ? error->message : "";
}

void ReleaseBuffer(VdoStream* stream, VdoBuffer* buffer) {
  GErrorHolder error;
  // The result adds nothing to the error holder; a failed return is ignored.
  (void)vdo_stream_buffer_unref(stream, &buffer, error.out());
}

std::optional<OpenFailure> FrameSource::Open() {
  Close();
  GObjectPtr<VdoMap> settings(vdo_map_new());
  vdo_map_set_uint32(settings.get(), "channel", kChannel);
  vdo_map_set_uint32(settings.get(), "format", kFormatH264);

  GErrorHolder error;
  GObjectPtr<VdoStream> stream(vdo_stream_new(settings.get(), nullptr, error.out()));
  if (stream == nullptr) return OpenFailure{OpenStep::kCreateStream, ErrorText(error.take())};

  GErrorHolder start_error;
  if (!vdo_stream_start(stream.get(), start_error.out())) {
    // `stream` goes out of scope here: released once, before the caller logs.
    return OpenFailure{OpenStep::kStartStream, ErrorText(start_error.take())};
  }
  stream_ = std::move(stream);
  return std::nullopt;
}

FetchResult FrameSource::NextFrame(std::vector<uint8_t> reuse) {
  if (stream_ == nullptr) return FetchError{"frame source is not open"};
  GErrorHolder error;
  VdoBuffer* buffer = vdo_stream_get_buffer(stream_.get(), error.out());
  if (buffer == nullptr) return FetchError{ErrorText(error.take())};
  HeldBuffer held(stream_.get(), buffer);

  VdoFrame* frame = vdo_buffer_get_frame(buffer);
  if (frame == nullptr) return SkippedFrame{};

  const guint64 ts = vdo_frame_get_timestamp(frame);
  const gsize size = vdo_frame_get_size(frame);
  const auto* bytes = static_cast<const uint8_t*>(vdo_frame_memmap(frame));
  Frame out;
  out.data = std::move(reuse);
  out.data.clear();
  if (bytes != nullptr) {
    if (size > 0) out.data.assign(bytes, bytes + size);
    // End every mapping that was made, also of a frame of size 0.
    vdo_frame_unmap(frame);
  }
  // The camera gets its buffer back before the frame goes anywhere.
  held.Release();

  if (out.data.empty()) return SkippedFrame{};
  out.ts_us = static_cast<int64_t>(ts);
  return out;
}

}  // namespace qb
