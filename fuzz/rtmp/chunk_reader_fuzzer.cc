// Bytes from the server after the handshake: chunks of any shape. Messages are
// decoded and dispatched as the read task does, including the chunk size and
// window changes the server may announce.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "rtmp/chunk_reader.h"
#include "rtmp/command_bodies.h"

namespace {

class MemorySource : public qb::rtmp::ByteSource {
 public:
  MemorySource(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  qb::Result<size_t> ReadSome(uint8_t* dst, size_t max) override {
    const size_t n = std::min(max, size_ - pos_);
    std::memcpy(dst, data_ + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qb::rtmp;
  MemorySource source(data, size);
  ChunkReader reader(source, 4096, StreamControlStateConfig{});
  reader.SetAckWriter([](uint32_t) { return qb::Ok(); });
  for (;;) {
    auto m = reader.Read();
    if (!m) break;
    if (const auto* c = std::get_if<SetChunkSize>(&m->message)) {
      (void)reader.SetChunkSize(c->chunk_size);
    } else if (const auto* w = std::get_if<WinAckSize>(&m->message)) {
      (void)reader.SetAckWindowSize(w->size);
    } else if (const auto* cmd = std::get_if<CommandMessage>(&m->message)) {
      if (cmd->command_name == "_result" || cmd->command_name == "_error") {
        (void)DecodeBodyConnectResult(cmd->body);
        (void)DecodeBodyCreateStreamResult(cmd->body);
      } else {
        (void)DecodeCommandBody(cmd->command_name, cmd->transaction_id, cmd->body);
      }
    } else if (const auto* d = std::get_if<DataMessage>(&m->message)) {
      (void)DecodeDataBody(d->name, d->body);
    }
  }
  return 0;
}
