// Articles end to end: list filters and rendering, the ranked search, creation routed by level
// into approval, updates, counters, statistics, scheduling and the approval step.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <functional>
#include <thread>

#include "modules/articles/articles.h"
#include "support/test_app.h"

namespace {

namespace json = boost::json;
using support::Headers;
using support::HttpReply;

// A string comes back without its quotes, and other JSON as its serialized text, so an error entry
// that is an object can be compared as text, such as {"Q":"..."} in the search test.
std::string S(const json::value& v) { return v.is_string() ? std::string(v.as_string()) : json::serialize(v); }
// Reads the first entry of the reply's messages. A reply without that entry makes at() throw,
// which fails the test instead of yielding an empty text.
std::string Message(const HttpReply& r) { return S(r.Json().at("messages").at(0)); }
using Ids = std::vector<int64_t>;
// The ids of a list reply's rows, in order.
Ids IdsOf(const json::value& body) {
  // Copies the ids out, so the result outlives the body it was read from. An empty list must still
  // arrive as an array: as_array() throws on null.
  Ids out;
  for (const auto& row : body.at("data").as_array()) out.push_back(row.at("id").as_int64());
  return out;
}

// The suite shares one app, one database and four accounts, built once because they are costly.
// Each test gets empty article tables from SetUp, so ids start at 1 again and the tests can name
// articles 1, 2, 3 by creation order. User levels and accounts are not reset between tests: a test
// that changes them must put them back.
class ArticlesTest : public ::testing::Test {
 protected:
  using Staff = support::Account;

  // The order matters: the database is reset before the app starts on it, and the levels are
  // inserted before the accounts that point at them. The level ids 1 to 4 come from the order of
  // the inserted rows, and parent_level_id as well as the NewStaff calls rely on that.
  static void SetUpTestSuite() {
    cfg_ = new config::Config(support::TestConfig());
    support::ResetDatabase(*cfg_);
    app_ = new support::TestApp(*cfg_);
    // 1 top (approval off); 2 region under 1 (approval on); 3 branch under 2 (approval on);
    // 4 a level without parent whose content needs approval.
    support::Sql(*cfg_,
                 "INSERT INTO user_levels (name, alias_name, level_number, parent_level_id, is_approval_active, "
                 "is_active) VALUES ('Head Office', 'head', 1, NULL, false, true), "
                 "('Region', 'region', 2, 1, true, true), ('Branch', 'branch', 3, 2, true, true), "
                 "('Loose', 'loose', 2, NULL, true, true)");
    // The argument is the level's id, not its level_number: loose_ sits on id 4, whose number is
    // 2.
    top_ = new Staff(NewStaff(1));
    region_ = new Staff(NewStaff(2));
    branch_ = new Staff(NewStaff(3));
    loose_ = new Staff(NewStaff(4));
  }
  // Frees in the reverse order of SetUpTestSuite, so the app goes while the configuration it was
  // built from still exists.
  static void TearDownTestSuite() {
    for (Staff* s : {top_, region_, branch_, loose_}) delete s;
    delete app_;
    delete cfg_;
  }
  void SetUp() override {
    // RESTART IDENTITY makes the hard-coded ids in the tests valid, whatever ran before. CASCADE
    // also empties tables that refer to these by foreign key.
    support::Sql(*cfg_,
                 "TRUNCATE articles, article_approvals, article_category_details, article_categories, article_files "
                 "RESTART IDENTITY CASCADE");
    // After the truncation these two get the ids 1 (Cars) and 2 (Bikes), which the categoryIds and
    // categoryId values in the tests refer to.
    support::Sql(*cfg_,
                 "INSERT INTO article_categories (title, description, slug, status_id) VALUES "
                 "('Cars', 'c', 'cars', 1), ('Bikes', 'b', 'bikes', 1)");
  }

  // The name carries the level id, so an article written by top_ is listed with createdByName
  // "Writer 1".
  static Staff NewStaff(int level) {
    return support::CreateAccount(*app_, level, /*role=*/1, "Writer " + std::to_string(level));
  }
  static Headers Bearer(const Staff& s) { return s.Bearer(); }

  // A create or update body with the title used as slug too, so tests can find the row by slug.
  // The description repeats the title, which means a word in the title also counts as a match in
  // the description for the search. isPublish and isDraft are left out on purpose: tests add them
  // where the flag matters, and an update without isPublish is a case of its own.
  static json::object Body(const std::string& title, const std::string& categories = "1") {
    return {{"title", title}, {"slug", title}, {"description", "about " + title}, {"htmlDescription", "<p>x</p>"},
            {"categoryIds", categories}, {"typeId", 1}, {"tags", "news"}};
  }
  static HttpReply Create(json::object body, const Staff& as) { return app_->Post("/articles", body, Bearer(as)); }
  // Reads one value straight from the database, past the API. "(null)" stands for a NULL, but also
  // for a query that gives no row or more than one, so comparing with a real value also proves
  // there is exactly one row. An empty string stays empty and is distinct from NULL.
  static std::string Value(const std::string& sql) {
    const db::Result r = app_->App().Database().Exec(sql);
    return r.Rows() == 1 && r.Get(0, 0) ? r.Get(0, 0) : "(null)";
  }

