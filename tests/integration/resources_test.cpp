// The resource pattern end to end against a real PostgreSQL: regions, feedbacks, static pages.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "support/test_app.h"

namespace {

namespace json = boost::json;
using support::TestApp;

// The tests share one config and one running app, while SetUp empties the tables they write to and
// restarts their id counters. Expectations can therefore name ids directly: the first row a test
// inserts into a table has id 1, the next id 2. A table used by a new test has to join the
// TRUNCATE, or its rows and ids carry over between tests.
class ResourcesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cfg_ = new config::Config(support::TestConfig());
    support::ResetDatabase(*cfg_);
    app_ = new TestApp(*cfg_);
  }
  static void TearDownTestSuite() {
    // The app goes first, so that the config it was built from outlives it.
    delete app_;
    delete cfg_;
  }
  void SetUp() override {
    support::Sql(*cfg_, "TRUNCATE provinces, cities, districts, feedbacks, custom_static_pages RESTART IDENTITY");
  }
  // Returns a copy, so the value outlives the reply. at() throws when there is no "data", which
  // fails the test; a province's create reply, for example, has none.
  static json::value Data(const support::HttpReply& r) { return r.Json().at("data"); }

  static config::Config* cfg_;
  static TestApp* app_;
};
config::Config* ResourcesTest::cfg_ = nullptr;
TestApp* ResourcesTest::app_ = nullptr;

// status is 1 because validation treats 0 as an absent required field.
json::object Province(int i) {
  return {{"provName", "Province " + std::to_string(i)}, {"locationId", i}, {"status", 1}, {"timezone", "WIB"}};
}

TEST_F(ResourcesTest, ProvincesListPagesWithTheArithmeticOfTheEnvelope) {
  for (int i = 1; i <= 5; ++i) {
    auto r = app_->Post("/provinces", Province(i));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"success":true,"code":200,"messages":["Provinces successfully created"]})");
  }
  // Five rows at two per page make ceil(5 / 2) = 3 pages, and page 2 has a neighbour on both
  // sides. The query names no order, so sort and sortBy show the defaults.
  auto page2 = app_->Get("/provinces?limit=2&page=2");
  ASSERT_EQ(page2.status, 200);
  auto body = page2.Json().as_object();
  EXPECT_EQ(body.at("messages").at(0), "Provinces list successfully retrieved");
  EXPECT_EQ(body.at("data").as_array().size(), 2u);
  EXPECT_EQ(json::serialize(body.at("meta")),
            R"({"limit":2,"page":2,"nextPage":3,"previousPage":1,"count":5,"totalPage":3,"sort":"desc","sortBy":"id"})");

  // A limit that is not a number falls back to 10 and page 0 to 1, without an error.
  auto defaults = app_->Get("/provinces?limit=abc&page=0").Json().at("meta").as_object();
  EXPECT_EQ(defaults.at("limit"), 10);
  EXPECT_EQ(defaults.at("page"), 1);
  // Unlike 0, -1 is not replaced: the envelope echoes it.
  auto negative = app_->Get("/provinces?page=-1");
  EXPECT_EQ(negative.Json().at("meta").at("page"), -1);
  EXPECT_EQ(negative.Json().at("data").as_array().size(), 5u);  // a negative offset skips nothing
  // nextPage stops at totalPage: page 3 of 3 reports 3, not 4.
  auto last = app_->Get("/provinces?limit=2&page=3").Json().at("meta").as_object();
  EXPECT_EQ(last.at("nextPage"), 3);
  EXPECT_EQ(last.at("previousPage"), 2);
  // The limit lies beyond the 32-bit range (2147483647) and must still give a normal reply.
  auto huge = app_->Get("/provinces?limit=100000000000");
  EXPECT_EQ(huge.status, 200);
}

TEST_F(ResourcesTest, ShowUpdateAndHardDelete) {
  app_->Post("/provinces", Province(1));
  auto shown = app_->Get("/provinces/1");
  EXPECT_EQ(shown.body,
            R"({"success":true,"code":200,"messages":["Provinces successfully retrieved"],"data":{"id":1,"provName":"Province 1","locationId":1,"status":1,"timezone":"WIB"}})");

  // Only the fields that carry a value are written.
  auto partial = app_->Put("/provinces/1", {{"id", 1}, {"provName", "Renamed"}, {"locationId", 7}, {"status", 3}, {"timezone", "WITA"}});
  EXPECT_EQ(partial.status, 200) << partial.body;
  EXPECT_EQ(Data(app_->Get("/provinces/1")).at("provName"), "Renamed");

  // The row itself is removed, so reading it again fails, with a 500 rather than a 404.
  EXPECT_EQ(app_->Delete("/provinces/1").status, 200);
  auto gone = app_->Get("/provinces/1");
  EXPECT_EQ(gone.status, 500);
  EXPECT_EQ(gone.Json().at("messages").at(0), "record not found");
  // Deleting an id that has no row succeeds with the usual message. Feedbacks differ: there such a
  // delete answers "record not found".
  auto missing = app_->Delete("/provinces/424242");
  EXPECT_EQ(missing.status, 200);
  EXPECT_EQ(missing.Json().at("messages").at(0), "Provinces successfully deleted");
}

