/*
 * Builds the connection's chunk layer from one normalized config, and sends the read side's
 * acknowledgements through the connection's control-stream writer.
 */
#include "rtmp/chunk_streamer.h"

namespace qb::rtmp {

ChunkStreamer::ChunkStreamer(ByteSource& source, ByteSink& sink, size_t reader_buffer_size,
                             const StreamControlStateConfig& config)
    : config_(config.Normalized()),
      self_(config_),
      peer_(config_),
      reader_(source, reader_buffer_size, peer_, config_),
      writer_(sink, self_, config_) {}

void ChunkStreamer::SetControlStreamWriter(ControlStreamWriter w) {
  reader_.SetAckWriter([w = std::move(w)](uint32_t total) -> Status {
    // Acknowledgements go out on chunk stream 2, with timestamp 0.
    return w(2, 0, Ack{total});
  });
}

}  // namespace qb::rtmp