  static config::Config* cfg_;
  static support::TestApp* app_;
  static Staff* top_;
  static Staff* region_;
  static Staff* branch_;
  static Staff* loose_;
};
config::Config* ArticlesTest::cfg_ = nullptr;
support::TestApp* ArticlesTest::app_ = nullptr;
ArticlesTest::Staff* ArticlesTest::top_ = nullptr;
ArticlesTest::Staff* ArticlesTest::region_ = nullptr;
ArticlesTest::Staff* ArticlesTest::branch_ = nullptr;
ArticlesTest::Staff* ArticlesTest::loose_ = nullptr;

TEST_F(ArticlesTest, CreationIsRoutedByTheCallersLevel) {
  // need_from is the id of the level whose approval is awaited, at_level the creator's
  // level_number. The two differ for loose_: its level has id 4 but number 2, so at_level is "2",
  // and without a parent need_from is "0". With approval off, both columns stay NULL.
  const struct {
    const char* name;
    Staff* as;
    bool publish;
    const char* status;
    const char* need_from;
    const char* is_publish;
    const char* message;
    const char* at_level;
  } cases[] = {
      {"top publishes at once", top_, true, "2", "(null)", "t", "Publish Otomatis", "(null)"},
      {"top keeps a draft unpublished", top_, false, "2", "(null)", "f", "Publish Otomatis", "(null)"},
      {"region waits for its parent", region_, true, "1", "1", "f", "Need Approval", "2"},
      {"branch waits for region", branch_, true, "1", "2", "f", "Need Approval", "3"},
      {"a level without parent waits for 0", loose_, true, "1", "0", "f", "Need Approval", "2"},
  };
  // Predicts the id of each new article: the table starts empty with its sequence at 1, and the
  // ASSERT on the status stops the test before a failed creation could put the count out of step.
  int id = 0;
  for (const auto& c : cases) {
    json::object body = Body(c.name, "1,2");
    body["isPublish"] = c.publish;
    auto r = Create(body, *c.as);
    ASSERT_EQ(r.status, 200) << c.name << " " << r.body;
    ++id;
    EXPECT_EQ(Message(r), "Articles successfully created");
    EXPECT_EQ(r.Json().at("data").at("id"), id);
    EXPECT_EQ(r.Json().at("data").at("created_by_id"), c.as->id);
    // The tail of the queries below. Each prepends its own column, so one SELECT checks one field
    // and a failure names it.
    const std::string where = " FROM articles WHERE id = " + std::to_string(id);
    EXPECT_EQ(Value("SELECT status_id" + where), c.status) << c.name;
    EXPECT_EQ(Value("SELECT need_approval_from" + where), c.need_from) << c.name;
    EXPECT_EQ(Value("SELECT is_publish" + where), c.is_publish) << c.name;
    const std::string approval = " FROM article_approvals WHERE article_id = " + std::to_string(id);
    // This also checks that creation left a single approval row, since Value gives "(null)" for
    // two.
    EXPECT_EQ(Value("SELECT message" + approval), c.message) << c.name;
    EXPECT_EQ(Value("SELECT approval_at_level" + approval), c.at_level) << c.name;
    EXPECT_EQ(Value("SELECT count(*) FROM article_category_details WHERE article_id = " + std::to_string(id)), "2");
  }
  // Draft and publish both asked: published, not a draft.
  json::object both = Body("both");
  // Only the pair of flags is contradictory here; top_ is used because its level needs no
  // approval, so the publish flag is not held back for another reason.
  both["isDraft"] = true;
  both["isPublish"] = true;
  ASSERT_EQ(Create(both, *top_).status, 200);
  // The two booleans are joined as text: is_draft false and is_publish true give "falsetrue".
  EXPECT_EQ(Value("SELECT is_draft::text || is_publish::text FROM articles WHERE slug = 'both'"), "falsetrue");
}

TEST_F(ArticlesTest, ACreationThatFailsStoresNothing) {
  // The bodies are complete, so they pass field validation and fail later, with status 500. The
  // message is kept as a prefix because the time error goes on with details that are not pinned
  // here.
  const struct {
    const char* name;
    json::object body;
    Headers headers;
    std::string message;
  } cases[] = {
      {"a category part that is no number", Body("a", "1,x"), Bearer(*top_), "record not found"},
      {"a blank after the comma", Body("b", "1, 2"), Bearer(*top_), "record not found"},
      {"an unknown category", Body("c", "99"), Bearer(*top_), "record not found"},
      {"no caller",
       Body("d"),
       {},
       "Invalid token: the caller named by the Authorization header is unknown"},
      {"a forged token",
       Body("e"),
       {{"Authorization", "Bearer x.y.z"}},
       "Invalid token: the caller named by the Authorization header is unknown"},
      {"createdById without a caller",
       [] {
         // Naming a creator in the body does not stand in for a caller: without an Authorization
         // header the reply is the same as with no createdById.
         auto b = Body("f");
         b["createdById"] = 1;
         return b;
       }(),
       {},
       "Invalid token: the caller named by the Authorization header is unknown"},
      {"a bad createdAt",
       [] {
         // Month 13 has the right shape but is no date, so parsing has to check the values and not
         // just the pattern.
         auto b = Body("h");
         b["createdAt"] = "2024-13-01 00:00:00";
         return b;
       }(),
       Bearer(*top_), "Error parsing time:"},
  };
  // Posts directly instead of through Create, which would add a valid Authorization header to the
  // cases that need none or a forged one.
  for (const auto& c : cases) {
    auto r = app_->Post("/articles", c.body, c.headers);
    EXPECT_EQ(r.status, 500) << c.name << " " << r.body;
    EXPECT_TRUE(Message(r).starts_with(c.message)) << c.name << " " << r.body;
  }
  // Counted once after all the cases, so a row left behind by whichever case shows up here, in the
  // article table or in the two that hang off it.
  EXPECT_EQ(Value("SELECT count(*) FROM articles"), "0");
  EXPECT_EQ(Value("SELECT count(*) FROM article_approvals"), "0");
  EXPECT_EQ(Value("SELECT count(*) FROM article_category_details"), "0");
  // A body with just a title misses required fields and is refused by validation with 422, unlike
  // the 500 of the cases above.
  EXPECT_EQ(app_->Post("/articles", json::object{{"title", "x"}}, Bearer(*top_)).status, 422);
}

// categoryIds links each category once, in the order first listed, however often it is listed;
// more than 100 listed ids are refused with the field's message before anything is stored, on
// create and update alike.
TEST_F(ArticlesTest, CategoryIdsAreLinkedOnceAndBounded) {
  // Builds n ids joined by commas: copies("1", 3) is "1,1,1". It starts with one id, so n below 1
  // still gives one.
  auto copies = [](const std::string& id, int n) {
    std::string out = id;
    for (int i = 1; i < n; ++i) out += "," + id;
    return out;
  };
  // The bound counts the ids as listed, before duplicates are dropped. A hundred copies of 1 pass
  // and leave one link, while the same list with ",2" has 101 entries and is refused although it
  // names only two categories.
  const struct {
    const char* name;
    std::string categories;
    int status;
    const char* links;  // category ids of the article's links, by link id
  } cases[] = {
      {"one", "1", 200, "1"},
      {"two, in the order listed", "2,1", 200, "2,1"},
      {"duplicates", "2,1,2,2,1", 200, "2,1"},
      {"a hundred copies of one", copies("1", 100), 200, "1"},
      {"one past the bound", copies("1", 100) + ",2", 422, ""},
      {"100,000 copies of one", copies("2", 100000), 422, ""},
  };
  const std::string message = "CategoryIds must contain at maximum 100 items";
  int id = 0;
  for (const auto& c : cases) {
    const HttpReply r = Create(Body(c.name, c.categories), *top_);
    // The body is cut in the failure text, so that a long reply does not flood the log.
    ASSERT_EQ(r.status, c.status) << c.name << " " << r.body.substr(0, 200);
    // Refused cases skip the id counter, so after the loop id equals the number of stored
    // articles, which the count below compares with.
    if (c.status != 200) {
      EXPECT_EQ(r.Json().at("messages").at(0), (json::object{{"CategoryIds", message}})) << c.name;
      continue;
    }
    ++id;
    // Ordering by the link's own id shows the order in which links were inserted: "2,1,2,2,1" must
    // leave 2 before 1.
    EXPECT_EQ(
        Value("SELECT string_agg(category_id::text, ',' ORDER BY id) FROM article_category_details "
              "WHERE article_id = " +
              std::to_string(id)),
        c.links)
        << c.name;
  }
  EXPECT_EQ(Value("SELECT count(*) FROM articles"), std::to_string(id));
  // The reply carries the links as before.
  const json::value shown = app_->Get("/articles/2").Json().at("data");
  // Article 2 comes from the case "2,1", so Bikes (id 2) leads and Cars (id 1) follows.
  EXPECT_EQ(shown.at("categories").at(0).at("title"), "Bikes");
  EXPECT_EQ(shown.at("categories").at(1).at("title"), "Cars");
  EXPECT_EQ(shown.at("categories").as_array().size(), 2u);

  // 101 copies is the smallest list over the bound. Article 1 still has its case name "one" as
  // title afterwards, which shows that the refused update wrote none of its fields.
  const HttpReply update = app_->Put("/articles/1", Body("changed", copies("1", 101)));
  EXPECT_EQ(update.status, 422);
  EXPECT_EQ(update.Json().at("messages").at(0), (json::object{{"CategoryIds", message}}));
  EXPECT_EQ(Value("SELECT title FROM articles WHERE id = 1"), "one");
  EXPECT_EQ(app_->Put("/articles/1", Body("changed", "2,2")).status, 200);
}

// The articles get the ids 1 Alpha, 2 Beta and 3 Gamma. Alpha and Gamma are published at once by
// top_, while Beta waits for approval and so is the one unpublished row the isPublish filter can
// pick out.
TEST_F(ArticlesTest, ListFiltersRenderingAndOrder) {
  json::object a = Body("Alpha", "1");
  a["createdAt"] = "2024-05-17 08:30:00";
  a["isPublish"] = true;
  ASSERT_EQ(Create(a, *top_).status, 200);
  ASSERT_EQ(Create(Body("Beta", "1"), *region_).status, 200);  // waits
  json::object g = Body("Gamma", "2");
  g["isPublish"] = true;
  ASSERT_EQ(Create(g, *top_).status, 200);
  // A second link to Cars, as the links' own routes can make.
  support::Sql(*cfg_,
               "INSERT INTO article_category_details (article_id, category_id, is_active) VALUES "
               "(2, 1, true)");
  support::Sql(*cfg_, "INSERT INTO article_files (article_id, file_name, file_path, created_by_id, status_id, "
                      "is_active) VALUES (1, 'a_1.pdf', 'articles/upload/2024/5/a_1.pdf', 0, 0, true)");

  // No Authorization header is sent here: the list answers without a caller and includes the
  // article that still waits.
  auto all = app_->Get("/articles");
  ASSERT_EQ(all.status, 200) << all.body;
  const json::value body = all.Json();
  const json::array& rows = body.at("data").as_array();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows.at(0).at("title"), "Gamma");  // id descending by default
  const json::object& alpha = rows.at(2).as_object();
  // The keys are gathered into a vector because equality of Boost.JSON objects ignores their
  // order, while this check pins the order in which fields are rendered.
  std::vector<std::string> keys;
  for (const auto& kv : alpha) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "slug", "description", "htmlDescription", "categoryId",
                                            "categoryName", "typeId", "tags", "thumbnailUrl", "pageUrl",
                                            "createdById", "createdByName", "shareCount", "viewCount",
                                            "commentCount", "aiArticleId", "oldId", "statusId", "isBanner",
                                            "isPublish", "publishedAt", "isActive", "createdAt", "updatedAt",
                                            "files", "categories"}));
  EXPECT_EQ(alpha.at("createdByName"), "Writer 1");
  // The time was sent as "2024-05-17 08:30:00" without a zone; it is taken as UTC and rendered
  // with T and Z.
  EXPECT_EQ(alpha.at("createdAt"), "2024-05-17T08:30:00Z");
  EXPECT_EQ(alpha.at("files").at(0).at("fileName"), "a_1.pdf");
  EXPECT_EQ(alpha.at("categories").at(0).at("title"), "Cars");
  // An article without files has null here, not an empty array.
  EXPECT_TRUE(rows.at(0).at("files").is_null());

  // Duplicates are kept, so the result shows how many rows an article takes up in the list.
  auto titles = [](const HttpReply& r) {
    std::vector<std::string> out;
    // The parsed body needs a name: a loop straight over r.Json().at("data") would walk an array
    // whose owner, a temporary, is already destroyed.
    const json::value b = r.Json();
    for (const auto& row : b.at("data").as_array()) out.push_back(S(row.at("title")));
    return out;
  };
  // A category by slug or id joins the links: an article linked twice is listed twice, with
  // its own id.
  auto cars = app_->Get("/articles?category=cars&sort=asc");
  EXPECT_EQ(titles(cars), (std::vector<std::string>{"Alpha", "Beta", "Beta"}));
  EXPECT_EQ(cars.Json().at("data").at(1).at("id"), 2);
  EXPECT_EQ(titles(app_->Get("/articles?categoryId=2&sortBy=id")), (std::vector<std::string>{"Gamma"}));
  // The two category filters differ on a miss: an unknown slug is an error, an unknown id just
  // matches no article.
  EXPECT_EQ(Message(app_->Get("/articles?category=none")), "record not found");
  EXPECT_TRUE(titles(app_->Get("/articles?categoryId=99")).empty());
  // Unparsable filters are ignored; sort must be exactly "desc" to descend; hostile sortBy
  // falls back to id.
  EXPECT_EQ(titles(app_->Get("/articles?isPublish=yes&sort=DESC")),
            (std::vector<std::string>{"Alpha", "Beta", "Gamma"}));
  // "0" parses as false, whereas "yes" above does not parse and leaves the list unfiltered.
  EXPECT_EQ(titles(app_->Get("/articles?isPublish=0")), (std::vector<std::string>{"Beta"}));
  // The title filter matches part of the title and ignores case: "ALP" finds Alpha.
  EXPECT_EQ(titles(app_->Get("/articles?title=ALP")), (std::vector<std::string>{"Alpha"}));
  // Decoded, the key is "title;DROP TABLE articles". It names no sortable column, so the rows come
  // by id; the next requests would fail if the text had reached the database as SQL.
  EXPECT_EQ(titles(app_->Get("/articles?sortBy=title%3BDROP%20TABLE%20articles&sort=asc")),
            (std::vector<std::string>{"Alpha", "Beta", "Gamma"}));
  EXPECT_EQ(titles(app_->Get("/articles?categoryId=1&sortBy=created_at&sort=asc")),
            (std::vector<std::string>{"Alpha", "Beta", "Beta"}));

  // Deleting only clears isActive: the article leaves the list but can still be read by its id,
  // unlike id 77, which does not exist.
  ASSERT_EQ(app_->Delete("/articles/1").status, 200);
  EXPECT_EQ(titles(app_->Get("/articles")), (std::vector<std::string>{"Gamma", "Beta"}));
  EXPECT_EQ(app_->Get("/articles/1").Json().at("data").at("isActive"), false);
  EXPECT_EQ(Message(app_->Get("/articles/77")), "record not found");
}

