// The message streams of a connection by id. Streams are shared between the
// registry, the read task that dispatches to them and the callers that write
// on them; a stream lives as long as its connection.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "core/error.h"
#include "rtmp/stream.h"

namespace qb::rtmp {

class StreamRegistry {
 public:
  StreamRegistry(Conn& conn, int64_t max_streams) : conn_(conn), max_streams_(max_streams) {}

  // "Stream already exists: StreamID = %d"; "Creating message streams limit
  // exceeded: Limit = %d".
  Result<std::shared_ptr<Stream>> Create(uint32_t id);
  // "Stream is not found: StreamID = %d".
  Result<std::shared_ptr<Stream>> At(uint32_t id) const;
  // "Stream not exists: StreamID = %d".
  Status Delete(uint32_t id);

 private:
  Conn& conn_;
  const int64_t max_streams_;
  mutable std::mutex mu_;
  std::map<uint32_t, std::shared_ptr<Stream>> streams_;
};

}  // namespace qb::rtmp
