// Article categories, their links and the thumbnails of categories and articles, end to end
// against PostgreSQL, the identity stand-in and the object store.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <regex>

#include "support/test_app.h"

namespace {

namespace json = boost::json;
using support::FormPart;
using support::Headers;
using support::HttpReply;

// Gives strings without quotes and other JSON values as their text, so both kinds compare with
// plain strings.
std::string S(const json::value& v) { return v.is_string() ? std::string(v.as_string()) : json::serialize(v); }
std::string Message(const HttpReply& r) { return S(r.Json().at("messages").at(0)); }

// One application, one database and four staff accounts serve the whole suite. SetUp() empties the
// category, link and article tables but leaves levels and accounts in place, so a test can rely on
// ids starting at 1 and on the callers staying the same.
class ArticleCategoriesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cfg_ = new config::Config(support::TestConfig());
    support::ResetDatabase(*cfg_);
    app_ = new support::TestApp(*cfg_);
    // Level 1 (id 1) is the top; levels 2 and 3 form one group (3's parent is 2); 4 is apart.
    support::Sql(*cfg_,
                 "INSERT INTO user_levels (name, alias_name, level_number, parent_level_id, is_active) VALUES "
                 "('Head Office', 'head', 1, NULL, true), ('Region', 'region', 2, 1, true), "
                 "('Branch', 'branch', 3, 2, true), ('Other region', 'other', 2, 1, true)");
    // NewStaff() takes the id of a user_levels row, not its level_number: account 4 belongs to
    // "Other region", whose level number is 2. The accounts are made after the insert above
    // because they refer to those rows.
    top_ = new Staff(NewStaff(1));
    region_ = new Staff(NewStaff(2));
    branch_ = new Staff(NewStaff(3));
    other_ = new Staff(NewStaff(4));
  }
  static void TearDownTestSuite() {
    // The accounts and the application go before the configuration, in reverse order of creation.
    delete top_;
    delete region_;
    delete branch_;
    delete other_;
    delete app_;
    delete cfg_;
  }
  void SetUp() override {
    // RESTART IDENTITY makes the first row of each test id 1, which the paths in the tests depend
    // on.
    support::Sql(*cfg_, "TRUNCATE article_categories, article_category_details, articles RESTART IDENTITY CASCADE");
  }

  using Staff = support::Account;
  // A user at `level` with a bearer token of its own.
  static Staff NewStaff(int level) {
    return support::CreateAccount(*app_, level, /*role=*/1, "Staff " + std::to_string(level));
  }
  static Headers Bearer(const Staff& s) { return s.Bearer(); }

  static HttpReply Create(json::object body, const Staff& as) {
    return app_->Post("/article-categories", body, Bearer(as));
  }
  // Title, description and statusId are enough for a valid create; tests add further keys to the
  // returned object where they need them.
  static json::object Category(const std::string& title) {
    return {{"title", title}, {"description", "About " + title}, {"statusId", 1}};
  }
  static std::vector<std::string> ListedTitles(const Headers& headers = {}, const std::string& query = "") {
    auto r = app_->Get("/article-categories" + query, headers);
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<std::string> titles;
    // The reply is kept in a variable, because the loop walks an array inside it.
    const json::value body = r.Json();
    for (const auto& c : body.at("data").as_array()) titles.push_back(S(c.at("title")));
    return titles;
  }
  static int64_t Count(const std::string& sql) {
    const db::Result r = app_->App().Database().Exec(sql);
    // Returns -1 when the query does not give exactly one row, so such a result cannot pass for a
    // count of zero.
    return r.Rows() == 1 ? std::strtoll(r.Get(0, 0), nullptr, 10) : -1;
  }
  // Sends no Authorization header, so the uploads in these tests are made without an identified
  // caller.
  static HttpReply Upload(const std::string& path, const std::vector<FormPart>& parts) {
    return support::MultipartRequest(app_->Port(), "POST", path, parts);
  }
  // "(null)" covers an SQL NULL as well as a missing row.
  static std::string Column(const std::string& sql) {
    const db::Result r = app_->App().Database().Exec(sql);
    return r.Rows() == 1 && r.Get(0, 0) ? r.Get(0, 0) : "(null)";
  }

  static config::Config* cfg_;
  static support::TestApp* app_;
  static Staff* top_;
  static Staff* region_;
  static Staff* branch_;
  static Staff* other_;
};
config::Config* ArticleCategoriesTest::cfg_ = nullptr;
support::TestApp* ArticleCategoriesTest::app_ = nullptr;
ArticleCategoriesTest::Staff* ArticleCategoriesTest::top_ = nullptr;
ArticleCategoriesTest::Staff* ArticleCategoriesTest::region_ = nullptr;
ArticleCategoriesTest::Staff* ArticleCategoriesTest::branch_ = nullptr;
ArticleCategoriesTest::Staff* ArticleCategoriesTest::other_ = nullptr;

