// Request records: decoding, the rule sentences and their keys.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "platform/records/record.h"

namespace {

// Element type for the "items" list, to show that validation enters nested records and names the
// element in the key.
struct Item {
  std::string name;
  template <class V>
  void Fields(V& v) {
    v("name", name, "required");
  }
};

// Each field carries one rule or combination that the tests below break on purpose. An extra
// required field here would also have to be filled in by every test that expects a valid record.
struct Sample {
  std::string title;
  int32_t count = 0;
  std::string email;
  std::string lower;
  std::string login;
  std::string kind;
  std::string short_text;
  std::string long_text;
  // Starts above its lower bound, so JSON that leaves the key out still passes "min=1".
  int64_t minimum = 5;
  std::vector<int32_t> tags;
  std::vector<std::string> codes;
  std::optional<bool> flag;
  std::optional<std::string> note;
  std::vector<Item> items;

  template <class V>
  void Fields(V& v) {
    v("title", title, "required");
    // For a plain number "required" means not zero, so a count sent as 0 is reported as missing.
    v("count", count, "required");
    // "omitempty" skips the remaining rules for an empty value, so an absent address is no error.
    v("email", email, "omitempty,email");
    v("lower", lower, "omitempty,lowercase");
    v("login", login, "omitempty,lowercase,visibleascii");
    v("kind", kind, "omitempty,oneof=car truck");
    v("shortText", short_text, "max=3");
    v("longText", long_text, "omitempty,min=2");
    v("minimum", minimum, "min=1");
    v("tags", tags, "omitempty,min=2");
    v("codes", codes, "dive,max=1");
    // Being optional, the flag can tell false from absent: false satisfies "required", and only a
    // missing value fails.
    v("flag", flag, "required");
    v("note", note, "omitempty,max=1");
    v("items", items, "dive");
  }
};

// Decodes and then validates, as two separate steps: a value of the wrong type throws DecodeError
// here and never becomes a field error.
records::FieldErrors ValidateJson(const char* text) {
  Sample s;
  records::FromJson(boost::json::parse(text), s);
  return records::Validate(s);
}

TEST(Validation, EachRuleHasItsSentenceAndKeysAreSorted) {
  // Breaks many rules at once to show that checking goes on after the first error. "flag" is left
  // out on purpose, and in "codes" only the element at index 1 is too long.
  const auto errors = ValidateJson(R"({
    "title": "", "count": 0, "email": "not-an-email", "lower": "MiXed", "kind": "bus",
    "shortText": "abcd", "longText": "a", "minimum": 0, "tags": [1], "codes": ["o", "toolong", "x"],
    "note": "ab", "items": [{"name": "x"}, {"name": ""}]})");
  // Keys use the Pascal-case field name, with the index and inner name added for lists, as in
  // "Items[1].Name".
  const records::FieldErrors expected = {
      {"Codes[1]", "Codes[1] must be a maximum of 1 character in length"},
      {"Count", "Count is a required field"},
      {"Email", "Email must be a valid email address"},
      {"Flag", "Flag is a required field"},
      {"Items[1].Name", "Items[1].Name is a required field"},
      {"Kind", "Kind must be one of [car truck]"},
      {"LongText", "LongText must be at least 2 characters in length"},
      {"Lower", "Lower must be a lowercase string"},
      {"Minimum", "Minimum must be 1 or greater"},
      {"Note", "Note must be a maximum of 1 character in length"},
      {"ShortText", "ShortText must be a maximum of 3 characters in length"},
      {"Tags", "Tags must contain at least 2 items"},
      {"Title", "Title is a required field"},
  };
  EXPECT_EQ(errors, expected);
}

TEST(Validation, ValidRecordPasses) {
  EXPECT_TRUE(ValidateJson(R"({"title": "t", "count": 2, "email": "a@b.co", "kind": "car", "shortText": "abc",
                               "flag": false, "codes": ["a"], "items": [{"name": "n"}]})")
                  .empty());
}

// The address shapes the rule takes and refuses: what mail servers accept, and nothing longer.
TEST(Validation, EmailRuleKeepsTheBoundsMailServersKeep) {
  const auto valid = [](const std::string& address) {
    Sample s;
    s.title = "t";
    s.count = 1;
    s.flag = true;
    s.email = address;
    // Only the Email key decides, so errors in other fields cannot disturb the result.
    return !records::Validate(s).contains("Email");
  };
  // The longest local part and the longest domain label that are accepted; one more character on
  // either is refused below.
  const std::string local64(64, 'a'), label63(63, 'b');
  // The last address has exactly 254 characters: 64 + 1 + 63 + 1 + 63 + 1 + 58 + 3.
  for (const std::string& address :
       {std::string("a@b"), std::string("first.last+tag@sub.example.co.id"), std::string("x!#$%&'*+/=?^_`{|}~-@a-b.c"),
        local64 + "@b.id", "a@" + label63 + ".id", local64 + "@" + label63 + "." + label63 + "." + std::string(58, 'c') + ".id"})
    EXPECT_TRUE(valid(address)) << address;
  // The last address is the longest accepted one with a 59th "c", 255 characters in all, while
  // each of its parts is still within its own limit.
  for (const std::string& address :
       {std::string("@b.id"), std::string("a@"), std::string("a"), std::string("a@@b"), std::string("a b@c.id"),
        std::string("a@b..id"), std::string("a@.b"), std::string("a@b."), std::string("a@-b.id"), std::string("a@b-.id"),
        std::string("a@b_c.id"), std::string("a\"b@c.id"), std::string("ä@b.id"), local64 + "a@b.id",
        "a@" + label63 + "b.id", local64 + "@" + label63 + "." + label63 + "." + std::string(59, 'c') + ".id"})
    EXPECT_FALSE(valid(address)) << address;
}