// The search key q: web-search syntax against the title, tags, description and the text of the
// content, accents and case ignored; the best matches first unless sortBy is given; other filters
// and paging apply as to any list.
TEST_F(ArticlesTest, SearchMatchesRanksFiltersAndPages) {
  // Written straight to the database to control dates and flags, with ids 1 to 8 in the order
  // below. Article 1 has the latest date of the active ones, against its id, so newest first
  // cannot be mistaken for highest id first. Article 7 is unpublished but active, hence found
  // unless isPublish filters it; article 8 is inactive and must not show up in a result.
  support::Sql(*cfg_,
               "INSERT INTO articles (title, tags, description, html_description, type_id, is_publish, is_active, "
               "created_at) VALUES "
               "('Harga mobil listrik terbaru', 'ev,harga', 'Daftar harga lengkap', "
               "  '<p>Pilihan <b>kendaraan</b> ramah lingkungan</p>', 1, true, true, '2024-03-01'),"
               "('Mobil bensin irit', 'bensin', 'Konsumsi bahan bakar', '<p>Lebih&nbsp;murah dari <i>listrik</i>?</p>', "
               "  2, true, true, '2024-01-02'),"
               "('Voiture éléctrique', 'fr', 'Essai', '<p>Une voiture silencieuse</p>', 1, true, true, '2024-01-03'),"
               "('Servis berkala', 'servis', 'Perawatan rutin', "
               "  '<p>Merawat <a href=\"/baterai\">aki</a> mobil listrik</p>', 1, true, true, '2024-01-04'),"
               "('Listrik untuk rumah', 'listrik', 'Panel surya', '<p>Tanpa kendaraan</p>', 2, true, true, '2024-01-05'),"
               "('Prise', 'fr', 'Maison', '<p>Prise electrique</p>', 2, true, true, '2024-01-06'),"
               "('Motor listrik', 'motor', 'Belum terbit', '<p>x</p>', 1, false, true, '2024-01-07'),"
               "('Listrik dihapus', 'listrik', 'Dihapus', '<p>mobil listrik</p>', 1, true, false, '2024-01-08')");
  // The query needs encoding for its spaces, quotes and accents. The second argument is appended
  // as it is, so it has to be ready-made parameters starting with "&".
  auto search = [](const std::string& q, const std::string& more = "") {
    return app_->Get("/articles?q=" + boost::urls::encode(q, boost::urls::unreserved_chars) + more);
  };
  auto ids = [](const HttpReply& r) { return IdsOf(r.Json()); };
  // Sorting by id in the loop keeps ranking out of these cases. As an example, "listrik" occurs in
  // 1, 2, 4, 5 and 7; "listrik -mobil" drops 1, 2 and 4, which also contain "mobil", and leaves
  // {5, 7}.
  const struct {
    const char* q;
    Ids found;  // by id
  } cases[] = {
      {"mobil listrik", {1, 2, 4}},  // anywhere, in any field
      {"listrik mobil", {1, 2, 4}},
      {"\"mobil listrik\"", {1, 4}},  // next to each other
      {"\"terbaru ev\"", {}},       // a phrase stays inside one field (title, then tags)
      {"\"ev harga\"", {1}},
      {"listrik -mobil", {5, 7}},
      {"bensin or surya", {2, 5}},
      {"kendaraan", {1, 5}},           // the content's text, markup aside
      {"rutin", {4}},                  // description
      {"ev", {1}},                     // tags
      {"electrique", {3, 6}},          // accents ignored both ways
      {"ÉLÉCTRIQUE", {3, 6}},
      {"sepeda", {}},
      {"href", {}},                    // markup is not text
      {"nbsp", {}},
      {"?!…", {}},                     // no word at all: nothing, not an error
      {"-", {}},
      {"\"\"", {}},
  };
  for (const auto& c : cases) {
    const HttpReply r = search(c.q, "&sortBy=id&sort=asc");
    ASSERT_EQ(r.status, 200) << c.q << " " << r.body;
    EXPECT_EQ(ids(r), c.found) << c.q;
  }

  // A match in the title and the tags outweighs one in the title alone, which outweighs one in the
  // content; equals go newest first (1 was written after 7). sortBy replaces the rank.
  EXPECT_EQ(ids(search("listrik")), (Ids{5, 1, 7, 4, 2}));
  // By date the order is 2 (January 2), 4 (January 4), 5, 7 and last 1 (March 1), so rank plays no
  // part once sortBy is given.
  EXPECT_EQ(ids(search("listrik", "&sortBy=created_at&sort=asc")), (Ids{2, 4, 5, 7, 1}));
  // Other filters still apply; pages and their count are the search's.
  EXPECT_EQ(ids(search("listrik", "&typeId=1")), (Ids{1, 7, 4}));
  EXPECT_EQ(ids(search("listrik", "&isPublish=false")), (Ids{7}));
  // Five hits at two per page make pages of 2, 2 and 1, hence totalPage 3. Joined together they
  // must give the ranked order above, with no hit lost or repeated at a page border.
  Ids paged;
  for (int page = 1; page <= 3; ++page) {
    const HttpReply r = search("listrik", "&limit=2&page=" + std::to_string(page));
    const json::value body = r.Json();
    EXPECT_EQ(body.at("meta").at("count"), 5) << page;
    EXPECT_EQ(body.at("meta").at("totalPage"), 3) << page;
    for (int64_t id : ids(r)) paged.push_back(id);
  }
  EXPECT_EQ(paged, (Ids{5, 1, 7, 4, 2}));

  // At most 200 characters, counted as characters.
  std::string longest;
  // "é" takes two bytes in UTF-8, so this is 400 bytes in 200 characters. A limit counted in bytes
  // would refuse it; one more character makes 201 and is refused.
  for (int i = 0; i < 200; ++i) longest += "é";
  EXPECT_EQ(search(longest).status, 200);
  const HttpReply too_long = search(longest + "e");
  EXPECT_EQ(too_long.status, 422);
  EXPECT_EQ(Message(too_long), R"({"Q":"Q must be a maximum of 200 characters in length"})");

  // The document describes the key and its limit.
  const json::value doc = app_->Get("/swagger/doc.json").Json();
  // Points into doc, which therefore has to stay alive up to the last check. The loop tests for
  // "name" first because at() throws on a parameter entry without one.
  const json::value* q = nullptr;
  for (const json::value& p : doc.at("paths").at("/articles").at("get").at("parameters").as_array())
    if (p.as_object().contains("name") && p.at("name") == "q") q = &p;
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->at("maxLength"), 200);
  EXPECT_NE(S(q->at("description")).find("-word"), std::string::npos);
}

