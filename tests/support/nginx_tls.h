// Test support: TLS in front of an RTMP server, as an RTMPS ingest is. A test
// certificate authority and server certificates made with the openssl command
// at test time, and a real nginx whose stream module terminates TLS on
// loopback ports and passes the bytes on to a plain RTMP port.
//
//   TestCertificates certs(dir);
//   ASSERT_TRUE(certs.MakeCa("ca"));
//   ASSERT_TRUE(certs.MakeServer("good", "ca", "IP:127.0.0.1"));
//   NginxTls tls({{certs.Crt("good"), certs.Key("good")}}, rtmp.port());
//   ASSERT_TRUE(tls.Start());
//   ... publish to rtmps://127.0.0.1:<tls.port(0)>/live2 with SSL_CERT_FILE=certs.Crt("ca")
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"

namespace qb::testing {

class TestCertificates {
 public:
  explicit TestCertificates(std::string dir) : dir_(std::move(dir)) {}

  // A self-signed CA certificate and key (<name>.crt, <name>.key).
  bool MakeCa(const std::string& name);
  // A server certificate for `subject_alt_name` ("IP:127.0.0.1",
  // "DNS:ingest.example") signed by CA `ca`, valid between `not_before` and
  // `not_after` ("YYYYMMDDHHMMSSZ").
  bool MakeServer(const std::string& name, const std::string& ca,
                  const std::string& subject_alt_name,
                  const std::string& not_before = "20200101000000Z",
                  const std::string& not_after = "20991231235959Z");

  std::string Crt(const std::string& name) const { return dir_ + "/" + name + ".crt"; }
  std::string Key(const std::string& name) const { return dir_ + "/" + name + ".key"; }
  // What the openssl command said when a step failed.
  const std::string& last_output() const { return last_output_; }

 private:
  bool Run(const std::vector<std::string>& argv);

  std::string dir_;
  std::string last_output_;
};

struct TlsListener {
  std::string certificate;  // chain file, PEM
  std::string key;
};

class NginxTls {
 public:
  // One loopback port per listener, each passing to 127.0.0.1:`backend_port`.
  NginxTls(std::vector<TlsListener> listeners, int backend_port);
  ~NginxTls();
  NginxTls(const NginxTls&) = delete;
  NginxTls& operator=(const NginxTls&) = delete;

  // Starts nginx and waits until it serves; false with its output in LogText().
  bool Start(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  int port(size_t listener) const { return ports_.at(listener); }
  std::string LogText() const;

 private:
  std::vector<TlsListener> listeners_;
  int backend_port_;
  std::vector<int> ports_;
  TempDir dir_;
  std::unique_ptr<ChildProcess> child_;
};

}  // namespace qb::testing