TEST_F(ArticleCategoriesTest, ListIsNarrowedToTheCallersLevelGroup) {
  ASSERT_EQ(Create(Category("by top"), *top_).status, 200);
  ASSERT_EQ(Create(Category("by region"), *region_).status, 200);
  ASSERT_EQ(Create(Category("by branch"), *branch_).status, 200);
  ASSERT_EQ(Create(Category("by other"), *other_).status, 200);
  // Written with SQL because creating through the API records the caller as creator, and this row
  // must have none.
  support::Sql(*cfg_, "INSERT INTO article_categories (title, description, status_id) VALUES ('no creator', 'x', 1)");

  const std::vector<std::string> all = {"no creator", "by other", "by branch", "by region", "by top"};
  // Row ids follow the order of insertion, so id descending lists the SQL row first and "by top"
  // last.
  EXPECT_EQ(ListedTitles(Bearer(*top_)), all);  // level 1, default order id descending
  EXPECT_EQ(ListedTitles(), all);               // nobody identified
  // Level 2: its own level and the levels whose parent it is; nothing without a creator.
  EXPECT_EQ(ListedTitles(Bearer(*region_)), (std::vector<std::string>{"by branch", "by region"}));
  // No level has the branch level as its parent, so this caller sees nothing beyond its own
  // level's row. "by region" is missing because the narrowing looks downwards, not up to the
  // parent.
  EXPECT_EQ(ListedTitles(Bearer(*branch_)), (std::vector<std::string>{"by branch"}));
  // The join leaves no column ambiguous, for filters and for a client-given order alike.
  EXPECT_EQ(ListedTitles(Bearer(*region_), "?title=REG&sortBy=created_at&sort=asc"),
            (std::vector<std::string>{"by region"}));
  // The unusable sortBy falls back to id while sort=asc is still obeyed, so the older "by region"
  // comes first.
  EXPECT_EQ(ListedTitles(Bearer(*region_), "?sortBy=id;DROP%20TABLE%20users&sort=asc"),
            (std::vector<std::string>{"by region", "by branch"}));
  // The count is taken after narrowing: 2, not the 5 rows in the table. With one row a page in
  // descending id order, page 2 holds "by region".
  auto page = app_->Get("/article-categories?limit=1&page=2", Bearer(*region_));
  EXPECT_EQ(page.Json().at("meta").at("count"), 2);
  EXPECT_EQ(page.Json().at("data").at(0).at("title"), "by region");
}

TEST_F(ArticleCategoriesTest, CreateNamesItsCreatorAndRepliesTheStoredRow) {
  auto r = Create(Category("News"), *region_);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Message(r), "ArticleCategories successfully created");
  const json::object row = r.Json().at("data").as_object();
  // The create reply uses the column names, such as created_by_id, whereas the lookups in later
  // tests answer in camel case, such as createdById.
  EXPECT_EQ(row.at("created_by_id"), region_->id);
  EXPECT_EQ(row.at("is_publish"), false);
  EXPECT_EQ(row.at("is_active"), true);

  // The creator is the caller: a createdById in the body names nobody.
  auto named = Create(
      [] {
        // The lambda adds a key to the standard body within the argument expression, so no
        // half-built object is left in the test.
        auto b = Category("Named");
        b["createdById"] = 99999;
        return b;
      }(),
      *region_);
  ASSERT_EQ(named.status, 200) << named.body;
  EXPECT_EQ(named.Json().at("data").at("created_by_id"), region_->id);
  // Nobody identified: refused before anything is written, whatever the body names.
  for (const Headers& h : {Headers{}, Headers{{"Authorization", "Bearer forged.token.here"}}}) {
    auto anonymous = app_->Post(
        "/article-categories",
        [] {
          auto b = Category("Nobody");
          b["createdById"] = 1;
          return b;
        }(),
        h);
    // Both a missing token and a forged one get past reading the request and fail for want of a
    // creator, which the message has to mention.
    EXPECT_EQ(anonymous.status, 500);
    EXPECT_NE(Message(anonymous).find("creator"), std::string::npos) << anonymous.body;
  }
  // The status alone would not show whether a row was written before the failure, so the table is
  // checked directly.
  EXPECT_EQ(Count("SELECT count(*) FROM article_categories WHERE title = 'Nobody'"), 0);
  // This caller is identified, so the refusal comes from the body: description and statusId are
  // missing.
  auto invalid = app_->Post("/article-categories", json::object{{"title", "x"}}, Bearer(*top_));
  EXPECT_EQ(invalid.status, 422);
}