// A process keeps the ranked results of searches until the articles change. Whatever changes them,
// through this process, another one or the database directly, the next search answers as the
// articles stand; what visitors do (views, shares) keeps the results. A process that keeps
// nothing answers the same.
TEST_F(ArticlesTest, SearchResultsFollowEveryChangeWhereverItIsMade) {
  // With cache_ids at 0 the app works out each search anew. It serves as the yardstick for the two
  // that keep results.
  config::Config keeps_nothing = *cfg_;
  keeps_nothing.search.cache_ids = 0;
  // Two further app instances on the same database. other plays the second process: changes made
  // through it are unknown to app_ except by way of the database, and the reverse.
  const support::TestApp other(*cfg_, {}), plain(keeps_nothing, {});
  // The first ranking is 2, 1, 3: articles 2 and 1 match in the title, with 2 the newer, and 3
  // matches only in its content.
  support::Sql(*cfg_,
               "INSERT INTO articles (title, tags, description, html_description, type_id, is_publish, is_active, "
               "created_at) VALUES "
               "('Mobil listrik', 'ev', 'a', '<p>x</p>', 1, true, true, '2024-01-01'),"
               "('Listrik', 'rumah', 'b', '<p>x</p>', 1, true, true, '2024-01-02'),"
               "('Kabin', 'ev', 'c', '<p>mobil listrik</p>', 2, true, true, '2024-01-03')");
  support::Sql(*cfg_, "INSERT INTO article_category_details (article_id, category_id) VALUES (1, 1), (3, 2)");
  // The ids and count of one search of published articles on `app`.
  auto found = [](const support::TestApp& app, const std::string& query) {
    const HttpReply r = app.Get("/articles?isPublish=true&q=" + query);
    EXPECT_EQ(r.status, 200) << r.body;
    const json::value body = r.Json();
    // The meta object may come without a count, which is read as 0 for the searches that find
    // nothing.
    const json::value* count = body.at("meta").as_object().if_contains("count");
    return std::make_pair(IdsOf(body), count ? count->as_int64() : 0);
  };
  // The steps build on each other, so their order is fixed. For instance, retitling 2 removes it
  // and leaves {1, 3}; the edit then lifts 3 above 1. That edit sends categoryIds "1", yet the
  // category list expected stays {1}: the update leaves 3 linked to category 2 until a later step
  // changes the link in the database. kept defaults to false, so only the steps that must not
  // invalidate say true.
  const struct {
    const char* change;
    std::function<void()> make;
    Ids listrik;     // q=listrik, best first
    Ids category_1;  // q=listrik&categoryId=1
    bool kept = false;  // the kept results stay valid (the generation does not move)
  } steps[] = {
      {"none yet", [] {}, {2, 1, 3}, {1}, true},
      {"views and shares",
       [] {
         // The activity is recorded on article 3, one of the current results, so its counters
         // change while neither the ranking nor the generation may.
         for (int type : {2, 2, 3}) {
           const HttpReply r = app_->Post("/activity-logs", json::object{{"activityTypeId", type}, {"articleId", 3},
                                                                         {"url", "https://dealer.example/news/3"}});
           ASSERT_EQ(r.status, 200) << r.body;
         }
       },
       {2, 1, 3}, {1}, true},
      {"a title written alone in the database",
       [] { support::Sql(*cfg_, "UPDATE articles SET title = 'Rumah' WHERE id = 2"); }, {1, 3}, {1}},
      {"an article edited through the other process",
       [&] { ASSERT_EQ(other.Put("/articles/3", Body("Kabin listrik"), Bearer(*top_)).status, 200); },
       {3, 1}, {1}},  // now in its title and description
      {"an article unpublished",
       [] {
         // found asks for published articles only, so clearing isPublish takes article 1 out
         // although its title still matches. Article 3 is the only hit left, and it is not linked
         // to category 1 yet.
         json::object body = Body("Mobil listrik");
         body["isPublish"] = false;
         ASSERT_EQ(app_->Put("/articles/1", body, Bearer(*top_)).status, 200);
       },
       {3}, {}},
      {"a category link written in the database",
       [] { support::Sql(*cfg_, "UPDATE article_category_details SET category_id = 1 WHERE article_id = 3"); },
       {3}, {3}},
      {"an article added",
       [] {
         // Gets id 4. Like article 3 it has the word in title and description, so the two rank
         // equal and the newer one comes first.
         json::object body = Body("Baterai listrik", "1");
         body["isPublish"] = true;
         ASSERT_EQ(Create(body, *top_).status, 200);
       },
       {4, 3}, {4, 3}},  // as good a match, and newer
      {"an article deleted", [] { ASSERT_EQ(app_->Delete("/articles/4", Bearer(*top_)).status, 200); }, {3}, {3}},
      {"every article removed in the database",
       [] { support::Sql(*cfg_, "TRUNCATE articles RESTART IDENTITY CASCADE"); }, {}, {}},
  };
  // After each change all three apps are searched. Those searches also leave fresh results kept in
  // app_ and other, which the next step's change then has to make stale; without them a later step
  // would prove nothing about kept results.
  for (const auto& step : steps) {
    const std::string generation = Value("SELECT sum(value) FROM article_search_generation");
    step.make();
    // The comparison yields a bool that must equal kept, so both mistakes fail: a change that
    // leaves the generation alone, and a view or share that moves it.
    EXPECT_EQ(Value("SELECT sum(value) FROM article_search_generation") == generation, step.kept) << step.change;
    // The list type is spelled out because app_ is a plain pointer and the other two are pointers
    // to const, from which no common element type would be deduced.
    for (const support::TestApp* app : std::initializer_list<const support::TestApp*>{app_, &other, &plain}) {
      const auto [listrik, count] = found(*app, "listrik");
      EXPECT_EQ(listrik, step.listrik) << step.change;
      EXPECT_EQ(count, static_cast<int64_t>(step.listrik.size())) << step.change;
      // The category is part of the same search request, so results kept for "listrik" alone must
      // not answer it.
      EXPECT_EQ(found(*app, "listrik&categoryId=1").first, step.category_1) << step.change;
    }
  }
}

