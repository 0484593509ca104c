// Records derived from one declaration of a row's fields: each request reads only its own
// fields with their rules, the reply writes its fields in declaration order under their reply
// keys, a create sets what it is told to, and the columns and update columns follow the lines.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/records/fields.h"
#include "platform/records/record.h"

namespace {

struct Column {
  const char* sql;
};

struct Car {
  int32_t id = 0;
  std::string model;
  std::optional<int32_t> year;
  bool listed = false;

  static constexpr auto kFields = records::Declare(
      records::Field("id", &Car::id, "id", Column{"serial"}, "required", records::kUpdate | records::kReply),
      records::Field("model", &Car::model, "model", Column{"text"}, "required,max=5", records::kEverywhere)
          .ReplyKey("modelName"),
      records::Field("year", &Car::year, "year", Column{"int4"}, "min=1900", records::kCreate | records::kReply),
      records::Field("listed", &Car::listed, "listed", Column{"bool"}, "", records::kReply).CreatedAs(true));
};

// The keys a record's field list visits, with whether their rules require them.
template <class T>
std::vector<std::string> Keys(T& record) {
  std::vector<std::string> out;
  auto visit = [&](std::string_view key, auto&, records::Rules rules = {}) {
    out.push_back(std::string(key) + (rules.Has(records::RuleTag::kRequired) ? "!" : ""));
  };
  record.Fields(visit);
  return out;
}

TEST(Fields, RequestsRepliesAndColumnsFollowTheDeclaration) {
  records::Input<Car, records::kCreate> create;
  records::Input<Car, records::kUpdate> update;
  EXPECT_EQ(Keys(create), (std::vector<std::string>{"model!", "year"}));
  EXPECT_EQ(Keys(update), (std::vector<std::string>{"id!", "model!"}));

  records::FromJson(boost::json::parse(R"({"id": 9, "model": "Sedan", "year": 1800, "listed": false})"), create);
  const Car made = create.ToEntity();
  EXPECT_EQ(made.id, 0);  // not a create field: not read
  EXPECT_EQ(made.model, "Sedan");
  EXPECT_EQ(made.year, 1800);
  EXPECT_TRUE(made.listed);  // set by the create, whatever was sent
  EXPECT_EQ(records::Validate(create), (records::FieldErrors{{"Year", "Year must be 1900 or greater"}}));
  EXPECT_FALSE(update.ToEntity().listed);  // only a create sets it

  records::Reply<Car> reply{made};
  EXPECT_EQ(boost::json::serialize(records::ToJson(reply)),
            R"({"id":0,"modelName":"Sedan","year":1800,"listed":true})");

  std::vector<std::string> columns;
  Car row;
  auto column = [&](std::string_view name, auto&, const Column& type) { columns.push_back(std::string(name) + ":" + type.sql); };
  records::EachColumn(row, column);
  EXPECT_EQ(columns, (std::vector<std::string>{"id:serial", "model:text", "year:int4", "listed:bool"}));
  EXPECT_EQ(records::UpdatedColumns<Car>(), (std::vector<std::string_view>{"model"}));
}

// A row whose requests and reply list their keys in orders of their own, and whose create gives
// an optional flag a value only when it is not sent.
struct Level {
  int32_t id = 0;
  std::string name;
  std::optional<std::string> group;
  std::optional<bool> approval;

  static constexpr auto kFields = records::Declare(
      records::Field("id", &Level::id, "id", Column{"serial"}, "", records::kReply),
      records::Field("name", &Level::name, "name", Column{"text"}, "required", records::kEverywhere),
      records::Field("group", &Level::group, "group", Column{"text"}, "", records::kEverywhere),
      records::Field("approval", &Level::approval, "approval", Column{"bool"}, "", records::kEverywhere)
          .ReplyKey("isApproval")
          .CreatedAs(false));
  static constexpr auto kUpdateOrder = records::Keys("approval", "name", "group");
  static constexpr auto kReplyOrder = records::Keys("id", "isApproval", "name", "group");
};

TEST(Fields, KeyOrdersAndWhatACreateGivesAFlagNotSent) {
  records::Input<Level, records::kCreate> create;
  records::Input<Level, records::kUpdate> update;
  EXPECT_EQ(Keys(create), (std::vector<std::string>{"name!", "group", "approval"}));
  EXPECT_EQ(Keys(update), (std::vector<std::string>{"approval", "name!", "group"}));

  records::FromJson(boost::json::parse(R"({"name": "Head"})"), create);
  EXPECT_EQ(create.ToEntity().approval, false);  // not sent: the create gives it
  records::FromJson(boost::json::parse(R"({"name": "Head", "approval": true})"), create);
  EXPECT_EQ(create.ToEntity().approval, true);  // sent: kept
  EXPECT_EQ(update.ToEntity().approval, std::nullopt);  // an update gives nothing

  records::Reply<Level> reply{create.ToEntity()};
  EXPECT_EQ(boost::json::serialize(records::ToJson(reply)),
            R"({"id":0,"isApproval":true,"name":"Head","group":null})");

  std::vector<std::string> columns;  // the columns keep the declaration's order
  Level row;
  auto column = [&](std::string_view name, auto&, const Column&) { columns.emplace_back(name); };
  records::EachColumn(row, column);
  EXPECT_EQ(columns, (std::vector<std::string>{"id", "name", "group", "approval"}));
}

}  // namespace
