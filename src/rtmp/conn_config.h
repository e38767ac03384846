// Settings of one RTMP connection: the user handler, handshake and stream
// options, chunk limits, the diagnostic logger and the bounded waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include "core/error.h"
#include "rtmp/message.h"
#include "rtmp/stream_control_state.h"

namespace qb::rtmp {

// Receives incoming messages that no layer below handles. Called on the
// connection's read task (OnClose on the task that closes). Every operation of
// this base does nothing and returns no error.
class ConnHandler {
 public:
  virtual ~ConnHandler() = default;
  virtual Status OnUnknownMessage(uint32_t /*timestamp*/, const Message& /*msg*/) { return Ok(); }
  virtual Status OnUnknownCommandMessage(uint32_t /*timestamp*/, const CommandMessage& /*cmd*/) {
    return Ok();
  }
  virtual Status OnUnknownDataMessage(uint32_t /*timestamp*/, const DataMessage& /*data*/) {
    return Ok();
  }
  virtual void OnClose() {}
};

// The handler a connection uses when none is given.
class DefaultHandler final : public ConnHandler {};

enum class LogLevel { kDebug, kInfo, kWarning };

// The connection's diagnostics. Lines may quote what the server sent; they
// never contain what this client sent. Empty: everything is thrown away.
using ConnLogger = std::function<void(LogLevel level, std::string_view line)>;

// The bounded waits of a connection. Each ends with an error of kind kTimeout
// when it runs out, and at once (kind kClosed, or the read task's error) when
// the connection is closed or its read task ends first.
struct ConnLimits {
  // The whole handshake: S0, S1 and S2 must have arrived within this time.
  std::chrono::milliseconds Handshake{std::chrono::seconds(10)};
  // The answer ("_result" / "_error") to connect and to createStream.
  std::chrono::milliseconds Answer{std::chrono::seconds(10)};
  // A write waits this long for the previous message of its chunk stream.
  std::chrono::milliseconds Write{std::chrono::seconds(5)};
  // Close waits this long, in all, for messages already queued.
  std::chrono::milliseconds Close{std::chrono::seconds(3)};
};

struct ConnConfig {
  // Not owned; must outlive the connection. nullptr: a DefaultHandler.
  ConnHandler* Handler = nullptr;
  bool SkipHandshakeVerification = false;
  // When true, up to the threshold messages for message streams that do not
  // exist are logged and skipped instead of ending the read task.
  bool IgnoreMessagesOnNotExistStream = false;
  uint32_t IgnoreMessagesOnNotExistStreamThreshold = 0;
  // Read-ahead over the socket; 0 gives 4096, anything else at least 16.
  int ReaderBufferSize = 0;
  StreamControlStateConfig ControlState;
  ConnLogger Logger;
  ConnLimits Limits;
};

}  // namespace qb::rtmp