// Pages of a kept search are slices of its ranked list: the same rows and count as the search
// worked out anew, past the last page too.
TEST_F(ArticlesTest, PagesOfAKeptSearchAreItsSlices) {
  // Articles 3 and 6 have the word in the tags as well and rank first; the others match equally
  // and go by date. Ranked that way the order is 6, 3, 7, 5, 4, 2, 1, which differs from both id
  // orders.
  support::Sql(*cfg_,
               "INSERT INTO articles (title, tags, description, html_description, type_id, is_publish, is_active, "
               "created_at) SELECT 'Listrik ' || g, CASE WHEN g % 3 = 0 THEN 'listrik' ELSE 'x' END, 'd', '<p>x</p>', "
               "1, true, true, '2024-01-01'::timestamp + g * interval '1 day' FROM generate_series(1, 7) g");
  config::Config keeps_nothing = *cfg_;
  keeps_nothing.search.cache_ids = 0;
  const support::TestApp plain(keeps_nothing, {});
  // Seven hits at limit 3 put one on page 3 and none on page 4. For the odd values, a negative
  // page and a zero limit, the test does not fix an answer; it only demands the same one with and
  // without kept results.
  for (const char* paging : {"", "&limit=3&page=1", "&limit=3&page=3", "&limit=3&page=4", "&limit=100",
                             "&limit=2&page=-1", "&limit=0", "&sort=asc&limit=4&page=2"}) {
    const std::string path = std::string("/articles?q=listrik") + paging;
    // Asked twice so that the request that may work out the ranking and the one that finds it kept
    // are both compared with the app that keeps nothing.
    const HttpReply kept = app_->Get(path), again = app_->Get(path), anew = plain.Get(path);
    ASSERT_EQ(anew.status, 200) << paging << " " << anew.body;
    EXPECT_EQ(kept.Json(), anew.Json()) << paging;
    EXPECT_EQ(again.Json(), anew.Json()) << paging;
  }
}

