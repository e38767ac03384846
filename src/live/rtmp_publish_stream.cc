#include "live/rtmp_publish_stream.h"

#include <string>
#include <utility>

#include "core/text_format.h"
#include "live/queued_publish_stream.h"
#include "live/redact_key.h"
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
  RtmpPublishStream(std::unique_ptr<rtmp::Connection> conn, uint32_t stream_id)
      : conn_(std::move(conn)), stream_id_(stream_id) {}
  ~RtmpPublishStream() override { Close(); }

  Status WriteVideo(uint32_t ts, std::span<const uint8_t> payload) override {
    return conn_->Write(kVideoChunkStream, ts, stream_id_, rtmp::TypeID::kVideoMessage, payload);
  }
  Status WriteAudio(uint32_t ts, std::span<const uint8_t> payload) override {
    return conn_->Write(kAudioChunkStream, ts, stream_id_, rtmp::TypeID::kAudioMessage, payload);
  }
  Status WriteMetadata(const StreamMetadata& metadata) override {
    rtmp::amf0::EcmaArray array;
    array.entries.reserve(metadata.size());
    for (const MetadataEntry& e : metadata) array.entries.push_back({e.key, ToAmf(e.value)});
    rtmp::NetStreamSetDataFrame frame;
    frame.amf_data = std::move(array);
    return conn_->WriteData(kMetadataChunkStream, 0, stream_id_, "@setDataFrame", frame.ToValues());
  }
  void Close() override { (void)conn_->Close(); }  // the close error is of no use

 private:
  std::unique_ptr<rtmp::Connection> conn_;
  const uint32_t stream_id_;
};

}  // namespace

Result<std::unique_ptr<PublishStream>> ConnectPublishStream(const IngestTarget& target,
                                                            std::string_view stream_key,
                                                            const PushLimits& limits) {
  rtmp::ConnOptions options;
  options.tls = target.tls;
  options.tls_server_name = target.host;
  auto dialed = rtmp::Connection::Dial(target.address, std::move(options));
  if (!dialed) return Error::Wrap("youtube: dial " + target.address + ": ", dialed.error());
  std::unique_ptr<rtmp::Connection> conn = std::move(*dialed);

  rtmp::NetConnectionConnect connect;
  connect.app = target.app;
  connect.type = kConnectType;
  connect.flash_ver = kFlashVersion;
  connect.tc_url = target.tc_url;
  connect.object_encoding = rtmp::EncodingType::kAMF0;
  if (Status st = conn->Connect(connect); !st) {
    return Error::Wrap("youtube: rtmp connect: ", st.error());  // ~Connection closes
  }
  auto stream_id = conn->CreateStream(kChunkSize);
  if (!stream_id) return Error::Wrap("youtube: createStream: ", stream_id.error());
  rtmp::NetStreamPublish publish;
  publish.publishing_name = std::string(stream_key);
  publish.publishing_type = kPublishingType;
  if (Status st = conn->Publish(*stream_id, publish); !st) {
    return Error::Wrap("youtube: publish: ", st.error());
  }
  // Only the server's answer tells whether the key was taken: a rejected key
  // would otherwise look like a connection that breaks at once, again and
  // again.
  auto status = conn->WaitPublishStatus(std::chrono::steady_clock::now() + limits.publish_answer);
  if (!status) return Error::Wrap("youtube: publish: ", status.error());
  if (status->error || status->code != kPublishStart) {
    return Error("youtube: publish rejected: " + PublishStatusText(*status, stream_key));
  }
  // The push hands its messages to a queue and goes back to the camera; the
  // queue's thread does the socket writes.
  return std::unique_ptr<PublishStream>(std::make_unique<QueuedPublishStream>(
      std::make_unique<RtmpPublishStream>(std::move(conn), *stream_id)));
}

}  // namespace qb
