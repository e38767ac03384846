#include "rtmp/tls_io.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace qb::rtmp {
namespace {

// The most plaintext one TLS record carries.
constexpr size_t kRecordPlaintext = 16384;
// Ciphertext read from the socket at once: a whole record with its overhead.
constexpr size_t kReceiveBuffer = kRecordPlaintext + 512;

// The oldest OpenSSL error of this thread, the queue cleared.
std::string OpenSslReason() {
  const unsigned long code = ERR_get_error();  // NOLINT(google-runtime-int): OpenSSL's type
  ERR_clear_error();
  if (code == 0) return "";
  const char* reason = ERR_reason_error_string(code);
  return reason != nullptr ? reason : "error " + std::to_string(code);
}

Error TlsError(std::string_view what) { return Error("tls: " + std::string(what)); }

bool IsIpLiteral(const std::string& host) {
  uint8_t buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

TlsIo* Self(BIO* bio) { return static_cast<TlsIo*>(BIO_get_data(bio)); }

}  // namespace

TlsIo::TlsIo(int fd) : raw_(fd), recv_(kReceiveBuffer) {}

TlsIo::~TlsIo() = default;

int TlsIo::BioWrite(const char* data, size_t len, size_t* written) {
  // Called inside an OpenSSL call made under mu_.
  write_target_->insert(write_target_->end(), data, data + len);
  *written = len;
  return 1;
}

int TlsIo::BioRead(BIO* bio, char* data, size_t len, size_t* read) {
  if (in_.empty()) {
    BIO_set_retry_read(bio);  // OpenSSL answers SSL_ERROR_WANT_READ
    *read = 0;
    return 0;
  }
  const size_t n = std::min(len, in_.size());
  std::memcpy(data, in_.data(), n);
  in_ = in_.subspan(n);
  *read = n;
  return 1;
}

Result<std::unique_ptr<TlsIo>> TlsIo::Handshake(int fd, std::string_view server_name,
                                                std::chrono::steady_clock::time_point deadline) {
  std::unique_ptr<TlsIo> io(new TlsIo(fd));
  const std::string host(server_name);
  ERR_clear_error();

  io->ctx_.reset(SSL_CTX_new(TLS_client_method()));
  if (!io->ctx_) return TlsError("context: " + OpenSslReason());
  SSL_CTX* ctx = io->ctx_.get();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
    return TlsError("minimum version: " + OpenSslReason());
  }
  // The system's trust store, or SSL_CERT_FILE / SSL_CERT_DIR when set.
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
    return TlsError("trust store: " + OpenSslReason());
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // A renegotiation would make a write wait for a read; nothing needs it.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);

  io->ssl_.reset(SSL_new(ctx));
  if (!io->ssl_) return TlsError("session: " + OpenSslReason());
  SSL* ssl = io->ssl_.get();
  if (IsIpLiteral(host)) {
    // No SNI for addresses; the certificate must name the address itself.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) != 1) {
      return TlsError("server address: " + OpenSslReason());
    }
  } else {
    if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1 || SSL_set1_host(ssl, host.c_str()) != 1) {
      return TlsError("server name: " + OpenSslReason());
    }
  }

  io->bio_method_.reset(BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "quillbox tls"));
  if (!io->bio_method_) return TlsError("transport: " + OpenSslReason());
  BIO_METHOD* method = io->bio_method_.get();
  BIO_meth_set_write_ex(method, [](BIO* b, const char* data, size_t len, size_t* written) {
    BIO_clear_retry_flags(b);
    return Self(b)->BioWrite(data, len, written);
  });
  BIO_meth_set_read_ex(method, [](BIO* b, char* data, size_t len, size_t* read) {
    BIO_clear_retry_flags(b);
    return Self(b)->BioRead(b, data, len, read);
  });
  // Records are sent by us, so a flush has nothing to do; nothing else applies.
  BIO_meth_set_ctrl(method, [](BIO*, int cmd, long, void*) -> long {  // NOLINT: OpenSSL's type
    return cmd == BIO_CTRL_FLUSH ? 1 : 0;
  });
  BIO_meth_set_create(method, [](BIO* b) { return BIO_set_init(b, 1), 1; });
  BIO* bio = BIO_new(method);
  if (bio == nullptr) return TlsError("transport: " + OpenSslReason());
  BIO_set_data(bio, io.get());
  SSL_set_bio(ssl, bio, bio);  // the session owns it from here
  SSL_set_connect_state(ssl);

  io->raw_.SetReadDeadline(deadline);
  for (;;) {
    int rc = 0;
    int err = SSL_ERROR_NONE;
    {
      std::lock_guard lock(io->mu_);
      io->write_target_ = &io->out_;
      ERR_clear_error();
      rc = SSL_do_handshake(ssl);
      if (rc != 1) err = SSL_get_error(ssl, rc);
    }
    if (Status sent = io->SendOut(); !sent) return Error::Wrap("tls: handshake: ", sent.error());
    if (rc == 1) break;
    if (err == SSL_ERROR_WANT_READ) {
      auto n = io->raw_.ReadSome(io->recv_.data(), io->recv_.size());
      if (!n) {
        return Error("tls: handshake: " + n.error().message(), n.error().kind());
      }
      if (*n == 0) return TlsError("handshake: connection closed by the server");
      std::lock_guard lock(io->mu_);
      io->in_ = std::span<const uint8_t>(io->recv_.data(), *n);
      continue;
    }
    const long verify = SSL_get_verify_result(ssl);  // NOLINT(google-runtime-int): OpenSSL's type
    if (verify != X509_V_OK) {
      ERR_clear_error();
      return TlsError(std::string("certificate verify failed: ") +
                      X509_verify_cert_error_string(verify));
    }
    const std::string reason = OpenSslReason();
    return TlsError("handshake: " + (reason.empty() ? "failed" : reason));
  }
  io->raw_.SetReadDeadline(std::nullopt);
  return io;
}

