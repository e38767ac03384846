#include "api/start_api.h"

#include "api/api_router.h"
#include "api/http_server.h"
#include "core/log_buffer.h"

namespace qb {

void StartApi(const std::string& host, const std::string& port, const ApiContext& ctx) {
  HttpServer server([&ctx](const ApiRequest& req, ApiResponse& res) { HandleApi(req, res, ctx); });
  // Bound before the line is logged, so that a client that sees it can
  // connect; a failure still follows the line as "API error: ...".
  Status status = server.Listen(host, port);
  Log("API listening on " + JoinHostPort(host, port));
  if (status.ok() && !server.LoopbackOnly()) {
    // The API has no login of its own: the camera's web server, which asks
    // for one, reaches it on loopback.
    Log("API warning: listening beyond loopback on " + JoinHostPort(host, port) +
        " \xE2\x80\x94 anyone who can reach it can read the log and change the settings without a "
        "password; API_BIND=127.0.0.1 keeps it on this device");
  }
  if (status.ok()) status = server.Serve();
  if (!status.ok()) Log("API error: " + status.error().message());
}

}  // namespace qb
