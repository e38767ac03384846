// What only a server sends, for the fake RTMP server and the tests: the
// encoders of every message kind and of the connect answer. The publisher
// itself sends commands and data (rtmp::EncodeCommand, rtmp::EncodeData),
// acknowledgements and Set Chunk Size, nothing else.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/error.h"
#include "rtmp/command_bodies.h"
#include "rtmp/message.h"

namespace qb::rtmp {

// The wire type id of a message (data and command messages report 18 / 20 for
// AMF0 and 15 / 17 for AMF3).
TypeID TypeIDOf(const Message& m);

// Writes the body of `m` into `out`, replacing its contents. Audio and video
// payloads are moved, not copied, so `m` is consumed.
Status EncodeMessageInto(Message&& m, std::vector<uint8_t>* out);

// The body of `m` as new bytes (copies audio and video payloads).
Result<std::vector<uint8_t>> EncodeMessage(const Message& m);

// The AMF0 values one after the other (amf0::Encode's errors).
Result<std::vector<uint8_t>> EncodeBodyAnyValues(std::span<const amf0::Value> values);

// The connect answer's two objects, as a server sends them.
std::vector<amf0::Value> ConnectResultValues(const NetConnectionConnectResult& r);

}  // namespace qb::rtmp