Result<size_t> TlsIo::ReadSome(uint8_t* dst, size_t max) {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      write_target_ = &side_;
      ERR_clear_error();
      size_t got = 0;
      const int rc = SSL_read_ex(ssl_.get(), dst, max, &got);
      if (rc == 1) return got;
      const int err = SSL_get_error(ssl_.get(), rc);
      if (err == SSL_ERROR_ZERO_RETURN) return size_t{0};  // the server's close_notify
      if (err != SSL_ERROR_WANT_READ) {
        const std::string reason = OpenSslReason();
        return TlsError("read: " + (reason.empty() ? "failed" : reason));
      }
    }
    // OpenSSL has used up in_, so recv_ is free to refill; the socket read
    // happens without the lock, so the writer goes on meanwhile.
    auto n = raw_.ReadSome(recv_.data(), recv_.size());
    if (!n) return n.error();
    if (*n == 0) return size_t{0};
    std::lock_guard lock(mu_);
    in_ = std::span<const uint8_t>(recv_.data(), *n);
  }
}

Result<size_t> TlsIo::EncryptRecord(const iovec** iov, int* count, size_t* offset) {
  // A piece that alone fills a record is encrypted where it lies; otherwise
  // the pieces (chunk headers and payloads) are gathered into one record.
  const uint8_t* direct = nullptr;
  size_t len = 0;
  const size_t first_left = (*iov)->iov_len - *offset;
  if (first_left >= kRecordPlaintext) {
    direct = static_cast<const uint8_t*>((*iov)->iov_base) + *offset;
    len = kRecordPlaintext;
    *offset += len;
  } else {
    staging_.clear();
    while (*count > 0 && staging_.size() < kRecordPlaintext) {
      const auto* base = static_cast<const uint8_t*>((*iov)->iov_base) + *offset;
      const size_t take = std::min((*iov)->iov_len - *offset, kRecordPlaintext - staging_.size());
      staging_.insert(staging_.end(), base, base + take);
      *offset += take;
      if (*offset < (*iov)->iov_len) break;
      ++*iov;
      --*count;
      *offset = 0;
    }
    direct = staging_.data();
    len = staging_.size();
  }
  if (*count > 0 && *offset == (*iov)->iov_len) {
    ++*iov;
    --*count;
    *offset = 0;
  }
  std::lock_guard lock(mu_);
  // Records the read side produced go first, in the order OpenSSL made them.
  if (!side_.empty()) {
    out_.insert(out_.end(), side_.begin(), side_.end());
    side_.clear();
  }
  write_target_ = &out_;
  ERR_clear_error();
  size_t written = 0;
  if (SSL_write_ex(ssl_.get(), direct, len, &written) != 1 || written != len) {
    const std::string reason = OpenSslReason();
    return TlsError("write: " + (reason.empty() ? "failed" : reason));
  }
  return len;
}

Status TlsIo::SendOut() {
  {
    std::lock_guard lock(mu_);
    out_.insert(out_.end(), side_.begin(), side_.end());
    side_.clear();
  }
  iovec iov{out_.data(), out_.size()};
  Status sent = out_.empty() ? Ok() : raw_.WriteV(&iov, 1);
  out_.clear();
  return sent;
}

Status TlsIo::WriteV(iovec* iov, int count) {
  size_t offset = 0;
  if (auto sent = SendOut(); !sent) return sent.error();
  const iovec* piece = iov;
  while (count > 0) {
    if (piece->iov_len == offset) {  // empty pieces
      ++piece;
      --count;
      offset = 0;
      continue;
    }
    if (auto n = EncryptRecord(&piece, &count, &offset); !n) return n.error();
    if (auto sent = SendOut(); !sent) return sent.error();
  }
  return Ok();
}

}  // namespace qb::rtmp
