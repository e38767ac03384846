// The publisher over RTMPS against real peers: nginx's stream module
// terminating TLS with certificates of a test CA made now, in front of
// nginx-rtmp, and ffprobe reading what the ingest recorded.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "child_process.h"
#include "live/pusher.h"
#include "live/testing/h264_fixture.h"
#include "nginx_rtmp.h"
#include "nginx_tls.h"
#include "scoped_env.h"

namespace qb::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Tests check that this key shows up in no error message and nowhere in the nginx-rtmp log, so it
// must be a string that those texts would never contain by chance.
constexpr char kKey[] = "rtmps-k3y-5ecret";

// SetUp builds one TLS listener per certificate in the order good, named, expired, stranger, all
// in front of the same nginx-rtmp. The tests pick a certificate by that index: 0 good, 1 named, 2
// expired, 3 stranger.
class RtmpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The certificate files are written under dir_, which is a member, so they outlive SetUp.
    // Being declared first, dir_ is destroyed after tls_ and rtmp_.
    TestCertificates certs(dir_.path());
    ASSERT_TRUE(certs.MakeCa("ca")) << certs.last_output();
    // Nothing trusts "other-ca"; it only signs the "stranger" certificate, whose issuer the client
    // then cannot find.
    ASSERT_TRUE(certs.MakeCa("other-ca")) << certs.last_output();
    ASSERT_TRUE(certs.MakeServer("good", "ca", "IP:127.0.0.1")) << certs.last_output();
    // This certificate names the server only by DNS name, so dialling it by localhost or by the
    // loopback address fails the name check.
    ASSERT_TRUE(certs.MakeServer("named", "ca", "DNS:ingest.example")) << certs.last_output();
    // This certificate's validity window lies wholly in the past.
    ASSERT_TRUE(
        certs.MakeServer("expired", "ca", "IP:127.0.0.1", "20200101000000Z", "20210101000000Z"))
        << certs.last_output();
    ASSERT_TRUE(certs.MakeServer("stranger", "other-ca", "IP:127.0.0.1")) << certs.last_output();
    // Only this CA is handed to the client as a trust anchor, through SSL_CERT_FILE in each test.
    ca_file_ = certs.Crt("ca");

    // nginx-rtmp starts first because the TLS front is built with its port.
    ASSERT_TRUE(rtmp_.Start()) << rtmp_.LogText();
    std::vector<TlsListener> listeners;
    for (const char* name : {"good", "named", "expired", "stranger"}) {
      listeners.push_back({certs.Crt(name), certs.Key(name)});
    }
    tls_ = std::make_unique<NginxTls>(std::move(listeners), rtmp_.port());
    ASSERT_TRUE(tls_->Start()) << tls_->LogText();
  }

  std::string Url(size_t listener) const {
    return "rtmps://127.0.0.1:" + std::to_string(tls_->port(listener)) + "/live2";
  }

  TempDir dir_;
  std::string ca_file_;
  NginxRtmp rtmp_{NginxRtmpOptions{.app = "live2", .record = true}};
  std::unique_ptr<NginxTls> tls_;
};

TEST_F(RtmpsTest, PublishesInsideTlsAndTheIngestRecordsVideoAndAudio) {
  ScopedEnv trust("SSL_CERT_FILE", ca_file_);
  // Unsetting SSL_CERT_DIR leaves the test CA file as the only source of trust for the verifying
  // client.
  ScopedEnv no_dir("SSL_CERT_DIR", std::nullopt);
  auto pusher = ConnectPusher(Url(0), kKey);
  ASSERT_TRUE(pusher) << pusher.error().message() << "\n" << tls_->LogText();
  // Two seconds of pictures at 30 fps, large enough that messages span
  // several chunks and TLS records.
  for (int i = 0; i < 60; ++i) {
    // Frames 0 and 30 are key frames: one per second at 30 fps.
    const bool key = i % 30 == 0;
    std::vector<uint8_t> frame = key ? KeyFrame() : InterFrame();
    frame.resize(frame.size() + (key ? 40'000 : 6'000), 0x5A);  // more slice data
    // Timestamps are in microseconds, so frame 59 is at 1,966,647 µs.
    ASSERT_TRUE((*pusher)->WriteFrame(frame, int64_t{i} * 33'333, key)) << i;
  }
  (*pusher)->Close();
  // Stopping only after nginx-rtmp logs the disconnect means the recording file holds everything
  // that was sent.
  ASSERT_TRUE(rtmp_.WaitForLogLine("disconnect", 10s)) << rtmp_.LogText();
  rtmp_.Stop();

  const auto files = rtmp_.RecordFiles();
  ASSERT_EQ(files.size(), 1u) << rtmp_.AllRunsLogText();
  // With csv=p=0, ffprobe prints one codec name per stream and no header. The loop writes only
  // video, so "aac" appears only if the pusher sends audio of its own.
  const CommandResult probe = RunCommand({"/usr/bin/ffprobe", "-v", "error", "-show_entries",
                                          "stream=codec_name", "-of", "csv=p=0", files[0]});
  EXPECT_EQ(probe.status, 0) << probe.err;
  EXPECT_THAT(probe.out, HasSubstr("h264"));
  EXPECT_THAT(probe.out, HasSubstr("aac"));
}

TEST_F(RtmpsTest, CertificatesThatDoNotProveTheServerAreRefused) {
  ScopedEnv trust("SSL_CERT_FILE", ca_file_);
  ScopedEnv no_dir("SSL_CERT_DIR", std::nullopt);
  struct Case {
    const char* name;
    std::string host;  // as the ingest URL names the server
    size_t listener;
    std::string reason;
  };
  // Each case pairs the host put in the URL with a listener index. The reason is the text the
  // client puts after "certificate verify failed: ".
  const Case cases[] = {
      {"a certificate for another name", "localhost", 1, "hostname mismatch"},
      {"a certificate for a name, dialled by address", "127.0.0.1", 1, "IP address mismatch"},
      {"an expired certificate", "127.0.0.1", 2, "certificate has expired"},
      {"a CA the device does not trust", "127.0.0.1", 3, "unable to get local issuer certificate"},
  };
  for (const Case& c : cases) {
    // The address keeps the host exactly as dialled, because the expected error message repeats
    // it.
    const std::string address = c.host + ":" + std::to_string(tls_->port(c.listener));
    auto pusher = ConnectPusher("rtmps://" + address + "/live2", kKey);
    ASSERT_FALSE(pusher) << c.name;
    EXPECT_EQ(pusher.error().message(),
              "youtube: dial " + address + ": tls: certificate verify failed: " + c.reason)
        << c.name;
    EXPECT_THAT(pusher.error().message(), Not(HasSubstr(kKey)));
  }
  // The stream key never reached nginx-rtmp.
  EXPECT_THAT(rtmp_.LogText(), Not(HasSubstr(kKey)));
}

}  // namespace
}  // namespace qb::testing