TEST_F(ArticleCategoriesTest, LookupsRenderingUpdateAndDelete) {
  json::object body = Category("Cars");
  body["slug"] = "Cars-2024";
  body["tags"] = "suv, sedan,";
  body["oldCategoryId"] = 77;
  ASSERT_EQ(Create(body, *top_).status, 200);

  auto by_slug = app_->Get("/article-categories/slug/Cars-2024");
  ASSERT_EQ(by_slug.status, 200);
  const json::object c = by_slug.Json().at("data").as_object();
  // Tags are split at the commas and nothing else is done to them: "suv, sedan," gives "suv", "
  // sedan" with its leading space, and an empty last entry for the trailing comma.
  EXPECT_EQ(json::serialize(c.at("tags")), R"(["suv"," sedan",""])");
  // Without a stored path the URL is an empty string, not null; once a path is set below it
  // becomes the viewer address ending in the category's id.
  EXPECT_EQ(c.at("thumbnailUrl"), "");
  EXPECT_TRUE(c.at("isEnabled").is_null());
  EXPECT_FALSE(c.contains("position"));
  EXPECT_EQ(app_->Get("/article-categories/slug/cars-2024").status, 500);  // exact case
  EXPECT_EQ(app_->Get("/article-categories/old/77").Json().at("data").at("title"), "Cars");
  EXPECT_EQ(Message(app_->Get("/article-categories/old/78")), "record not found");

  // An update without slug stores null; the rest of the row stays.
  support::Sql(*cfg_, "UPDATE article_categories SET thumbnail_path = 'articles/category/thumbnail/x_1.png'");
  // The body leaves out both slug and oldCategoryId, and the two behave differently: slug is
  // cleared, while oldCategoryId is still 77 afterwards. The thumbnail path and the creator are
  // kept as well.
  auto updated = app_->Put("/article-categories/1",
                           json::object{{"id", 1}, {"title", "Cars!"}, {"description", "d"}, {"statusId", 2}});
  ASSERT_EQ(updated.status, 200) << updated.body;
  auto shown = app_->Get("/article-categories/1").Json().at("data").as_object();
  EXPECT_TRUE(shown.at("slug").is_null());
  EXPECT_EQ(shown.at("thumbnailPath"), "articles/category/thumbnail/x_1.png");
  EXPECT_EQ(S(shown.at("thumbnailUrl")), cfg_->app.domain + "/article-categories/thumbnail/viewer/1");
  EXPECT_EQ(shown.at("createdById"), top_->id);
  EXPECT_EQ(shown.at("oldCategoryId"), 77);

  // Deleting marks the category inactive instead of removing its row. It leaves the list, but
  // lookups by id and by old id still find it.
  ASSERT_EQ(app_->Delete("/article-categories/1").status, 200);
  EXPECT_TRUE(ListedTitles().empty());
  EXPECT_EQ(app_->Get("/article-categories/1").Json().at("data").at("isActive"), false);
  EXPECT_EQ(app_->Get("/article-categories/old/77").status, 200);
  EXPECT_EQ(Message(app_->Delete("/article-categories/99")), "record not found");
}

