/*
 * Serves products whose colours live as JSON text in one column of the product row. On create,
 * each named colour is paired with an uploaded image and the list is encoded into that column; on
 * update, new names are matched against the stored colours so that known ones keep their image.
 * Replies decode the same text through StoredColors and add a picture address to each colour. The
 * viewer then opens an object by its whole name, once the raw address and the name's prefix have
 * been checked.
 */
#include "modules/products/products.h"

#include "modules/catalogue/routes.h"
#include "platform/storage/object_name.h"

namespace products {
namespace {

constexpr std::string_view kInvalidPath = "Invalid file path";

// An encoded "/" or "\" would let one element of the address stand for several.
bool HasEncodedSeparator(std::string_view target) {
  // Only the path counts, so an encoded slash in the query is let through. Without a "?", find
  // gives npos and substr keeps the whole target.
  target = target.substr(0, target.find('?'));
  for (size_t at = target.find('%'); at != std::string_view::npos; at = target.find('%', at + 1)) {
    // A "%" at the very end gives a short or empty code, which matches nothing; substr does not
    // throw here because at + 1 is at most the size.
    const std::string_view code = target.substr(at + 1, 2);
    if (code == "2F" || code == "2f" || code == "5C" || code == "5c") return true;
  }
  return false;
}

}  // namespace

std::string ColorImageName(std::string_view file_name) {
  const storage::NameSource& source = storage::DefaultNameSource();
  const storage::CalendarMonth month = source.today();
  // The remainder keeps the number below 999999. A file with stem "red" and extension "png",
  // stored in March 2025 with remainder 42, becomes products/colors/2025/3/red_42.png; the month
  // is not padded.
  std::string name = storage::UploadStem(file_name) + "_" + std::to_string(source.random() % 999999);
  if (const std::optional<std::string> extension = storage::FileExtension(file_name))
    name += "." + *extension;
  return "products/colors/" + std::to_string(month.year) + "/" + std::to_string(month.month) + "/" + name;
}

std::vector<ProductColorRequest> StoredColors(const std::optional<std::string>& text) {
  std::vector<ProductColorRequest> colors;
  boost::json::value parsed;
  try {
    parsed = api::ParseJsonBody(text.value_or(""));
  } catch (const std::exception&) {
    // Text that does not parse counts as having no colours, so one bad row cannot make a reply or
    // an update fail.
    return colors;
  }
  if (!parsed.is_array()) return colors;
  for (const boost::json::value& entry : parsed.get_array()) {
    // Added before the entry's kind is known, so each array entry gives one colour: ["Red", 5]
    // reads as "Red" and a colour with an empty name.
    ProductColorRequest& color = colors.emplace_back();
    if (entry.is_string()) color.name = entry.get_string();
    if (!entry.is_object()) continue;
    if (const boost::json::value* name = entry.get_object().if_contains("name"); name && name->is_string())
      color.name = name->get_string();
    if (const boost::json::value* path = entry.get_object().if_contains("image_path");
        path && path->is_string())
      color.image_path = std::string(path->get_string());
  }
  return colors;
}

ProductColors ProductColors::From(const Products& row, const std::string& domain) {
  ProductColors out;
  for (ProductColorRequest& color : StoredColors(row.colors)) {
    // The list is made at the first colour, so a product without colours keeps a null here and not
    // an empty array.
    if (!out.colors) out.colors.emplace();
    out.colors->push_back({color.name, color.image_path,
                           catalogue::PictureUrl(domain, Products::kMember.address, color.image_path, true)});
  }
  return out;
}

// ---- service

std::optional<std::string> ProductsService::UploadColorFile(const http::UploadedFile& file) const {
  return media_.Upload(file, "colors", [&] { return ColorImageName(file.filename); });
}

// The rest of the row comes from ToEntity; the main picture and the colour images are uploaded
// first, because the row must hold their object names when Create receives it.
ProductsResponse ProductsService::Save(const http::Form& form, const ProductsCreateRequest& request) const {
  Products row = request.ToEntity();
  row.thumbnail_path = media_.UploadFileToMinio(form);
  const std::vector<const http::UploadedFile*> images = form.Files("color_images");
  std::vector<ProductColorRequest> named;
  // The index j counts the requested colours, unnamed ones included, so images pair by position.
  // Colours Red, "", Blue with files a, b, c give Red a and Blue c, and b is not uploaded. A
  // colour past the last file gets no image.
  for (size_t j = 0; request.colors && j < request.colors->size(); ++j) {
    const std::string& name = (*request.colors)[j].name;
    if (name.empty()) continue;
    named.push_back({name, j < images.size() ? UploadColorFile(*images[j]) : std::nullopt});
  }
  // Replaces the text that ToEntity encoded before the uploads. The new list takes only names from
  // the request, so an image_path sent by the client is not carried into it.
  if (!named.empty()) row.colors = catalogue::CompactJson(records::Encode(named));
  return Create(row);
}

// Builds the whole new colour list, in the order of the names given. With Red (a.png) and Blue
// (b.png) stored, the names Blue, Green give Blue with b.png and Green without an image; Red is
// gone from the list.
std::string ProductsService::NamedColors(uint64_t id, const std::vector<std::string>& names) const {
  std::vector<ProductColorRequest> stored;
  try {
    stored = StoredColors(repo_.FindAny(id).colors);
  } catch (const base::NotFound&) {
    // nothing to keep; the read-back answers for the missing record
  }
  std::vector<ProductColorRequest> colors;
  for (const std::string& name : names) {
    if (name.empty()) continue;
    ProductColorRequest& color = colors.emplace_back(ProductColorRequest{.name = name});
    for (const ProductColorRequest& before : stored) {
      // A stored colour without an image does not end the search, so a later duplicate of the same
      // name can still supply one.
      if (before.name == name && before.image_path) {
        color.image_path = before.image_path;
        break;
      }
    }
  }
  return colors.empty() ? std::string() : catalogue::CompactJson(records::Encode(colors));
}

ProductsResponse ProductsService::Update(const http::Form& form, uint64_t id,
                                         const ProductsUpdateRequest& request) const {
  ProductsUpdateRequest others = request;
  // The colours are taken out of the copy because the request holds bare names while the column
  // holds encoded objects; they reach the base update as a separate assignment instead.
  others.colors.reset();
  std::vector<db::Assignment> colors;
  // Without colours in the request no assignment is added, and the stored row is not read.
  if (request.colors) colors.push_back({"colors", NamedColors(id, *request.colors)});
  return Service::Update(form, id, others, std::move(colors));
}

storage::StoredObject ProductsService::Viewer(std::string_view name, const resource::ViewerAsk& request) const {
  // Drops a single slash; with a second one the name still begins with "/" when the prefix is
  // checked.
  if (name.starts_with('/')) name.remove_prefix(1);
  if (name.empty() || !catalogue::IsObjectOf(name, Products::kMember.prefix))
    throw api::FileError(kInvalidPath, 400);
  return media_.Open(std::string(name), request, 404, "Product file not found");
}

// ---- routes

void ProductsModule::Routes(api::Routes& routes) {
  api::Group g = routes.MakeGroup("/products");
  g.Get("/", api::ListRoute<ProductsQueryRequestContext>(service, "Products list successfully retrieved"))
      .Public();
  // A wildcard is needed because object names span several path elements, as
  // products/colors/2025/3/red_42.png does. The raw address is checked before the parameter is
  // used, since an encoded separator may no longer be visible there.
  resource::OffersVariants(g.Get("/viewer/*", [this](http::Ctx& c) {
     // Separators that came encoded make no object name of ours, whatever they decode to.
     if (HasEncodedSeparator(c.OriginalUrl())) throw api::FileError(kInvalidPath, 400);
     resource::SendStored(c, service.Viewer(c.Param("*"), resource::ViewerRequest(c)));
   })
      .Streams("image/*")
      .Answers(400, "the path names no object of this module (\"Invalid file path\")", api::ErrorBody::kFileError)
      .Answers(404, "no such object (\"Product file not found\")", api::ErrorBody::kFileError)
      .Describe("path", "the object's whole name (products/...), slashes included")
      .Summary("An object of this module, by its whole name")
      .Public());
  g.Get("/:id", api::ShowRoute(service, "Product successfully retrieved")).Public();
  g.Post("/", catalogue::FormCreateRoute<ProductsCreateRequest>(
                  service, "Product successfully created",
                  {{"colors", "Invalid colors format"}, {"title", "Title is required"}}))
      .Files("color_images")
      .Staff();
  g.Put("/:id", catalogue::FormUpdateRoute<ProductsUpdateRequest>(service, "Product successfully updated"))
      .Staff();
  g.Put("/:id/approve", catalogue::ApproveRoute(service, "Product successfully approved"));
  g.Put("/:id/reject", catalogue::RejectRoute(service, "Product successfully rejected"));
  g.Put("/:id/comment", catalogue::CommentRoute(service, "Komentar berhasil disimpan"));
  g.Delete("/:id", api::DeleteRoute(service, "Product successfully deleted")).Staff();
}

}  // namespace products
