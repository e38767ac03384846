#include "api/start_api.h"

#include "api/api_router.h"
#include "api/http_server.h"
#include "api/system_stats.h"
#include "core/app_config.h"
#include "core/config.h"
#include "core/current.h"
#include "core/log_buffer.h"

namespace qb {

ApiContext processApiContext(const StatusSources& sources) {
  ApiContext ctx;
  ctx.status = sources;
  ctx.current_config = [] { return currentConfig(); };
  ctx.load_settings = [] { return loadAppConfig(); };
  ctx.save_settings = [](const AppConfig& settings) { return saveAppConfig(settings); };
  ctx.reload_config = [] { reloadConfig(); };
  ctx.collect_stats = [] { return collectStats(); };
  return ctx;
}

void startAPI(const StatusSources& sources) {
  const std::string host = getEnv("API_BIND", "127.0.0.1");
  const std::string port = currentConfig()->APIPort;  // read once; later reloads do not move it
  const ApiContext ctx = processApiContext(sources);
  HttpServer server([&ctx](const ApiRequest& req, ApiResponse& res) { handleAPI(req, res, ctx); });
  // Bound before the line is logged, so that a client that sees it can
  // connect; a failure still follows the line as "API error: ...".
  Status status = server.Listen(host, port);
  Log("API listening on " + JoinHostPort(host, port));
  if (status.ok()) status = server.Serve();
  if (!status.ok()) Log("API error: " + status.error().message());
}

}  // namespace qb
