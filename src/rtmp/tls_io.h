// RTMP inside TLS (rtmps): a TLS client over a connected socket, as the byte
// source and sink of one connection. The RTMP bytes inside are exactly those
// of plain RTMP.
//
// OpenSSL never touches the socket: its records pass through buffers of ours
// (a BIO of our own), so that the read task can block on the socket without
// holding the TLS state, and the writer can hand OpenSSL a gathered write in
// record-sized pieces and send the records as a plain socket write would,
// within the socket's send time limit.
//
// Threads: ReadSome is called by the read task only; WriteV by one writer at
// a time (the chunk writer's lock). The TLS state is shared by both sides
// under one mutex, which is never held across a socket call.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "rtmp/io.h"
#include "rtmp/socket.h"

namespace qb::rtmp {

// Frees an OpenSSL object with its own function.
template <auto Free>
struct OpenSslFree {
  void operator()(auto* p) const { Free(p); }
};

class TlsIo final : public ByteSource, public ByteSink {
 public:
  // Runs the client handshake on the connected socket `fd` (not owned; the
  // connection closes it) before `deadline`: TLS 1.2 or later, SNI =
  // `server_name` (not for IP literals), the certificate chain verified
  // against the system's trust store (SSL_CERT_FILE / SSL_CERT_DIR honoured,
  // as OpenSSL does) and the certificate checked for `server_name` (a DNS
  // name or an IP address). Errors read "tls: <cause>", verification ones
  // "tls: certificate verify failed: <reason>"; running out of time has kind
  // kTimeout.
  static Result<std::unique_ptr<TlsIo>> Handshake(int fd, std::string_view server_name,
                                                  std::chrono::steady_clock::time_point deadline);
  ~TlsIo() override;
  TlsIo(const TlsIo&) = delete;
  TlsIo& operator=(const TlsIo&) = delete;

  // Reads through a deadline (the RTMP handshake's), as SocketIo does.
  void SetReadDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
    raw_.SetReadDeadline(deadline);
  }

  Result<size_t> ReadSome(uint8_t* dst, size_t max) override;
  Status WriteV(iovec* iov, int count) override;

  // The OpenSSL callbacks of our BIO.
  int BioWrite(const char* data, size_t len, size_t* written);
  int BioRead(BIO* bio, char* data, size_t len, size_t* read);

 private:
  explicit TlsIo(int fd);

  // Encrypts the next record's worth (up to 16 KiB) of the gather list from
  // `*iov` (advancing it and `*left`) into out_; returns the bytes taken.
  Result<size_t> EncryptRecord(const iovec** iov, int* count, size_t* offset);
  // Sends the records the read side produced, then out_.
  Status SendOut();

  SocketIo raw_;
  std::unique_ptr<BIO_METHOD, OpenSslFree<BIO_meth_free>> bio_method_;
  std::unique_ptr<SSL_CTX, OpenSslFree<SSL_CTX_free>> ctx_;
  std::unique_ptr<SSL, OpenSslFree<SSL_free>> ssl_;

  mutable std::mutex mu_;  // guards ssl_, in_, side_ and write_target_
  // Ciphertext received and not yet consumed by OpenSSL: a view into recv_.
  std::span<const uint8_t> in_;
  // Where the BIO puts records: out_ while the writer calls OpenSSL, side_
  // while the read task does (alerts, key update answers).
  std::vector<uint8_t>* write_target_ = nullptr;
  std::vector<uint8_t> side_;

  std::vector<uint8_t> recv_;     // read task only (filled while in_ is empty)
  std::vector<uint8_t> out_;      // writer only: records to send
  std::vector<uint8_t> staging_;  // writer only: one record's plaintext
};

}  // namespace qb::rtmp
