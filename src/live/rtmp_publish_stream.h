// The production PublishStream: a publishing stream on our RTMP client.
#pragma once

#include <memory>
#include <string_view>

#include "core/error.h"
#include "live/ingest_url.h"
#include "live/publish_stream.h"
#include "live/push_limits.h"

namespace qb {

// Dials `target.address` (TCP, TLS for rtmps, RTMP handshake), connects to
// `target.app` with tcUrl `target.tc_url`, creates a stream with chunk size
// 4096, publishes `stream_key` as a live stream and waits for the server's
// answer to publish (up to `limits.publish_answer`). Errors carry the
// publisher's prefixes ("youtube: dial <host:port>: <cause>", "youtube: rtmp
// connect: <cause>", "youtube: createStream: <cause>", "youtube: publish:
// <cause>" (also for no answer in time or a connection that ends first),
// "youtube: publish rejected: <code> — <description>" for an error status,
// the server's texts escaped and cut to one bounded line, PeerText); none
// carries the stream key. On failure no connection is left open. The stream
// queues its messages (QueuedPublishStream).
Result<std::unique_ptr<PublishStream>> ConnectPublishStream(const IngestTarget& target,
                                                            std::string_view stream_key,
                                                            const PushLimits& limits);

}  // namespace qb
