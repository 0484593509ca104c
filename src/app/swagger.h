// The API description and its interactive page under /swagger/.
#pragma once

#include "platform/http/router.h"

namespace app {

// Registers GET /swagger/*: "/swagger/" redirects to the page, doc.json is the Swagger 2.0
// document, every other name is a file of the page (swagger-ui-dist, installed by set-up).
void RegisterSwagger(http::Router& router);

// The document as served, with its placeholders filled.
std::string SwaggerDocument();

}  // namespace app