TEST_F(ArticleCategoriesTest, LinksBetweenArticlesAndCategories) {
  ASSERT_EQ(Create(Category("Cars"), *top_).status, 200);
  // SetUp() emptied the articles table, so article 5 does not exist and the link is accepted all
  // the same. The category, in contrast, has to exist.
  auto link = app_->Post("/article-category-details", json::object{{"articleId", 5}, {"categoryId", 1}, {"isActive", true}});
  ASSERT_EQ(link.status, 200) << link.body;
  EXPECT_FALSE(link.Json().as_object().contains("data"));
  // isActive must be true; an unknown category is refused by the foreign key.
  EXPECT_EQ(app_->Post("/article-category-details", json::object{{"articleId", 5}, {"categoryId", 1}, {"isActive", false}}).status, 422);
  EXPECT_EQ(app_->Post("/article-category-details", json::object{{"articleId", 5}, {"categoryId", 42}, {"isActive", true}}).status, 500);
  // createdAt is taken from the body on update, and the lookup below has to return it as the same
  // text.
  auto updated = app_->Put("/article-category-details/1", json::object{{"id", 1}, {"articleId", 6}, {"categoryId", 1},
                                                                        {"isActive", true}, {"createdAt", "2024-01-02T03:04:05Z"}});
  ASSERT_EQ(updated.status, 200) << updated.body;
  const json::object shown = app_->Get("/article-category-details/1").Json().at("data").as_object();
  EXPECT_EQ(shown.at("articleId"), 6);
  EXPECT_EQ(shown.at("createdAt"), "2024-01-02T03:04:05Z");
  EXPECT_EQ(app_->Get("/article-category-details").Json().at("meta").at("count"), 1);
  EXPECT_EQ(app_->Delete("/article-category-details/1").status, 200);
  // Links are removed for good, unlike categories, and deleting a missing one is a success where a
  // missing category answers "record not found".
  EXPECT_EQ(app_->Delete("/article-category-details/1").status, 200);  // a missing id is no error
  EXPECT_EQ(Count("SELECT count(*) FROM article_category_details"), 0);
}

TEST_F(ArticleCategoriesTest, CategoryThumbnailIsStoredFirstAndServed) {
  ASSERT_EQ(Create(Category("Cars"), *top_).status, 200);
  // No thumbnail yet: an empty reply; a non-numeric id finds nothing.
  auto none = app_->Get("/article-categories/thumbnail/viewer/1");
  // A category without a thumbnail still exists, so the reply is a success with no bytes; an id
  // that finds no category is an error.
  EXPECT_EQ(none.status, 200);
  EXPECT_TRUE(none.body.empty());
  EXPECT_EQ(Message(app_->Get("/article-categories/thumbnail/viewer/abc")), "record not found");

  auto up = Upload("/article-categories/thumbnail/1", {{"files", "My Photo.PNG", "png-bytes", "image/png"}});
  ASSERT_EQ(up.status, 200) << up.body;
  EXPECT_EQ(Message(up), "Thumbnail of ArticleCategories successfully created");
  const std::string path = Column("SELECT thumbnail_path FROM article_categories WHERE id = 1");
  // The stored name keeps the space and the capitals of the extension, and puts an underscore and
  // a number of up to six digits before the dot.
  EXPECT_TRUE(std::regex_match(path, std::regex(R"(articles/category/thumbnail/My Photo_[0-9]{1,6}\.PNG)"))) << path;
  auto served = app_->Get("/article-categories/thumbnail/viewer/1");
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, "png-bytes");
  EXPECT_EQ(served.Header("Content-Type"), "image/png");
  EXPECT_EQ(served.Header("X-Content-Type-Options"), "nosniff");

  // A store that cannot be reached changes nothing: the old thumbnail is still served.
  config::Config offline = *cfg_;
  // Nothing is expected to listen on port 1, so the connection to the store fails.
  offline.minio.endpoint = "127.0.0.1:1";
  {
    // A second application on the same database whose configuration differs in the store's address
    // alone. The inner scope shuts it down before the checks below go back to the first one.
    support::TestApp down(offline, {});
    auto failed = support::MultipartRequest(down.Port(), "POST", "/article-categories/thumbnail/1",
                                            {{"files", "new.png", "new-bytes", "image/png"}});
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.Json().at("error"), true);
  }
  // An unchanged path shows that the file goes to the store before the row is updated. In the
  // other order the row would name an object that was not stored.
  EXPECT_EQ(Column("SELECT thumbnail_path FROM article_categories WHERE id = 1"), path);
  EXPECT_EQ(app_->Get("/article-categories/thumbnail/viewer/1").body, "png-bytes");

  // Refusals before anything is stored.
  const struct {
    const char* path;
    std::string filename;
    int status;
  } refusals[] = {
      {"/article-categories/thumbnail/1", "photo", 500},            // no extension
      {"/article-categories/thumbnail/1", std::string("a\x01.png"), 500},  // control character
      {"/article-categories/thumbnail/99", "x.png", 500},           // unknown category
  };
  // The three cases cover the file name and the category id. The path is compared once more
  // afterwards, so a refused upload cannot have replaced the thumbnail of category 1.
  for (const auto& r : refusals) {
    auto reply = Upload(r.path, {{"files", r.filename, "bytes", "image/png"}});
    EXPECT_EQ(reply.status, r.status) << r.filename << " " << reply.body;
  }
  EXPECT_EQ(Column("SELECT thumbnail_path FROM article_categories WHERE id = 1"), path);
  // No file under "files": nothing to do, still a success.
  EXPECT_EQ(Upload("/article-categories/thumbnail/1", {{"other", "x.png", "bytes"}}).status, 200);
}

