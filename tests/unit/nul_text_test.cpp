// Text holding a NUL byte is refused where it is decoded (JSON, form and XML values, raw JSON
// kept as is), with a 400 that names the field and never the value.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <functional>

#include "platform/api/body.h"
#include "platform/api/response.h"
#include "platform/records/record.h"

namespace {

// A decoding target with one field for each kind of value: plain, optional and repeated text, free
// JSON, and a number.
struct Request {
  std::string name;
  std::optional<std::string> note;
  std::vector<std::string> tags;
  boost::json::value extra;
  int32_t count = 0;

  // The decoder passes in a visitor, which gets each field's name with a reference to fill. These
  // names are the ones that appear in the refusal messages.
  template <class V>
  void Fields(V& v) {
    v("name", name);
    v("note", note);
    v("tags", tags);
    v("extra", extra);
    v("count", count);
  }
};

// Runs the decoder and turns its outcome into text, so that a case can compare refusals and
// acceptance alike. An exception of another type gets a prefix and so cannot pass for the expected
// refusal.
std::string RefusalOf(const std::function<void()>& decode) {
  try {
    decode();
  } catch (const base::BadRequest& e) {
    // std::current_exception() yields the exception only while it is being handled, so the status
    // is checked inside the handler.
    EXPECT_EQ(api::StatusOf(std::current_exception()), 400);
    return e.what();
  } catch (const std::exception& e) {
    return std::string("(other error) ") + e.what();
  }
  return "(accepted)";
}

TEST(NulTextTest, JsonAndFormValuesWithANulByteAreRefusedByField) {
  const struct {
    const char* body;
    const char* refusal;
  } json_cases[] = {
      {R"({"name":"admin\u0000x"})", "field name contains a NUL character"},
      {R"({"note":"\u0000"})", "field note contains a NUL character"},
      {R"({"tags":["ok","x\u0000"]})", "field tags contains a NUL character"},
      {R"({"extra":{"list":[1,"\u0000"]}})", "field extra contains a NUL character"},
      {R"({"extra":{"key\u0000":1}})", "field extra contains a NUL character"},
      {R"({"name":"admin x","note":"\u0001","tags":["a"],"extra":{"k":"v"},"count":2})",
       "(accepted)"},
  };
  for (const auto& c : json_cases) {
    // A new target for each case, so nothing decoded earlier carries over.
    Request r;
    EXPECT_EQ(RefusalOf([&] { records::FromJson(boost::json::parse(c.body), r); }), c.refusal)
        << c.body;
  }

  Request r;
  // The explicit length keeps the byte: built from the literal alone, the string would end at "a".
  const std::vector<std::pair<std::string, std::string>> form = {{"name", std::string("a\0b", 3)}};
  EXPECT_EQ(RefusalOf([&] { records::FromValues(form, r); }),
            "field name contains a NUL character");
  EXPECT_EQ(RefusalOf([&] {
              records::FromValues({{"tags", std::string("\0", 1)}}, r);
            }),
            "field tags contains a NUL character");
}

TEST(NulTextTest, XmlWithANulByteOrAReferenceToOneIsRefusedWhole) {
  // A NUL can be written as a decimal or a hexadecimal reference, with extra zeros or a capital X,
  // or stand in the body as a raw byte. The message names no field, because the body is refused as
  // a whole.
  for (const std::string& body :
       {std::string("<r><name>a&#0;b</name></r>"), std::string("<r><name>a&#x0000;b</name></r>"),
        std::string("<r><name>a&#X00;b</name></r>"), std::string("<r><name>a\0b</name></r>", 24)}) {
    EXPECT_EQ(RefusalOf([&] { api::ParseXmlFields(body); }),
              "the XML body contains a NUL character")
        << body;
  }
  // Other references read as usual.
  const auto fields = api::ParseXmlFields("<r><name>a&#48;&#x30;&#10;b</name><n>&#;</n></r>");
  ASSERT_EQ(fields.size(), 2u);
  // &#48; and &#x30; are both the digit 0 and &#10; is a line break. The &#; in the second field
  // has no number and does not cause a refusal.
  EXPECT_EQ(fields[0].second, "a00\nb");
}

}  // namespace
