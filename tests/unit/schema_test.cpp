// Field declarations read as Swagger schemas.
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <optional>
#include <vector>

#include "platform/api/document.h"
#include "platform/api/schema.h"

namespace json = boost::json;

namespace sample {

// A record of its own, so that Sample can refer to it both directly and as a list element.
struct Nested {
  int32_t n = 0;
  template <class V>
  void Fields(V& v) {
    v("n", n);
  }
};

// Covers the value types and rules in combination. The namespace has a name because the
// definition's key, "sample.Sample", is built from it; moving or renaming the struct changes the
// expected texts.
struct Sample {
  std::string name;
  std::string email;
  std::string password;
  std::string kind;
  int32_t level = 0;
  int64_t big = 0;
  double ratio = 0;
  bool active = false;
  std::optional<std::string> note;
  std::optional<int32_t> must;
  std::vector<std::string> tags;
  std::vector<int32_t> ids;
  records::Timestamp at{};
  Nested nested;
  std::vector<Nested> many;
  template <class V>
  void Fields(V& v) {
    // The same rule reads differently by type: min and max limit the length of a string here, but
    // the value of the integer "level" below.
    v("name", name, "required,min=2,max=40");
    v("email", email, "required,email");
    v("password", password, "required,secret");
    v("kind", kind, "oneof=a b");
    v("level", level, "required,min=1,max=9");
    v("big", big);
    v("ratio", ratio);
    v("active", active);
    v("note", note, "omitempty,max=5");
    v("must", must, "required");
    // Rules before "dive" apply to the list and those after it to each element, hence maxItems 3
    // and an item maxLength of 10.
    v("tags", tags, "max=3,dive,max=10");
    v("ids", ids);
    v("at", at);
    v("nested", nested);
    v("many", many);
  }
};

}  // namespace sample

namespace {

using sample::Nested;
using sample::Sample;

TEST(Schema, FieldDeclarationsGiveTheirSchemaPieces) {
  api::Definitions defs;
  // Ref returns only the pointer; the definition itself is stored in defs as a side effect and
  // read from there below.
  const json::value ref = defs.Ref<Sample>();
  EXPECT_EQ(json::serialize(ref), R"({"$ref":"#/definitions/sample.Sample"})");
  const json::object& sample = defs.Json().at("sample.Sample").as_object();
  const json::object& p = sample.at("properties").as_object();
  const struct {
    const char* field;
    const char* schema;
  } cases[] = {
      {"name", R"({"type":"string","minLength":2,"maxLength":40})"},
      {"email", R"({"type":"string","format":"email"})"},
      {"password", R"({"type":"string","x-writeOnly":true,"format":"password"})"},
      {"kind", R"({"type":"string","enum":["a","b"]})"},
      {"level", R"({"type":"integer","format":"int32","minimum":1,"maximum":9})"},
      {"big", R"({"type":"integer","format":"int64"})"},
      {"ratio", R"({"type":"number","format":"double"})"},
      {"active", R"({"type":"boolean"})"},
      {"note", R"({"type":"string","maxLength":5,"x-nullable":true})"},  // optional: may be null
      {"must", R"({"type":"integer","format":"int32","x-nullable":true})"},
      {"tags", R"({"type":"array","items":{"type":"string","maxLength":10},"maxItems":3})"},
      {"ids", R"({"type":"array","items":{"type":"integer","format":"int32"}})"},
      {"at", R"({"type":"string","format":"date-time"})"},
      {"nested", R"({"$ref":"#/definitions/sample.Nested"})"},
      {"many", R"({"type":"array","items":{"$ref":"#/definitions/sample.Nested"}})"},
  };
  // Serialized text is compared, so the order of the keys within a schema is part of what is
  // checked.
  for (const auto& c : cases) EXPECT_EQ(json::serialize(p.at(c.field)), c.schema) << c.field;
  // Required: the "required" rule, whether or not the value is optional; an optional without
  // it is not.
  EXPECT_EQ(json::serialize(sample.at("required")), R"(["name","email","password","level","must"])");
  // Nobody asked for Nested by name: referring to Sample defines the records it uses too.
  EXPECT_TRUE(defs.Json().contains("sample.Nested"));
}

TEST(Schema, ARecordIsDefinedOnceUnderItsQualifiedName) {
  api::Definitions defs;
  defs.Ref<Nested>();
  defs.Ref<Nested>();
  // The second Ref finds the definition in place and adds nothing.
  EXPECT_EQ(defs.Json().size(), 1u);
  // Each ":name" segment becomes "{name}", and a trailing slash is dropped, so both spellings of a
  // route share one path.
  EXPECT_EQ(api::SwaggerPath("/provinces/:id/files/:file_id"), "/provinces/{id}/files/{file_id}");
  EXPECT_EQ(api::SwaggerPath("/provinces/"), "/provinces");
}

}  // namespace