TEST(Validation, MaxCountsCharactersNotBytes) {
  // "héé" takes five bytes in UTF-8 but is three characters, just within "max=3".
  EXPECT_TRUE(ValidateJson(R"({"title": "t", "count": 1, "flag": true, "shortText": "héé"})").empty());
}

TEST(Decoding, TypeMismatchesAreErrorsAndKeysMatchWithoutRegardToCase) {
  Sample s;
  // JSON text is not converted to a number, unlike the form values further down.
  EXPECT_THROW(records::FromJson(boost::json::parse(R"({"count": "3"})"), s), records::DecodeError);
  EXPECT_THROW(records::FromJson(boost::json::parse(R"({"count": 1.5})"), s), records::DecodeError);
  // Above 2147483647, the largest int32: refused instead of wrapped round.
  EXPECT_THROW(records::FromJson(boost::json::parse(R"({"count": 3000000000})"), s), records::DecodeError);
  EXPECT_THROW(records::FromJson(boost::json::parse(R"({"count": 1e19})"), s), records::DecodeError);  // past int64 too
  EXPECT_THROW(records::FromJson(boost::json::parse(R"([1])"), s), records::DecodeError);
  // "TITLE" fills title. The null for count is no error either, even though that field is not
  // optional.
  records::FromJson(boost::json::parse(R"({"TITLE": "x", "count": null, "Count": 4})"), s);
  EXPECT_EQ(s.title, "x");
}

TEST(Decoding, FormValuesByKey) {
  Sample s;
  // Form values are all text, so they are converted by the type of the field, and a repeated key
  // adds one element per occurrence to the list.
  records::FromValues({{"title", "t"}, {"count", "7"}, {"flag", "true"}, {"tags", "1"}, {"tags", "2"}}, s);
  EXPECT_EQ(s.title, "t");
  EXPECT_EQ(s.count, 7);
  EXPECT_EQ(s.flag, true);
  EXPECT_EQ(s.tags, (std::vector<int32_t>{1, 2}));
  EXPECT_THROW(records::FromValues({{"count", "seven"}}, s), records::DecodeError);
}

TEST(Decoding, PascalNames) {
  // The first letter is raised, and an underscore is dropped with the letter after it raised. "id"
  // becomes "Id", not "ID", which matters because such names are the keys of the field errors.
  EXPECT_EQ(records::PascalName("provName"), "ProvName");
  EXPECT_EQ(records::PascalName("html_body"), "HtmlBody");
  EXPECT_EQ(records::PascalName("id"), "Id");
}

TEST(Decoding, TwelveBooleanForms) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    // Starts as the opposite of the expected result, so a parser that reports success without
    // storing a value is caught.
    bool b = false;
    EXPECT_TRUE(records::ParseBoolText(t, b) && b) << t;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    bool b = true;
    EXPECT_TRUE(records::ParseBoolText(f, b) && !b) << f;
  }
  bool b;
  // Case is not ignored in general: "tRUE" is refused although "TRUE", "true" and "True" are
  // taken. Only the return value is looked at here.
  for (const char* bad : {"yes", "tRUE", "", "2"}) EXPECT_FALSE(records::ParseBoolText(bad, b)) << bad;
}

}  // namespace

TEST(Validation, VisibleAsciiRefusesBlanksControlsAndLookAlikes) {
  // Two literals are split after an escape because the following "d" is a hexadecimal digit and
  // would be read as part of it.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"budi.santoso_01", true},
      {"a-b@c+d", true},
      {"budi santoso", false},       // a blank
      {"budi\tsantoso", false},      // a control character
      {"\xef\xbd\x82udi", false},      // full-width b
      {"bu\xe2\x80\x8b" "di", false},     // zero-width space
      {"\xd0\xb0" "dmin", false},         // Cyrillic a
  };
  for (const auto& [login, allowed] : cases) {
    // The other required fields are filled in, so login alone decides whether the record passes.
    boost::json::object body{{"title", "t"}, {"count", 1}, {"flag", true}, {"login", login}};
    Sample s;
    records::FromJson(body, s);
    const auto errors = records::Validate(s);
    EXPECT_EQ(errors.empty(), allowed) << login;
    if (!allowed) {
      // Stops before the lookup below, which would throw if the key were absent.
      ASSERT_EQ(errors.count("Login"), 1u) << login;
      EXPECT_EQ(errors.at("Login"), "Login must contain only visible ASCII characters");
    }
  }
}