// Past the first page a list reads its page's ids first, then their rows: every page is the slice
// of the whole list it names, row for row, in every order and with every filter; ties go by id
// in the direction asked, and an article linked twice to the category listed comes twice.
TEST_F(ArticlesTest, DeepPagesAreSlicesOfTheWholeList) {
  // Each sort column tells something apart. Titles by id are b, a, b, c, a, b, c and dates repeat
  // every three rows, so both have ties to settle; html_description runs from h7 down to h1, the
  // reverse of the ids. Articles 2, 4 and 6 are published.
  support::Sql(*cfg_,
               "INSERT INTO articles (title, slug, html_description, type_id, is_publish, "
               "is_active, created_at) "
               "SELECT (ARRAY['b', 'a', 'b', 'c', 'a', 'b', 'c'])[g], 's' || g, 'h' || (8 - g), 1, "
               "g % 2 = 0, true, "
               "'2024-01-01'::timestamp + (g % 3) * interval '1 day' FROM generate_series(1, 7) g");
  // All seven articles are linked to category 1, and 2 and 3 a second time, so the category list
  // has nine rows.
  support::Sql(*cfg_,
               "INSERT INTO article_category_details (article_id, category_id, is_active) "
               "SELECT g, 1, true FROM generate_series(1, 7) g UNION ALL SELECT g, 1, true FROM "
               "generate_series(2, 3) g");
  // "sortBy=nothing" names no column and falls back to the id, which must hold for the later pages
  // as well as the first.
  for (const char* order : {"sortBy=id&sort=asc", "sort=desc", "sortBy=title&sort=asc",
                            "sortBy=title&sort=desc", "sortBy=created_at&sort=desc",
                            "sortBy=html_description&sort=asc", "sortBy=nothing&sort=asc"}) {
    for (const char* filter : {"", "&categoryId=1", "&isPublish=true"}) {
      const std::string list = std::string("/articles?") + order + filter;
      const json::value whole = app_->Get(list + "&limit=100").Json();
      const json::array& rows = whole.at("data").as_array();
      json::array paged;
      // Four pages of three cover twelve rows, more than the longest list, the nine of the
      // category. Shorter lists also check that pages past the end add nothing.
      for (int page = 1; page <= 4; ++page) {
        const HttpReply r = app_->Get(list + "&limit=3&page=" + std::to_string(page));
        ASSERT_EQ(r.status, 200) << list << " " << r.body;
        const json::value body = r.Json();
        for (const json::value& row : body.at("data").as_array()) paged.push_back(row);
      }
      // Compares whole rows and not just ids, since a deep page fetches its rows in a second step
      // that could mix up their order or drop a repeated one.
      EXPECT_EQ(paged, rows) << list;
    }
  }
  // Title a belongs to 2 and 5, b to 1, 3 and 6, c to 4 and 7. Descending turns the ids within
  // each title round too.
  EXPECT_EQ(IdsOf(app_->Get("/articles?sortBy=title&sort=asc").Json()), (Ids{2, 5, 1, 3, 6, 4, 7}));
  EXPECT_EQ(IdsOf(app_->Get("/articles?sortBy=title&sort=desc").Json()),
            (Ids{7, 4, 6, 3, 1, 5, 2}));
  // With the double links the order is 2, 2, 5, 1, then 3, 3, 6, 4, then 7. Page 2 at four per
  // page is the middle group, with article 3 twice.
  EXPECT_EQ(IdsOf(app_->Get("/articles?sortBy=title&sort=asc&categoryId=1&limit=4&page=2").Json()),
            (Ids{3, 3, 6, 4}));
}

TEST_F(ArticlesTest, UpdatesBannerCountersAndSchedulingAreTargeted) {
  ASSERT_EQ(Create(Body("Alpha"), *top_).status, 200);
  const std::string updated_at = Value("SELECT updated_at FROM articles WHERE id = 1");
  // 50 views at once while an editor saves: every view counts and the edit stays.
  std::vector<std::thread> viewers;
  // Each thread calls the service directly with article 1 and activity type 2, a view, so that the
  // calls overlap closely. A count that was read, raised and written back would lose some of them.
  for (int i = 0; i < 50; ++i) {
    viewers.emplace_back([] {
      app_->App().Modules().Get<articles::ArticlesModule>().service.UpdateActivityCount(1, 2);
    });
  }
  json::object edit = Body("Alpha edited");
  edit["isPublish"] = false;
  auto put = app_->Put("/articles/1", edit);
  // Joined before the ASSERT: a failing ASSERT returns from the test, and destroying a thread that
  // was not joined ends the whole process.
  for (auto& t : viewers) t.join();
  ASSERT_EQ(put.status, 200) << put.body;
  // A sum below 50 would mean that a view or the edit wrote back an old count. The title and flag
  // below check the opposite loss, a view overwriting the edit.
  EXPECT_EQ(Value("SELECT view_count FROM articles WHERE id = 1"), "50");
  EXPECT_EQ(Value("SELECT title FROM articles WHERE id = 1"), "Alpha edited");
  EXPECT_EQ(Value("SELECT is_publish FROM articles WHERE id = 1"), "f");
  // Without isPublish the column keeps its value.
  ASSERT_EQ(app_->Put("/articles/1", Body("again")).status, 200);
  EXPECT_EQ(Value("SELECT is_publish FROM articles WHERE id = 1"), "f");

  // Read after the edits, so that just the banner change lies between this value and the later
  // comparison.
  const std::string before = Value("SELECT updated_at FROM articles WHERE id = 1");
  auto banner = app_->Put("/articles/banner/1?isBanner=true", json::object{});
  EXPECT_EQ(Message(banner), "Articles successfully banner updated");
  EXPECT_EQ(Value("SELECT is_banner FROM articles WHERE id = 1"), "t");
  EXPECT_EQ(Value("SELECT updated_at FROM articles WHERE id = 1"), before);  // kept as stored
  // A missing isBanner is parsed as an empty text and refused, not taken as false. In the next
  // case "1" is accepted as true, so the request gets as far as the lookup of article 9.
  EXPECT_EQ(Message(app_->Put("/articles/banner/1", json::object{})), "strconv.ParseBool: parsing \"\": invalid syntax");
  EXPECT_EQ(Message(app_->Put("/articles/banner/9?isBanner=1", json::object{})), "record not found");

  auto scheduled = app_->Post("/articles/publish-scheduling?id=1&date=", json::object{});
  EXPECT_EQ(Message(scheduled), "Publish Scheduling of Articles successfully saved");
  // An empty date is stored as an empty string, not as NULL, for which Value would give "(null)".
  EXPECT_EQ(Value("SELECT publish_schedule FROM articles WHERE id = 1"), "");
  EXPECT_EQ(Message(app_->Post("/articles/publish-scheduling?id=9&date=x", json::object{})), "record not found");
  (void)updated_at;
}

