// User levels end to end: list filters, alias reads, the approval switch.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "support/test_app.h"

namespace {

namespace json = boost::json;

// One database and one app serve the whole suite; each test starts from an empty user_levels
// table.
class UserLevelsTest : public ::testing::Test {
 protected:
  // The schema is reset before the app opens it, and teardown deletes the app before the settings
  // it was made from.
  static void SetUpTestSuite() {
    cfg_ = new config::Config(support::TestConfig());
    support::ResetDatabase(*cfg_);
    app_ = new support::TestApp(*cfg_);
  }
  static void TearDownTestSuite() {
    delete app_;
    delete cfg_;
  }
  // Restarting the identity makes the first level of every test id 1, which the tests use in their
  // paths. CASCADE is there for tables that refer to this one, which PostgreSQL would otherwise
  // refuse to leave behind.
  void SetUp() override { support::Sql(*cfg_, "TRUNCATE user_levels RESTART IDENTITY CASCADE"); }
  static json::value Data(const support::HttpReply& r) { return r.Json().at("data"); }
  static support::HttpReply Create(json::object body) { return app_->Post("/user-levels", body); }

  static config::Config* cfg_;
  static support::TestApp* app_;
};
config::Config* UserLevelsTest::cfg_ = nullptr;
support::TestApp* UserLevelsTest::app_ = nullptr;

TEST_F(UserLevelsTest, CreateListAndReadByAlias) {
  auto top = Create({{"name", "Head Office"}, {"aliasName", "head-office"}, {"levelNumber", 1}, {"isActive", true}});
  ASSERT_EQ(top.status, 200) << top.body;
  auto stored = Data(top).as_object();
  // The creation reply uses the column names in snake case, while the read routes below answer in
  // camel case.
  EXPECT_EQ(stored.at("alias_name"), "head-office");
  EXPECT_EQ(stored.at("is_approval_active"), false);
  EXPECT_TRUE(stored.at("parent_level_id").is_null());
  Create({{"name", "Branch"}, {"aliasName", "branch"}, {"levelNumber", 2}, {"parentLevelId", 1}, {"isActive", true}});
  auto hidden = Create({{"name", "Draft"}, {"aliasName", "draft"}, {"levelNumber", 3}});
  // An omitted isActive is stored as null, not as false or true.
  EXPECT_TRUE(Data(hidden).at("is_active").is_null());
  Create({{"name", "Old"}, {"aliasName", "old"}, {"levelNumber", 3}, {"isActive", false}});

  auto list = app_->Get("/user-levels").Json();
  EXPECT_EQ(list.at("meta").at("count"), 2);  // null and false are not listed
  EXPECT_EQ(Data(app_->Get("/user-levels?levelNumber=2")).as_array().size(), 1u);
  // The name filter matches part of the name in any case: OFF finds Head Office.
  EXPECT_EQ(Data(app_->Get("/user-levels?name=OFF")).as_array().size(), 1u);
  // A parent id that is not a number switches the filter off, so both active levels come back.
  EXPECT_EQ(Data(app_->Get("/user-levels?parentLevelId=x")).as_array().size(), 2u);

  auto alias = app_->Get("/user-levels/alias/DRAFT");
  ASSERT_EQ(alias.status, 200) << alias.body;
  // The alias is matched without regard to case, and the level is found although the list leaves
  // it out.
  EXPECT_EQ(Data(alias).at("name"), "Draft");
  std::string keys;  // the reply's own order: isApprovalActive before group
  // Kept in a variable because as_object returns a reference into it; a temporary would be gone
  // before the loop body ran.
  const json::value level = Data(alias);
  for (const auto& [key, value] : level.as_object()) keys += std::string(key) + ",";
  EXPECT_EQ(keys, "id,name,aliasName,levelNumber,parentLevelId,provinceId,isApprovalActive,group,isActive,createdAt,updatedAt,");
  EXPECT_EQ(Data(app_->Get("/user-levels/3")).at("aliasName"), "draft");

  // A level number of 0 counts as not given, so it is reported along with the missing name.
  auto missing = Create({{"aliasName", "x"}, {"levelNumber", 0}});
  EXPECT_EQ(missing.status, 422);
  EXPECT_EQ(json::serialize(missing.Json().at("messages")),
            R"([{"LevelNumber":"LevelNumber is a required field","Name":"Name is a required field"}])");
}

TEST_F(UserLevelsTest, UpdateNullsAbsentOptionalsAndDeleteDeactivates) {
  Create({{"name", "Branch"}, {"aliasName", "branch"}, {"levelNumber", 2}, {"parentLevelId", 1},
          {"provinceId", 9}, {"isApprovalActive", true}, {"isActive", true}});
  // Parent, province and isActive are left out. The first two become null, while isActive keeps
  // its value.
  auto r = app_->Put("/user-levels/1", {{"name", "Branch 2"}, {"aliasName", "branch"}, {"levelNumber", 2}});
  ASSERT_EQ(r.status, 200) << r.body;
  auto level = Data(app_->Get("/user-levels/1")).as_object();
  EXPECT_EQ(level.at("name"), "Branch 2");
  EXPECT_TRUE(level.at("parentLevelId").is_null());
  EXPECT_TRUE(level.at("provinceId").is_null());
  EXPECT_EQ(level.at("isActive"), true);
  // Updating an id that does not exist still answers 200; deactivating one, below, answers 500.
  EXPECT_EQ(app_->Put("/user-levels/99", {{"name", "n"}, {"aliasName", "a"}, {"levelNumber", 1}}).status, 200);

  EXPECT_EQ(app_->Delete("/user-levels/1").status, 200);
  EXPECT_EQ(Data(app_->Get("/user-levels/1")).at("isActive"), false);
  EXPECT_EQ(app_->Delete("/user-levels/99").status, 500);
}

TEST_F(UserLevelsTest, ApprovalSwitchOverCommaSeparatedIds) {
  for (int i = 1; i <= 3; ++i)
    Create({{"name", "L" + std::to_string(i)}, {"aliasName", "l" + std::to_string(i)}, {"levelNumber", i}, {"isActive", true}});
  auto both = app_->Put("/user-levels/approval/0", {{"ids", "1,2"}, {"isApprovalActive", true}});
  ASSERT_EQ(both.status, 200) << both.body;
  EXPECT_EQ(both.Json().at("messages").at(0), "isApprovalActive of UserLevels successfully saved");
  EXPECT_EQ(Data(app_->Get("/user-levels/2")).at("isApprovalActive"), true);

  // The list is split at the comma alone and the blank is kept, so the second id is " 1", which
  // does not parse. Ids are handled in turn with no rollback, so 3 is already switched.
  auto spaced = app_->Put("/user-levels/approval/0", {{"ids", "3, 1"}, {"isApprovalActive", true}});
  EXPECT_EQ(spaced.status, 500);
  EXPECT_EQ(spaced.Json().at("messages").at(0), "strconv.ParseUint: parsing \" 1\": invalid syntax");
  EXPECT_EQ(Data(app_->Get("/user-levels/3")).at("isApprovalActive"), true);  // switched before the failure

  // The switch works in one direction only: false is refused as if the field were missing.
  auto off = app_->Put("/user-levels/approval/0", {{"ids", "1"}, {"isApprovalActive", false}});
  EXPECT_EQ(off.status, 422);
  EXPECT_EQ(app_->Put("/user-levels/approval/0", {{"ids", "1,77"}, {"isApprovalActive", true}}).Json().at("messages").at(0),
            "record not found");
}

}  // namespace