TEST_F(ResourcesTest, BadIdsAndBodiesNeverReachSql) {
  struct Case { const char* path; const char* message; };
  // The id is parsed as an unsigned number and the message quotes the input. Letters, a semicolon
  // or a sign give "invalid syntax"; the run of nines is well formed but exceeds 64 bits, hence
  // "value out of range".
  for (const Case& c : {Case{"/provinces/abc", "strconv.ParseUint: parsing \"abc\": invalid syntax"},
                        Case{"/provinces/-1", "strconv.ParseUint: parsing \"-1\": invalid syntax"},
                        Case{"/provinces/1;DROP", "strconv.ParseUint: parsing \"1;DROP\": invalid syntax"},
                        Case{"/provinces/99999999999999999999999", "strconv.ParseUint: parsing \"99999999999999999999999\": value out of range"}}) {
    auto r = app_->Get(c.path);
    EXPECT_EQ(r.status, 500) << c.path;
    EXPECT_EQ(r.Json().at("messages").at(0), c.message) << c.path;
  }
  // A body that does not fit the fields' types, or is an array instead of an object, fails with
  // 500. The 422 of the next test is for bodies that could be read but lack required values.
  auto wrong_type = app_->Post("/provinces", {{"provName", 5}, {"locationId", 1}, {"status", 1}, {"timezone", "x"}});
  EXPECT_EQ(wrong_type.status, 500);
  auto array = app_->Post("/provinces", json::array{1, 2});
  EXPECT_EQ(array.status, 500);
}

TEST_F(ResourcesTest, ValidationReportsEveryFailingFieldInOrder) {
  // Three ways to lack a required field: an empty string, a zero and a key left out. They gather
  // in one object, and the exact comparison fixes their order; locationId passes and is not
  // listed.
  auto r = app_->Post("/provinces", {{"provName", ""}, {"locationId", 3}, {"status", 0}});
  ASSERT_EQ(r.status, 422);
  EXPECT_EQ(r.body,
            R"({"success":false,"code":422,"messages":[{"ProvName":"ProvName is a required field","Status":"Status is a required field","Timezone":"Timezone is a required field"}]})");
  // Request sends a raw body under its own content type. In a form provId arrives as text and has
  // to be accepted all the same.
  auto form = support::Request(app_->Port(), "POST", "/cities", "cityName=Bandung&provId=2",
                               {{"Content-Type", "application/x-www-form-urlencoded"}});
  EXPECT_EQ(form.status, 200) << form.body;
  auto xml = support::Request(app_->Port(), "POST", "/cities", "<c><cityName>Bogor</cityName><provId>2</provId></c>",
                              {{"Content-Type", "application/xml"}});
  EXPECT_EQ(xml.status, 200) << xml.body;
  // The count confirms that the form and the XML request each stored a row, beyond answering 200.
  EXPECT_EQ(app_->Get("/cities").Json().at("meta").at("count"), 2);
}

TEST_F(ResourcesTest, CitiesAndDistricts) {
  // The replies are not checked here; a failed insert shows in the count below.
  for (int i = 1; i <= 12; ++i) app_->Post("/cities", {{"cityName", "City " + std::to_string(i)}, {"provId", 1}});
  auto meta = app_->Get("/cities?limit=5").Json().at("meta").as_object();
  EXPECT_EQ(meta.at("count"), 12);
  // Twelve rows at five per page fill pages of 5, 5 and 2. On page 1 previousPage stays at 1
  // instead of going to 0.
  EXPECT_EQ(meta.at("totalPage"), 3);
  EXPECT_EQ(meta.at("nextPage"), 2);
  EXPECT_EQ(meta.at("previousPage"), 1);

  ASSERT_EQ(app_->Post("/districts", {{"disName", "Coblong"}, {"cityId", 1}}).status, 200);
  auto district = Data(app_->Get("/districts/1")).as_object();
  // The field is sent as disName but comes back as disNam, and the two checks hold the reply to
  // that spelling.
  EXPECT_EQ(district.at("disNam"), "Coblong");
  EXPECT_FALSE(district.contains("disName"));
  EXPECT_EQ(app_->Delete("/districts/424242").status, 200);
}

