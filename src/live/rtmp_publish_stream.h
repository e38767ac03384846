// The production PublishStream: a publishing stream on our RTMP client.
#pragma once

#include <memory>
#include <string_view>

#include "core/error.h"
#include "live/ingest_url.h"
#include "live/publish_stream.h"

namespace qb {

// Dials `target.address` (TCP and RTMP handshake), connects to `target.app`
// with tcUrl `target.tc_url`, creates a stream with chunk size 4096 and
// publishes `stream_key` as a live stream. Errors carry the publisher's
// prefixes ("youtube: dial <host:port>: <cause>", "youtube: rtmp connect: <cause>",
// "youtube: createStream: <cause>", "youtube: publish: <cause>"); on failure no
// connection is left open.
Result<std::unique_ptr<PublishStream>> ConnectPublishStream(const IngestTarget& target,
                                                            std::string_view stream_key);

}  // namespace qb