TEST_F(ArticleCategoriesTest, ArticleThumbnailNamingViewerAndPageTypes) {
  support::Sql(*cfg_, "INSERT INTO articles (title) VALUES ('first')");
  auto up = Upload("/articles/thumbnail/1", {{"files", "Front Car.jpg", "jpeg-bytes", "image/jpeg"}});
  ASSERT_EQ(up.status, 200) << up.body;
  EXPECT_EQ(Message(up), "Thumbnail of Articles successfully created");
  const std::string name = Column("SELECT thumbnail_name FROM articles WHERE id = 1");
  const std::string path = Column("SELECT thumbnail_path FROM articles WHERE id = 1");
  // Unlike a category's thumbnail, an article's loses the space in its name: "Front Car.jpg" is
  // stored as "FrontCar_", a number and ".jpg".
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(FrontCar_[0-9]{1,6}\.jpg)"))) << name;
  // The file lies in a folder for the year and month. The month may have one digit, so it is not
  // padded with a zero.
  EXPECT_TRUE(std::regex_match(path, std::regex(R"(articles/thumbnail/[0-9]{4}/[0-9]{1,2}/)" + name))) << path;
  // Articles are served by the stored thumbnail name, not by id as categories are, so the name has
  // to be read back from the row first.
  auto served = app_->Get("/articles/thumbnail/viewer/" + name);
  EXPECT_EQ(served.body, "jpeg-bytes");
  EXPECT_EQ(served.Header("Content-Type"), "image/jpeg");
  // An ordinary image gets no policy header; the SVG further down does.
  EXPECT_TRUE(served.Header("Content-Security-Policy").empty());
  EXPECT_EQ(Message(app_->Get("/articles/thumbnail/viewer/unknown.jpg")), "record not found");
  // The default picture is looked up in the store only; it is not there in a fresh bucket.
  auto fallback = app_->Get("/articles/thumbnail/viewer/empty-image.jpg");
  EXPECT_EQ(fallback.status, 500);
  EXPECT_EQ(fallback.Json().at("success"), false);

  // A page uploaded as a thumbnail cannot run script as the site.
  ASSERT_EQ(Upload("/articles/thumbnail/1", {{"files", ".svg", "<svg/>", "image/svg+xml"}}).status, 200);
  const std::string svg = Column("SELECT thumbnail_name FROM articles WHERE id = 1");
  // The file name ".svg" has nothing before its extension, and the stored name then begins with
  // "._" followed by the number.
  EXPECT_TRUE(std::regex_match(svg, std::regex(R"(\._[0-9]{1,6}\.svg)"))) << svg;
  auto page = app_->Get("/articles/thumbnail/viewer/" + svg);
  EXPECT_EQ(page.Header("Content-Type"), "image/svg+xml");
  // With "sandbox" a browser opens the SVG in an isolated origin with scripts turned off, and
  // nosniff keeps it from being read as another type.
  EXPECT_EQ(page.Header("Content-Security-Policy"), "sandbox");
  EXPECT_EQ(page.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(Message(Upload("/articles/thumbnail/9", {{"files", "x.png", "b", "image/png"}})), "record not found");
}

}  // namespace