// name also becomes the first part of the email, so it should hold no spaces.
json::object Feedback(const std::string& message, const std::string& name) {
  return {{"message", message}, {"commentFromName", name}, {"commentFromEmail", name + "@example.com"}};
}

TEST_F(ResourcesTest, FeedbacksFilterOrderAndSoftDelete) {
  auto created = app_->Post("/feedbacks", Feedback("The Showroom was CLEAN", "Ani"));
  ASSERT_EQ(created.status, 200) << created.body;
  // The create reply spells its keys in snake case (status_id), whereas reading a feedback gives
  // camel case (statusId).
  auto stored = Data(created).as_object();
  EXPECT_EQ(stored.at("status_id"), 0);
  EXPECT_EQ(stored.at("is_active"), true);
  EXPECT_TRUE(stored.at("approved_at").is_null());
  EXPECT_TRUE(stored.contains("created_at"));
  app_->Post("/feedbacks", Feedback("Slow service", "Budi"));
  app_->Post("/feedbacks", Feedback("Great cars", "Citra"));

  // Keeps the order of the reply, so the checks cover filter and order together. rows is named
  // because looping straight over the temporary's array would read a destroyed value.
  auto ids = [&](const std::string& query) {
    std::vector<int64_t> out;
    const json::value rows = Data(app_->Get("/feedbacks" + query));
    for (const auto& row : rows.as_array()) out.push_back(row.at("id").as_int64());
    return out;
  };
  EXPECT_EQ(ids("?message=showroom"), std::vector<int64_t>{1});     // mixed case, middle of the text
  EXPECT_EQ(ids("?commentFromName=udi"), std::vector<int64_t>{2});
  EXPECT_EQ(ids("?statusId=abc").size(), 3u);                       // a filter that does not parse is ignored
  EXPECT_EQ(ids("?statusId=1").size(), 0u);
  EXPECT_EQ(ids(""), (std::vector<int64_t>{3, 2, 1}));              // default: id descending
  EXPECT_EQ(ids("?sort=DESC"), (std::vector<int64_t>{1, 2, 3}));    // only "desc" sorts descending
  // Ascending by message gives "Great cars", "Slow service", "The Showroom...", which is 3, 2, 1.
  // An ignored sortBy would have given 1, 2, 3.
  EXPECT_EQ(ids("?sortBy=message&sort=asc"), (std::vector<int64_t>{3, 2, 1}));
  // A sortBy that is no known key falls back to id.
  EXPECT_EQ(ids("?sortBy=id;DROP%20TABLE%20feedbacks&sort=asc"), (std::vector<int64_t>{1, 2, 3}));

  auto reply = Data(app_->Get("/feedbacks/1")).as_object();
  EXPECT_EQ(reply.at("commentFromName"), "Ani");
  EXPECT_TRUE(reply.at("approvedAt").is_null());
  EXPECT_TRUE(reply.at("replyMessage").is_null());

  ASSERT_EQ(app_->Put("/feedbacks/1", {{"id", 1}, {"message", "Edited"}, {"commentFromName", "Ani"}, {"commentFromEmail", "a@b.c"}}).status, 200);
  auto edited = Data(app_->Get("/feedbacks/1")).as_object();
  EXPECT_EQ(edited.at("message"), "Edited");
  // The update's body names neither status nor creation time, so both stay as stored.
  EXPECT_EQ(edited.at("statusId"), 0);
  EXPECT_EQ(edited.at("createdAt"), reply.at("createdAt"));

  EXPECT_EQ(app_->Delete("/feedbacks/1").status, 200);
  // A soft delete: the row leaves the list but can still be read by id, with isActive false.
  EXPECT_EQ(ids(""), (std::vector<int64_t>{3, 2}));
  EXPECT_EQ(Data(app_->Get("/feedbacks/1")).at("isActive"), false);
  EXPECT_EQ(app_->Delete("/feedbacks/999").Json().at("messages").at(0), "record not found");
}

