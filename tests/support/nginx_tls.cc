/*
 * Makes test certificates with the openssl command line and runs nginx's stream module as a TLS
 * front: each listener gets its own loopback port, certificate and key, and passes the decrypted
 * bytes to one plaintext backend port. TestCertificates::Run keeps the output of the last openssl
 * command for failure messages, and MakeServer signs with a CA made earlier by MakeCa. NginxTls
 * picks its ports in the constructor, writes its configuration in Start and waits for the same
 * startup line that NginxRtmp waits for.
 */
#include "nginx_tls.h"

#include <signal.h>

#include <filesystem>
#include <fstream>

#include "nginx_rtmp.h"

namespace qb::testing {
namespace {

std::string StreamModulePath() {
  for (const char* p : {"/usr/lib/nginx/modules/ngx_stream_module.so",
                        "/usr/share/nginx/modules/ngx_stream_module.so"}) {
    if (std::filesystem::exists(p)) return p;
  }
  return "/usr/lib/nginx/modules/ngx_stream_module.so";
}

}  // namespace

// last_output_ holds only the most recent command's standard output and error, replaced on each
// call.
bool TestCertificates::Run(const std::vector<std::string>& argv) {
  CommandResult r = RunCommand(argv);
  last_output_ = r.out + r.err;
  return r.status == 0;
}

// A self-signed CA with an unencrypted P-256 key (-nodes), valid for 3650 days, marked CA:TRUE and
// allowed to sign certificates.
bool TestCertificates::MakeCa(const std::string& name) {
  return Run({"/usr/bin/openssl",
              "req",
              "-x509",
              "-newkey",
              "ec",
              "-pkeyopt",
              "ec_paramgen_curve:prime256v1",
              "-nodes",
              "-keyout",
              Key(name),
              "-out",
              Crt(name),
              "-days",
              "3650",
              "-subj",
              "/CN=quillbox test " + name,
              "-addext",
              "basicConstraints=critical,CA:TRUE",
              "-addext",
              "keyUsage=keyCertSign,cRLSign"});
}

bool TestCertificates::MakeServer(const std::string& name, const std::string& ca,
                                  const std::string& subject_alt_name,
                                  const std::string& not_before, const std::string& not_after) {
  // "openssl ca" is the one command that takes both ends of the validity, so
  // an expired certificate can be made; it wants a small database.
  const std::string db = dir_ + "/" + name + ".db";
  std::filesystem::create_directories(db);
  std::ofstream(db + "/index.txt").close();
  std::ofstream(db + "/serial") << "1000\n";
  std::ofstream(db + "/ca.cnf") << "[ca]\ndefault_ca = test_ca\n"
                                << "[test_ca]\n"
                                << "database = " << db << "/index.txt\n"
                                << "new_certs_dir = " << db << "\n"
                                << "serial = " << db << "/serial\n"
                                << "default_md = sha256\n"
                                << "policy = any\n"
                                << "unique_subject = no\n"
                                << "[any]\ncommonName = supplied\n";
  std::ofstream(db + "/ext.cnf") << "subjectAltName = " << subject_alt_name << "\n"
                                 << "extendedKeyUsage = serverAuth\n";
  return Run({"/usr/bin/openssl", "req", "-new", "-newkey", "ec", "-pkeyopt",
              "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", Key(name), "-out",
              db + "/req.csr", "-subj", "/CN=quillbox test server"}) &&
         Run({"/usr/bin/openssl",
              "ca",
              "-batch",
              "-notext",
              "-config",
              db + "/ca.cnf",
              "-cert",
              Crt(ca),
              "-keyfile",
              Key(ca),
              "-in",
              db + "/req.csr",
              "-out",
              Crt(name),
              "-startdate",
              not_before,
              "-enddate",
              not_after,
              "-extfile",
              db + "/ext.cnf"});
}

// One free port per listener, in the same order as listeners_, so ports_[i] belongs to
// listeners_[i].
NginxTls::NginxTls(std::vector<TlsListener> listeners, int backend_port)
    : listeners_(std::move(listeners)), backend_port_(backend_port) {
  for (size_t i = 0; i < listeners_.size(); ++i) ports_.push_back(FreeTcpPort());
}

// SIGTERM, then SIGKILL after 10 s without another wait.
NginxTls::~NginxTls() {
  if (!child_) return;
  child_->Signal(SIGTERM);
  if (!child_->Wait(std::chrono::seconds(10))) child_->Signal(SIGKILL);
}

// The inner block closes the ofstream, so nginx.conf is complete on disk before nginx reads it.
bool NginxTls::Start(std::chrono::milliseconds timeout) {
  const std::string d = dir_.path();
  {
    std::ofstream f(d + "/nginx.conf");
    f << "load_module " << StreamModulePath() << ";\n"
      << "daemon off;\n"
      << "master_process off;\n"
      << "pid " << d << "/nginx.pid;\n"
      << "error_log /dev/stdout info;\n"
      << "events { worker_connections 64; }\n"
      << "stream {\n";
    // Each listener is a server block that speaks TLS 1.2 or 1.3 only and proxies every connection
    // to the same backend port.
    for (size_t i = 0; i < listeners_.size(); ++i) {
      f << "  server {\n"
        << "    listen 127.0.0.1:" << ports_[i] << " ssl;\n"
        << "    ssl_certificate " << listeners_[i].certificate << ";\n"
        << "    ssl_certificate_key " << listeners_[i].key << ";\n"
        << "    ssl_protocols TLSv1.2 TLSv1.3;\n"
        << "    proxy_pass 127.0.0.1:" << backend_port_ << ";\n"
        << "  }\n";
    }
    f << "}\n";
  }
  child_ = std::make_unique<ChildProcess>(std::vector<std::string>{
      "/usr/sbin/nginx", "-c", d + "/nginx.conf", "-p", d + "/", "-e", "stderr"});
  // Same readiness line as NginxRtmp::Start: nginx prints it once the configuration is applied and
  // the listening sockets are open.
  return child_->WaitForLine("getrlimit(RLIMIT_NOFILE)", timeout).has_value();
}

// Gives "" before Start; otherwise nginx's standard output followed by its standard error.
std::string NginxTls::LogText() const {
  if (!child_) return {};
  return child_->StdoutText() + child_->StderrText();
}

}  // namespace qb::testing