// The articles come from region_, whose creations wait for approval. They therefore start
// unpublished with status 1, and whatever the job publishes stands out.
TEST_F(ArticlesTest, TheScheduledJobPublishesWhatIsDue) {
  for (const char* title : {"past", "future", "garbage", "deleted"}) ASSERT_EQ(Create(Body(title), *region_).status, 200);
  support::Sql(*cfg_, "UPDATE articles SET publish_schedule = '2020-01-01 00:00:00' WHERE slug = 'past'");
  support::Sql(*cfg_, "UPDATE articles SET publish_schedule = '2999-01-01T00:00:00Z' WHERE slug = 'future'");
  support::Sql(*cfg_, "UPDATE articles SET publish_schedule = 'next tuesday' WHERE slug = 'garbage'");
  // This article is due, like "past", and differs in being inactive, so only that can hold it
  // back. Its schedule also carries a zone offset, a third form of date beside the two above.
  support::Sql(*cfg_, "UPDATE articles SET publish_schedule = '2020-01-01T00:00:00+07:00', is_active = false "
                      "WHERE slug = 'deleted'");
  // Runs the job's work directly, so the test does not depend on a timer.
  app_->App().Modules().Get<articles::ArticlesModule>().service.PublishDue();
  // "past" goes from status 1 to 2 along with the publish flag, although nobody approved it. A
  // schedule that cannot be parsed leaves its article alone and does not stop the others from
  // being handled.
  EXPECT_EQ(Value("SELECT string_agg(slug || ':' || is_publish::text || ':' || status_id, ',' ORDER BY id) "
                  "FROM articles"),
            "past:true:2,future:false:1,garbage:false:1,deleted:false:1");
  EXPECT_NE(Value("SELECT published_at FROM articles WHERE slug = 'past'"), "(null)");
}

TEST_F(ArticlesTest, ApprovalsMoveTheArticleUpTheLevels) {
  ASSERT_EQ(Create(Body("waiting"), *branch_).status, 200);  // waits for level 2
  // Decides on article 1, the only one until the end of the test. Status 2 approves and 3 rejects.
  auto decide = [](const Staff& as, int status) {
    return app_->Post("/article-approvals", json::object{{"articleId", 1}, {"statusId", status}, {"message", "ok"}},
                      Bearer(as));
  };
  // The article waited for level 2. With region's approval it now waits for that level's parent,
  // 1, and stays unpublished with status 1.
  auto by_region = decide(*region_, 2);
  ASSERT_EQ(by_region.status, 200) << by_region.body;
  EXPECT_EQ(by_region.Json().at("data").at("approval_at_level"), 2);
  EXPECT_EQ(Value("SELECT status_id || ':' || need_approval_from || ':' || is_publish FROM articles"), "1:1:false");
  ASSERT_EQ(decide(*top_, 2).status, 200);
  // has_approved_by lists the approving levels in the order they decided: 2 for region, then 1 for
  // the top. Level 1 has no parent left to ask, so the article is published and need_approval_from
  // goes back to NULL.
  EXPECT_EQ(Value("SELECT status_id || ':' || is_publish || ':' || has_approved_by FROM articles"), "2:true:2,1");
  EXPECT_EQ(Value("SELECT need_approval_from FROM articles"), "(null)");
  // A rejection clears the approvals and keeps the publish flag.
  ASSERT_EQ(decide(*top_, 3).status, 200);
  EXPECT_EQ(Value("SELECT status_id || ':' || is_publish FROM articles"), "3:true");
  EXPECT_EQ(Value("SELECT has_approved_by FROM articles"), "(null)");
  // Status 4 stores its row and changes nothing.
  ASSERT_EQ(decide(*top_, 4).status, 200);
  EXPECT_EQ(Value("SELECT status_id FROM articles"), "3");
  // One row from the creation and four from the decisions 2, 2, 3 and 4.
  EXPECT_EQ(Value("SELECT count(*) FROM article_approvals WHERE article_id = 1"), "5");
  // The decisions' list filters by the ids and the message's text (any case); an update writes
  // the article, the status and the message, nothing else.
  auto listed = app_->Get("/article-approvals?articleId=1&statusId=3&message=OK", Bearer(*top_));
  ASSERT_EQ(listed.status, 200) << listed.body;
  ASSERT_EQ(listed.Json().at("data").as_array().size(), 1u) << listed.body;
  // The row as listed, kept as a copy. After the update the two changed fields are set in it, and
  // the rest must match what the API then returns.
  json::object decision = listed.Json().at("data").at(0).as_object();
  const std::string path = "/article-approvals/" + json::serialize(decision.at("id"));
  ASSERT_EQ(app_->Put(path, json::object{{"id", decision.at("id")}, {"articleId", 1}, {"statusId", 4}, {"message", "changed"}},
                      Bearer(*top_))
                .status,
            200);
  decision["statusId"] = 4;
  decision["message"] = "changed";
  // Compared as text, so a change in the order of the fields would fail as well as a change in
  // another value.
  EXPECT_EQ(json::serialize(app_->Get(path, Bearer(*top_)).Json().at("data")), json::serialize(decision));
  // Nobody, or an unknown article: nothing stored.
  EXPECT_EQ(app_->Post("/article-approvals", json::object{{"articleId", 1}, {"statusId", 2}, {"message", "x"}}).status,
            500);
  auto missing =
      app_->Post("/article-approvals", json::object{{"articleId", 9}, {"statusId", 2}, {"message", "x"}}, Bearer(*top_));
  EXPECT_EQ(Message(missing), "record not found");
  // Counts the whole table and not one article's rows, so a row stored for the unknown article 9
  // would show too.
  EXPECT_EQ(Value("SELECT count(*) FROM article_approvals"), "5");
  // Parallel approvals each leave their level in the list.
  ASSERT_EQ(Create(Body("busy"), *branch_).status, 200);
  // Eight approvals of article 2 by the same level at the same time. The list keeps repeats, so
  // each request must add its own "2"; one that started from an old list would wipe out another's
  // entry and shorten it.
  std::vector<std::thread> approvers;
  for (int i = 0; i < 8; ++i)
    approvers.emplace_back([&] {
      app_->Post("/article-approvals", json::object{{"articleId", 2}, {"statusId", 2}, {"message", "m"}},
                 Bearer(*region_));
    });
  for (auto& t : approvers) t.join();
  EXPECT_EQ(Value("SELECT has_approved_by FROM articles WHERE id = 2"), "2,2,2,2,2,2,2,2");
}