TEST_F(ResourcesTest, FeedbackMonthlyStatistic) {
  // The rows go in by SQL because the test needs chosen creation times and an inactive row. 'a'
  // and 'b' share a leap day, and 'c' lies an hour before the year ends.
  support::Sql(*cfg_,
               "INSERT INTO feedbacks (message, created_at, is_active) VALUES "
               "('a', '2024-02-29 10:00:00+00', true), ('b', '2024-02-29 11:00:00+00', false), "
               "('c', '2024-12-31 23:00:00+00', true), ('d', '2023-01-01 12:00:00+00', true)");
  auto r = app_->Get("/feedbacks/statistic/monthly?year=2024");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json().at("messages").at(0), "FeedbacksMonthlyStats of Feedbacks successfully retrieved");
  // Months and days are both indexed from 0, so 29 February is months[1] at 28 and 31 December is
  // months[11] at 30.
  auto months = Data(r).as_array();
  ASSERT_EQ(months.size(), 12u);
  EXPECT_EQ(months[1].at("suggestions").as_array().size(), 29u);
  EXPECT_EQ(months[1].at("suggestions").at(28), 2);  // the deleted feedback still counts
  EXPECT_EQ(months[2].at("suggestions").as_array().size(), 31u);
  EXPECT_EQ(months[3].at("suggestions").as_array().size(), 30u);
  EXPECT_EQ(months[11].at("suggestions").at(30), 1);
  EXPECT_EQ(months[0].at("year"), 2024);
  EXPECT_EQ(Data(app_->Get("/feedbacks/statistic/monthly?year=2023")).at(1).at("suggestions").as_array().size(), 28u);

  auto empty = Data(app_->Get("/feedbacks/statistic/monthly?year=2000")).as_array();
  for (const auto& m : empty)
    for (const auto& n : m.at("suggestions").as_array()) EXPECT_EQ(n, 0);

  // Years out of range get "invalid year", while an absent year is reported as a number that
  // cannot be parsed.
  auto bad_year = app_->Get("/feedbacks/statistic/monthly?year=1899");
  EXPECT_EQ(bad_year.status, 500);
  EXPECT_EQ(bad_year.Json().at("messages").at(0), "invalid year");
  EXPECT_EQ(app_->Get("/feedbacks/statistic/monthly?year=2101").Json().at("messages").at(0), "invalid year");
  auto no_year = app_->Get("/feedbacks/statistic/monthly");
  EXPECT_EQ(no_year.status, 500);
  EXPECT_EQ(no_year.Json().at("messages").at(0), "strconv.Atoi: parsing \"\": invalid syntax");
}

TEST_F(ResourcesTest, CustomStaticPagesBySlug) {
  auto page = [](const std::string& title, const std::string& slug) {
    return json::object{{"title", title}, {"description", "d"}, {"slug", slug}, {"htmlBody", "<p>" + title + "</p>"}};
  };
  auto created = app_->Post("/custom-static-pages", page("About", "about"));
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_EQ(Data(created).at("html_body"), "<p>About</p>");
  EXPECT_EQ(Data(created).at("is_active"), true);
  // A second page with the same slug is accepted and gets id 2, which the steps below rely on.
  app_->Post("/custom-static-pages", page("About again", "about"));

  auto by_slug = app_->Get("/custom-static-pages/slug/about");
  EXPECT_EQ(Data(by_slug).at("id"), 1);  // the older page wins
  EXPECT_EQ(Data(by_slug).at("htmlBody"), "<p>About</p>");
  // The slug is matched by case: "About" does not find "about".
  EXPECT_EQ(app_->Get("/custom-static-pages/slug/About").Json().at("messages").at(0), "record not found");

  // The soft-deleted page leaves the list, but the lookup by slug still picks it over the active
  // page 2.
  EXPECT_EQ(app_->Delete("/custom-static-pages/1").status, 200);
  EXPECT_EQ(Data(app_->Get("/custom-static-pages")).as_array().size(), 1u);
  EXPECT_EQ(Data(app_->Get("/custom-static-pages/slug/about")).at("id"), 1);  // still served

  const auto before = Data(app_->Get("/custom-static-pages/2")).at("updatedAt");
  auto update = app_->Put("/custom-static-pages/2", {{"id", 2}, {"title", "T"}, {"description", ""}, {"slug", "s"}, {"htmlBody", "<b>x</b>"}});
  ASSERT_EQ(update.status, 200) << update.body;
  auto updated = Data(app_->Get("/custom-static-pages/2")).as_object();
  EXPECT_EQ(updated.at("description"), "");        // an empty description clears it
  EXPECT_EQ(updated.at("updatedAt"), before);      // no updatedAt: kept as stored
  app_->Put("/custom-static-pages/2", {{"id", 2}, {"title", "T"}, {"slug", "s"}, {"htmlBody", "b"}, {"updatedAt", "2025-01-02T03:04:05Z"}});
  EXPECT_EQ(Data(app_->Get("/custom-static-pages/2")).at("updatedAt"), "2025-01-02T03:04:05Z");
  EXPECT_EQ(Data(app_->Get("/custom-static-pages?title=T")).as_array().size(), 1u);
}

}  // namespace
