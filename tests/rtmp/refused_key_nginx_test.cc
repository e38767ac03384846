// The publisher against nginx-rtmp whose on_publish hook refuses the stream
// key. nginx answers such a refusal by closing the connection without any
// status, so what the operator learns comes from how the run treats a
// publish that ended unanswered.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <string>
#include <vector>

#include "capture/testing/fake_camera.h"
#include "live/live_push_run.h"
#include "live/pusher.h"
#include "nginx_rtmp.h"

namespace qb::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::Each;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr char kRefusedKey[] = "revoked-k3y-5ecret";

// Every attempt is a connect failure, never a "connected to" line, and the
// attempts wait 1, 2, 4, 8 s (the run's injected waits, not wall time).
TEST(RefusedKeyThroughNginx, EachAttemptFailsAndTheBackOffDoubles) {
  NginxRtmp nginx({.app = "live2", .refused_key = kRefusedKey});
  ASSERT_TRUE(nginx.Start()) << nginx.LogText();

  // Another key is taken: the refusal is the hook's answer to this key.
  auto accepted = ConnectPusher(nginx.url(), "some-other-key");
  ASSERT_TRUE(accepted) << accepted.error().message() << "\n" << nginx.LogText();
  (*accepted)->Close();

  StopSignal stop;
  std::vector<std::string> lines;
  std::vector<std::chrono::milliseconds> waits;
  LivePushRunDeps deps;
  deps.open_camera = [&stop]() -> std::unique_ptr<FrameFeed> {
    return std::make_unique<FakeCamera>(std::deque<FetchResult>{}, stop, nullptr, "youtube: ");
  };
  deps.new_pusher = [](std::string_view url, std::string_view key, LogSink logf) {
    return ConnectPusher(url, key, std::move(logf));
  };
  deps.wait = [&](const StopSignal& s, std::chrono::milliseconds d) {
    waits.push_back(d);
    if (waits.size() == 4) stop.Stop();
    return s.stopped();
  };
  deps.log = [&lines](std::string_view line) { lines.emplace_back(line); };
  deps.now_ms = [] { return int64_t{0}; };
  RunLivePush(stop, nginx.url(), kRefusedKey, deps);

  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{1s, 2s, 4s, 8s}));
  ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_THAT(lines[i], StartsWith("youtube: connect failed (retry in " + std::to_string(1 << i) +
                                     "s): youtube: publish: Connection ended before the "
                                     "publish status: "));
  }
  EXPECT_THAT(lines, Each(Not(HasSubstr(kRefusedKey))));
  // nginx did put each of the four publishes to the hook: the accepted key's
  // publish, then the four refused.
  EXPECT_TRUE(nginx.WaitForLogLineCount("notify: publish", 5, 10s)) << nginx.LogText();
  const std::string log = nginx.LogText();
  size_t notified = 0;
  for (size_t at = log.find("notify: publish"); at != std::string::npos;
       at = log.find("notify: publish", at + 1)) {
    ++notified;
  }
  EXPECT_EQ(notified, 5u) << log;
}

}  // namespace
}  // namespace qb::testing
