// The API description and its interactive page under /swagger/.
#pragma once

#include <string>

#include "platform/api/document.h"

namespace app {

// Registers GET /swagger/*: "/swagger/" redirects to the page, doc.json is the Swagger 2.0
// document made from `document` (rendered once, at the first request, when every route is
// registered), every other name is a file of the page (swagger-ui-dist, installed by set-up).
void RegisterSwagger(api::Routes& routes, const api::Document& document);

}  // namespace app
