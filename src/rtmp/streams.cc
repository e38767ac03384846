/*
 * Keeps a connection's message streams by id in a map under one mutex. Create refuses a taken id
 * or a full registry, At hands out the shared stream, and Delete drops only the registry's
 * reference.
 */
#include "rtmp/streams.h"

#include <string>

namespace qb::rtmp {

Result<std::shared_ptr<Stream>> StreamRegistry::Create(uint32_t id) {
  std::lock_guard lock(mu_);
  if (streams_.count(id) != 0) {
    return Error("Stream already exists: StreamID = " + std::to_string(id));
  }
  // The limit counts the streams held now: with max_streams_ = 2 and two held, a new id fails
  // until one is deleted.
  if (static_cast<int64_t>(streams_.size()) >= max_streams_) {
    return Error("Creating message streams limit exceeded: Limit = " +
                 std::to_string(max_streams_));
  }
  auto s = std::make_shared<Stream>(id, conn_);
  streams_.emplace(id, s);
  return s;
}

Result<std::shared_ptr<Stream>> StreamRegistry::At(uint32_t id) const {
  std::lock_guard lock(mu_);
  auto it = streams_.find(id);
  if (it == streams_.end()) return Error("Stream is not found: StreamID = " + std::to_string(id));
  return it->second;
}

Status StreamRegistry::Delete(uint32_t id) {
  std::lock_guard lock(mu_);
  if (streams_.erase(id) == 0) return Error("Stream not exists: StreamID = " + std::to_string(id));
  return Ok();
}

}  // namespace qb::rtmp
