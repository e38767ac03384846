#include "live/rtmp_publish_stream.h"

#include <string>
#include <utility>

#include "core/text_format.h"
#include "live/live_push_run.h"
#include "rtmp/connection.h"

namespace qb {
namespace {

constexpr uint32_t kChunkSize = 4096;
constexpr char kConnectType[] = "nonprivate";
constexpr char kFlashVersion[] = "FMLE/3.0 (compatible; Vistrel)";
constexpr char kPublishingType[] = "live";
constexpr std::string_view kPublishStart = "NetStream.Publish.Start";

// "<code> — <description>"; "_error" when the server gave no code. The
// server's texts lose the key first, then are escaped and cut (PeerText), so
// a refusal is one bounded line and a cut never leaves half a key.
std::string PublishStatusText(const rtmp::PublishStatus& st, std::string_view stream_key) {
  std::string text = st.code.empty() ? "_error" : PeerText(RedactKey(st.code, stream_key));
  if (!st.description.empty()) {
    text += " \xE2\x80\x94 " + PeerText(RedactKey(st.description, stream_key));
  }
  return text;
}

rtmp::amf0::Value ToAmf(const MetadataEntry::Value& v) {
  return std::visit([](const auto& x) { return rtmp::amf0::Value(x); }, v);
}

class RtmpPublishStream final : public PublishStream {
 public:
  RtmpPublishStream(std::unique_ptr<rtmp::ClientConn> conn, rtmp::Stream* stream)
      : conn_(std::move(conn)), stream_(stream) {}
  ~RtmpPublishStream() override { Close(); }

  Status WriteVideo(uint32_t ts, std::vector<uint8_t> payload) override {
    return stream_->Write(kVideoChunkStream, ts, rtmp::VideoMessage{std::move(payload)});
  }
  Status WriteAudio(uint32_t ts, std::vector<uint8_t> payload) override {
    return stream_->Write(kAudioChunkStream, ts, rtmp::AudioMessage{std::move(payload)});
  }
  Status WriteMetadata(const StreamMetadata& metadata) override {
    rtmp::amf0::EcmaArray array;
    array.entries.reserve(metadata.size());
    for (const MetadataEntry& e : metadata) array.entries.push_back({e.key, ToAmf(e.value)});
    rtmp::NetStreamSetDataFrame frame;
    frame.amf_data = std::move(array);
    return stream_->WriteDataMessage(kMetadataChunkStream, 0, "@setDataFrame", frame.ToValues());
  }
  void Close() override {
    // Waits a bounded time for queued messages; the close error is of no use.
    if (conn_) (void)conn_->Close();
  }

 private:
  std::unique_ptr<rtmp::ClientConn> conn_;
  rtmp::Stream* stream_;  // owned by conn_
};

}  // namespace

Result<std::unique_ptr<PublishStream>> ConnectPublishStream(const IngestTarget& target,
                                                            std::string_view stream_key,
                                                            const PushLimits& limits) {
  // The connection's own diagnostics are thrown away (no Logger).
  rtmp::ConnConfig config;
  config.tls = target.tls;
  config.tls_server_name = target.host;
  auto conn = rtmp::DialWithDialer(rtmp::Dialer{}, "rtmp", target.address, std::move(config));
  if (!conn) return Error::Wrap("youtube: dial " + target.address + ": ", conn.error());
  std::unique_ptr<rtmp::ClientConn> client = std::move(*conn);

  rtmp::NetConnectionConnect connect;
  connect.command.app = target.app;
  connect.command.type = kConnectType;
  connect.command.flash_ver = kFlashVersion;
  connect.command.tc_url = target.tc_url;
  connect.command.object_encoding = rtmp::EncodingType::kAMF0;
  if (Status st = client->Connect(connect); !st) {
    (void)client->Close();
    return Error::Wrap("youtube: rtmp connect: ", st.error());
  }
  auto stream = client->CreateStream(rtmp::NetConnectionCreateStream{}, kChunkSize);
  if (!stream) {
    (void)client->Close();
    return Error::Wrap("youtube: createStream: ", stream.error());
  }
  rtmp::NetStreamPublish publish;
  publish.publishing_name = std::string(stream_key);
  publish.publishing_type = kPublishingType;
  if (Status st = (*stream)->Publish(publish); !st) {
    (void)client->Close();
    return Error::Wrap("youtube: publish: ", st.error());
  }
  // Only the server's answer tells whether the key was taken: a rejected key
  // would otherwise look like a connection that breaks at once, again and
  // again.
  auto status =
      (*stream)->WaitPublishStatus(std::chrono::steady_clock::now() + limits.publish_answer);
  if (!status) {
    (void)client->Close();
    return Error::Wrap("youtube: publish: ", status.error());
  }
  if (status->error || status->code != kPublishStart) {
    (void)client->Close();
    return Error("youtube: publish rejected: " + PublishStatusText(*status, stream_key));
  }
  return std::unique_ptr<PublishStream>(
      std::make_unique<RtmpPublishStream>(std::move(client), *stream));
}

}  // namespace qb
