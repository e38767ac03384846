// The one request handler of the API: every path and method come here, and
// the first value of the query parameter "action" alone chooses the answer.
#pragma once

#include "api/api_context.h"
#include "api/api_message.h"

namespace qb {

// Answers one request. Never fails; only "config" looks at the method and
// the body (api/config_update.h). Runs on the request's connection thread,
// possibly on many at once.
void HandleApi(const ApiRequest& req, ApiResponse& res, const ApiContext& ctx);

// The self-description: the API's base path and its six endpoints.
const std::string& EndpointsJSON();

}  // namespace qb
