/*
 * Binds the /product-specifications addresses to the module's service: public list, show and
 * viewer, and staff writes. Create reads a multipart form that carries the picture, while update
 * reads JSON.
 */
#include "modules/product_specifications/product_specifications.h"

#include "modules/catalogue/routes.h"

namespace product_specifications {

void ProductSpecificationsModule::Routes(api::Routes& routes) {
  api::Group g = routes.MakeGroup("/product-specifications");
  g.Get("/", api::ListRoute<ProductSpecificationsQueryRequestContext>(
                 service, "ProductSpecifications list successfully retrieved"))
      .Public();
  g.Get("/viewer/:filename", catalogue::ViewerRoute(service)).Public();
  g.Get("/:id", api::ShowRoute(service, "ProductSpecification successfully retrieved")).Public();
  g.Post("/", catalogue::FormCreateRoute<ProductSpecificationsCreateRequest>(
                  service, "ProductSpecification successfully created",
                  {{"product_id", "Invalid product_id"}, {"title", "Title is required"}}))
      .Staff();
  // With a JSON body there is no upload here: a new picture is given as a thumbnail_path value,
  // which ProductSpecifications::kFields opens to updates only.
  g.Put("/:id", catalogue::JsonUpdateRoute<ProductSpecificationsUpdateRequest>(
                    service, "ProductSpecification successfully updated"))
      .Staff();
  g.Delete("/:id", api::DeleteRoute(service, "ProductSpecification successfully deleted")).Staff();
}

}  // namespace product_specifications