TEST_F(ArticlesTest, Statistics) {
  ASSERT_EQ(Create(Body("mine"), *region_).status, 200);
  ASSERT_EQ(Create(Body("branch"), *branch_).status, 200);
  ASSERT_EQ(Create(Body("top"), *top_).status, 200);
  // Moves the branch's article out of this week and onto a leap day, and gives it the only
  // non-zero counters, so each statistic below shows whether it took that article in.
  support::Sql(*cfg_, "UPDATE articles SET view_count = 5, share_count = 2, created_at = '2024-02-29 10:00:00+00' "
                      "WHERE slug = 'branch'");
  auto summary = app_->Get("/articles/statistic/summary", Bearer(*region_));
  ASSERT_EQ(summary.status, 200) << summary.body;
  // Just the caller's own article is counted: the branch's, with its 5 views and 2 shares, is
  // absent although that level lies under region's.
  EXPECT_EQ(json::serialize(summary.Json().at("data")),
            R"({"totalToday":1,"totalThisWeek":1,"totalAll":1,"totalViews":0,"totalShares":0,"totalComments":0})");
  EXPECT_EQ(app_->Get("/articles/statistic/summary").status, 500);

  auto monthly = app_->Get("/articles/statistic/monthly?year=2024", Bearer(*top_));
  ASSERT_EQ(monthly.status, 200) << monthly.body;
  const json::value months = monthly.Json().at("data");
  EXPECT_EQ(months.as_array().size(), 12u);
  // Index 1 is February and index 28 its 29th day. The views and shares fall on the day the
  // article was created. The length of the array follows the calendar: 29 days in 2024, 28 in
  // 2023.
  EXPECT_EQ(months.at(1).at("view").as_array().size(), 29u);
  EXPECT_EQ(months.at(1).at("view").at(28), 5);
  EXPECT_EQ(months.at(1).at("share").at(28), 2);
  EXPECT_EQ(app_->Get("/articles/statistic/monthly?year=2023").Json().at("data").at(1).at("view").as_array().size(), 28u);
  // A year out of range is refused with its own message, and leaving the year out is an error too
  // instead of meaning the current one.
  EXPECT_EQ(Message(app_->Get("/articles/statistic/monthly?year=1899")), "invalid year");
  EXPECT_EQ(app_->Get("/articles/statistic/monthly").status, 500);

  // A level-2 caller: its own level and its children, names as stored.
  auto group = app_->Get("/articles/statistic/user-levels", Bearer(*region_));
  ASSERT_EQ(group.status, 200) << group.body;
  EXPECT_EQ(json::serialize(group.Json().at("data")),
            R"([{"userLevelId":2,"userLevelName":"Region","totalArticle":1},)"
            R"({"userLevelId":3,"userLevelName":"Branch","totalArticle":1}])");
  // The top level: counted per level-2 group, names upper-cased. A level-2 level without
  // "kestra" in its name counts under its parent, a level-3 one under its parent.
  auto top = app_->Get("/articles/statistic/user-levels", Bearer(*top_));
  // Head Office counts its own article and Region's, since Region's is passed up to the parent: 2.
  // The branch's article counts under its parent, Region: 1.
  EXPECT_EQ(json::serialize(top.Json().at("data")),
            R"([{"userLevelId":1,"userLevelName":"HEAD OFFICE","totalArticle":2},)"
            R"({"userLevelId":2,"userLevelName":"REGION","totalArticle":1}])");
  // With the word in its name Region becomes a group of its own. It keeps its own article and gets
  // the branch's, which makes 2, and Head Office is left with 1.
  support::Sql(*cfg_, "UPDATE user_levels SET name = 'Region KESTRA' WHERE id = 2");
  auto kestra = app_->Get("/articles/statistic/user-levels");
  // Put back at once because SetUp does not reset user_levels, and later tests share them.
  support::Sql(*cfg_, "UPDATE user_levels SET name = 'Region' WHERE id = 2");
  EXPECT_EQ(json::serialize(kestra.Json().at("data")),
            R"([{"userLevelId":2,"userLevelName":"REGION KESTRA","totalArticle":2},)"
            R"({"userLevelId":1,"userLevelName":"HEAD OFFICE","totalArticle":1}])");
}

// Plain functions, tested without the fixture, so neither a database nor an app is needed.
TEST(ArticleDates, WeekStartsOnMondayInUtcAndDateTimesParse) {
  using namespace std::chrono;
  // Builds a UTC time at a full hour; cases that need minutes add them to the result.
  const auto at = [](int y, unsigned m, unsigned d, int h) {
    return records::Timestamp(sys_days(year{y} / month{m} / day{d}) + hours(h));
  };
  // Sunday is the last day of its week: June 9 at 23:00 goes back six days to June 3. Monday at
  // midnight is already the start of its own week and stays as it is.
  EXPECT_EQ(articles::WeekStart(at(2024, 6, 9, 23)), at(2024, 6, 3, 0));   // Sunday
  EXPECT_EQ(articles::WeekStart(at(2024, 6, 10, 0)), at(2024, 6, 10, 0));  // Monday
  EXPECT_EQ(articles::WeekStart(at(2024, 6, 12, 13)), at(2024, 6, 10, 0));
  EXPECT_EQ(articles::ParseDateTime("2024-02-29 08:30:00"), at(2024, 2, 29, 8) + minutes(30));
  // The refused texts are February 29 in a year without one, a T in place of the space, an hour
  // with one digit, an empty text and hour 24. They give an empty result and no exception.
  for (const char* bad : {"2023-02-29 08:30:00", "2024-05-17T08:30:00", "2024-05-17 8:30:00", "", "2024-05-17 24:00:00"})
    EXPECT_FALSE(articles::ParseDateTime(bad).has_value()) << bad;
}

}  // namespace
