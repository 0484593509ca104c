// Migration and seeding against a real PostgreSQL.
#include <gtest/gtest.h>

#include <libpq-fe.h>

#include "app/database/database.h"
#include "support/test_app.h"

namespace {

// Every column, index and constraint of the schema, as text.
std::string SchemaSnapshot(db::Database& db) {
  std::string out;
  // Each query returns a single text column, sorted, so two snapshots of an unchanged schema
  // compare equal as strings. The COALESCE is needed because joining text with NULL gives NULL,
  // which would lose the line of any column that has no default. Constraints appear by name only,
  // so a changed definition under the same name would not show here.
  for (const char* sql : {
           "SELECT table_name || '.' || column_name || ':' || udt_name || ':' || is_nullable || ':' || "
           "COALESCE(column_default, '') FROM information_schema.columns WHERE table_schema = 'public' ORDER BY 1",
           "SELECT indexname || ':' || indexdef FROM pg_indexes WHERE schemaname = 'public' ORDER BY 1",
           "SELECT conname FROM pg_constraint c JOIN pg_namespace n ON n.oid = c.connamespace "
           "WHERE n.nspname = 'public' ORDER BY 1"}) {
    const db::Result r = db.ExecOnce(sql);
    for (int i = 0; i < r.Rows(); ++i) out += std::string(r.Get(i, 0)) + "\n";
  }
  return out;
}

// Gives each test an emptied database and a connected pool, but no tables: a test calls
// MigrateModels itself, after any older schema it wants to start from.
class MigrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_ = support::TestConfig();
    logging::SetMinimumLevel(logging::Level::kInfo);  // the records these tests read
    // The reset comes before the pool is opened, so the pool's connections only ever see the
    // emptied database.
    support::ResetDatabase(cfg_);
    db_ = std::make_unique<db::Database>(cfg_, logging::Default(), 2);
    db_->Connect();
  }
  // Some cases leave a schema no migration can mend: the next suite starts from an empty one.
  void TearDown() override {
    // The pool is closed before the reset, so none of its connections is still open while the
    // schema is cleared.
    db_->Shutdown();
    support::ResetDatabase(cfg_);
  }
  config::Config cfg_;
  std::unique_ptr<db::Database> db_;
};

TEST_F(MigrationTest, FromEmptyThenASecondRunChangesNothing) {
  // The capture has to exist before the migration runs, or the record checked below would be
  // missed.
  support::LogCapture logs;
  ASSERT_TRUE(app::MigrateModels(*db_));
  EXPECT_TRUE(logs.Contains("Migrate the database entity succesfully!"));
  const std::string first = SchemaSnapshot(*db_);
  for (const char* table : {"provinces", "cities", "districts", "feedbacks", "custom_static_pages",
                            "master_approval_statuses", "activity_log_types"}) {
    // Snapshot lines read table.column:type:nullable:default, so this looks for a non-null int4
    // id, as in "cities.id:int4:NO".
    EXPECT_NE(first.find(std::string(table) + ".id:int4:NO"), std::string::npos) << table;
  }
  EXPECT_NE(first.find("feedbacks.created_at:timestamptz:YES:now()"), std::string::npos);
  // The colon after "timestamp" matters: it keeps a timestamptz column from matching, so the two
  // time columns are held to different types.
  EXPECT_NE(first.find("feedbacks.approved_at:timestamp:YES"), std::string::npos);
  ASSERT_TRUE(app::MigrateModels(*db_));
  EXPECT_EQ(SchemaSnapshot(*db_), first);
}

TEST_F(MigrationTest, AddsMissingColumnsAndFixesTypesWithoutDroppingData) {
  // This older table differs in three ways: timezone is missing, prov_name is text instead of
  // varchar, and extra is a column the migration does not ask for.
  support::Sql(cfg_, "CREATE TABLE provinces (id serial PRIMARY KEY, prov_name text, extra int4)");
  support::Sql(cfg_, "INSERT INTO provinces (prov_name, extra) VALUES ('Jawa Barat', 9)");
  ASSERT_TRUE(app::MigrateModels(*db_));
  const std::string schema = SchemaSnapshot(*db_);
  EXPECT_NE(schema.find("provinces.timezone:varchar"), std::string::npos);
  EXPECT_NE(schema.find("provinces.prov_name:varchar"), std::string::npos);
  EXPECT_NE(schema.find("provinces.extra:int4"), std::string::npos);  // nothing dropped
  const db::Result r = db_->ExecOnce("SELECT prov_name FROM provinces");
  EXPECT_STREQ(r.Get(0, 0), "Jawa Barat");
}

TEST_F(MigrationTest, FailureIsLoggedAndStopsAtTheFailingTable) {
  // The text in status cannot be converted to a number, so changing the column's type fails on
  // this row. The failure must come back as false and a log record, not as an exception.
  support::Sql(cfg_, "CREATE TABLE provinces (id serial PRIMARY KEY, status text)");
  support::Sql(cfg_, "INSERT INTO provinces (status) VALUES ('not a number')");
  support::LogCapture logs;
  EXPECT_FALSE(app::MigrateModels(*db_));
  EXPECT_TRUE(logs.Contains("An unknown error occurred when to migrate the database!"));
}

TEST_F(MigrationTest, SeedsEmptyTablesAndSkipsTablesWithRows) {
  ASSERT_TRUE(app::MigrateModels(*db_));
  // One unrelated row is enough to make this table count as seeded, while master_approval_statuses
  // stays empty and gets its rows.
  support::Sql(cfg_, "INSERT INTO activity_log_types (id, name, is_active) VALUES (99, 'Unrelated', false)");
  app::MasterApprovalStatusesSeeder statuses;
  app::ActivityLogsSeeder activity;
  support::LogCapture logs;
  app::SeedModels(*db_, {&statuses, &activity});
  const db::Result r = db_->ExecOnce("SELECT id, name, is_active FROM master_approval_statuses ORDER BY id");
  ASSERT_EQ(r.Rows(), 3);
  EXPECT_STREQ(r.Get(0, 1), "Accepted");
  EXPECT_STREQ(r.Get(1, 1), "Need Update");
  EXPECT_STREQ(r.Get(2, 0), "3");
  EXPECT_STREQ(r.Get(2, 1), "Rejected");
  // Still only the row with id 99: the seeder added nothing beside it.
  EXPECT_EQ(db_->ExecOnce("SELECT count(*) FROM activity_log_types").Get(0, 0), std::string("1"));
  EXPECT_TRUE(logs.Contains("Seeded the database successfully!"));
  EXPECT_TRUE(logs.Contains("Database is already seeded!"));
  EXPECT_TRUE(logs.Contains("Seeded the database succesfully!"));
  // An insert without an id after seeding takes the next free one.
  EXPECT_STREQ(db_->ExecOnce("INSERT INTO master_approval_statuses (name) VALUES ('x') RETURNING id").Get(0, 0), "4");
}

// A database from before the rollups and the search (tables and rows, no triggers, no search
// column; one rollup table left in an earlier shape, with a stale row): migration adds the
// indexes, builds the rollups anew and the search vectors from the rows already there, and a
// second run changes nothing.
// The search column carries its expression: one made with another expression, or before the column
// carried it, is made anew from the rows; a second run keeps it.
TEST_F(MigrationTest, RemakesTheSearchColumnOnlyWhenItsExpressionChanged) {
  ASSERT_TRUE(app::MigrateModels(*db_));
  support::Sql(cfg_, "INSERT INTO articles (title, html_description, created_by_id, is_active) VALUES "
                     "('Servis', '<p>Ganti oli</p>', 1, true)");
  // Copies the single value out before the result is destroyed. No row, several rows and NULL all
  // become "(none)", which matches none of the expected values.
  auto value = [&](const char* sql) {
    const db::Result r = db_->ExecOnce(sql);
    return r.Rows() == 1 && r.Get(0, 0) ? std::string(r.Get(0, 0)) : std::string("(none)");
  };
  // The word "oli" stands only in html_description, never in the title, so the count is 1 only
  // when the search column covers the content as well.
  const char* finds_content =
      "SELECT count(*) FROM articles WHERE search_vector @@ websearch_to_tsquery('simple', 'oli')";
  // PostgreSQL gives a table a new relfilenode when it rewrites it, and adding a stored generated
  // column does that. An unchanged number therefore shows that the column was not made again.
  const char* storage = "SELECT relfilenode FROM pg_class WHERE relname = 'articles'";
  // The first value is an SQL literal, hence the doubled quotes, recording a title-only
  // expression. The second, NULL, removes the comment, as on a column that never carried its
  // expression.
  for (const char* comment : {"'to_tsvector(''simple'', coalesce(title, ''''))'", "NULL"}) {
    // Dropping the column also drops the index built on it, so the migration has to restore
    // idx_articles_search too.
    support::Sql(cfg_, std::string("ALTER TABLE articles DROP COLUMN search_vector; ALTER TABLE articles ADD COLUMN "
                                   "search_vector tsvector GENERATED ALWAYS AS (to_tsvector('simple', "
                                   "coalesce(title, ''))) STORED; COMMENT ON COLUMN articles.search_vector IS ") +
                           comment);
    // Confirms that the title-only column is really in place; otherwise the check after the
    // migration would prove nothing.
    ASSERT_EQ(value(finds_content), "0") << comment;
    ASSERT_TRUE(app::MigrateModels(*db_));
    EXPECT_EQ(value(finds_content), "1") << comment;
    EXPECT_EQ(value("SELECT count(*) FROM pg_indexes WHERE indexname = 'idx_articles_search'"), "1") << comment;
  }
  const std::string made = value(storage);
  ASSERT_TRUE(app::MigrateModels(*db_));
  EXPECT_EQ(value(storage), made);
}

TEST_F(MigrationTest, BuildsIndexesAndRollupsFromExistingRowsOnce) {
  ASSERT_TRUE(app::MigrateModels(*db_));
  // The triggers go first, so the inserts at the end are not counted as they happen and do not
  // touch the dropped rollup tables. Whatever the rollups hold later was built from the rows by
  // the migration.
  support::Sql(cfg_,
               "DROP TRIGGER articles_rollup ON articles; DROP TRIGGER activity_logs_rollup ON activity_logs;"
               "DROP TABLE article_day_totals, article_author_day_totals, article_author_totals, "
               "activity_log_visitors, activity_log_totals;"
               "CREATE TABLE article_day_totals (day date PRIMARY KEY, articles int8 NOT NULL, views int8 NOT NULL, "
               "comments int8 NOT NULL, shares int8 NOT NULL);"
               "INSERT INTO article_day_totals VALUES ('2024-02-29', 40, 40, 40, 40);"
               "DROP INDEX idx_articles_active_id, idx_article_files_article_id;"
               "ALTER TABLE articles DROP COLUMN search_vector; DROP FUNCTION immutable_unaccent(text);"
               "INSERT INTO articles (title, created_by_id, is_active, view_count, share_count, created_at) VALUES "
               "('a', 1, true, 3, 1, '2024-02-29 23:30:00+00'), ('b', 1, false, 5, NULL, '2024-02-29 01:00:00+00'),"
               "('c', 2, true, NULL, 2, '2023-05-01 00:00:00+00'), ('d', NULL, true, 7, 0, '2024-02-28 00:00:00+00');"
               "INSERT INTO activity_logs (activity_type_id, url, visitor_ip) VALUES (2, '/', '10.0.0.1'), "
               "(2, '/', '10.0.0.1'), (1, '/', '10.0.0.2'), (2, '/', NULL), (3, '/', '')");
  support::LogCapture logs;
  ASSERT_TRUE(app::MigrateModels(*db_));
  EXPECT_TRUE(logs.Contains("Migrate the database entity succesfully!"));
  // Flattens a result into one string: cells are joined by "|", each row ends with ";", NULL reads
  // "null", and no rows give an empty string.
  auto rows = [&](const char* sql) {
    std::string out;
    const db::Result r = db_->ExecOnce(sql);
    for (int i = 0; i < r.Rows(); ++i) {
      for (int c = 0; c < r.Columns(); ++c) out += std::string(c ? "|" : "") + (r.Get(i, c) ? r.Get(i, c) : "null");
      out += ";";
    }
    return out;
  };
  // Five log rows; three of them have type 2 and count as views. The visitors are the two
  // addresses plus one more for the NULL and the empty address together, so three and not four.
  EXPECT_EQ(rows("SELECT sum(logs), sum(visitors), sum(views) FROM activity_log_totals"), "5|3|3;");
  // On 2024-02-29, a and b give 2 articles, 3 + 5 = 8 views and 1 + NULL = 1 share, so inactive
  // articles count and NULL adds zero. The article from 23:30 stays on its UTC day, d counts
  // without an author, and the stale row of 40s is gone.
  EXPECT_EQ(rows("SELECT day, articles, views, comments, shares FROM article_day_totals ORDER BY day"),
            "2023-05-01|1|0|0|2;2024-02-28|1|7|0|0;2024-02-29|2|8|0|1;");
  // The author rollups are narrower: b is left out as inactive and d for having no author. Author
  // 1 keeps only the 3 views of a.
  EXPECT_EQ(rows("SELECT created_by_id, day, articles, views FROM article_author_day_totals ORDER BY 1, 2"),
            "1|2024-02-29|1|3;2|2023-05-01|1|0;");
  EXPECT_EQ(rows("SELECT created_by_id, articles FROM article_author_totals ORDER BY 1"), "1|1;2|1;");
  EXPECT_NE(rows("SELECT indexname FROM pg_indexes WHERE indexname = 'idx_articles_active_id'"), "");
  EXPECT_NE(rows("SELECT indexname FROM pg_indexes WHERE indexname = 'idx_article_files_article_id'"), "");
  // The 'simple' configuration has no stop words, so the single letter a remains searchable.
  EXPECT_EQ(rows("SELECT string_agg(title, ',' ORDER BY title) FROM articles "
                 "WHERE search_vector @@ websearch_to_tsquery('simple', 'a or c')"),
            "a,c;");
  EXPECT_NE(rows("SELECT indexname FROM pg_indexes WHERE indexname = 'idx_articles_search'"), "");

  // Covers what the schema snapshot leaves out: triggers, functions and rollup rows. The xmin of a
  // pg_proc row changes whenever the function is replaced, even by an identical body, so a
  // needless CREATE OR REPLACE would show.
  const char* state =
      "SELECT string_agg(x, E'\\n' ORDER BY x) FROM ("
      " SELECT tgname || ':' || pg_get_triggerdef(oid) AS x FROM pg_trigger WHERE NOT tgisinternal"
      " UNION ALL SELECT proname || ':' || md5(prosrc) || ':' || xmin::text FROM pg_proc"
      "   WHERE pronamespace = 'public'::regnamespace AND prolang = (SELECT oid FROM pg_language WHERE lanname = 'plpgsql')"
      " UNION ALL SELECT 'day:' || day || ':' || articles || ':' || views FROM article_day_totals"
      " UNION ALL SELECT 'ip:' || encode(ip_digest, 'hex') || ':' || logs FROM activity_log_visitors) s";
  const std::string before = SchemaSnapshot(*db_) + rows(state);
  ASSERT_TRUE(app::MigrateModels(*db_));
  EXPECT_EQ(SchemaSnapshot(*db_) + rows(state), before);
}

TEST(DatabaseLifecycle, UnreachableDatabaseIsLoggedAndPingStillAnswers) {
  auto cfg = support::TestConfig();
  // Nothing is expected to listen on port 1, and the timeout bounds the wait to about two seconds
  // should the attempt hang.
  cfg.db_postgres.dsn = "host=127.0.0.1 port=1 user=nobody dbname=none connect_timeout=2";
  cfg.logger.level = 0;
  support::LogCapture logs;
  // Building the app must survive the failed connection; routes that need the database then answer
  // 500, while /ping does not depend on it.
  support::TestApp app(cfg, {});
  EXPECT_TRUE(logs.Contains("An unknown error occurred when to connect the database!"));
  EXPECT_EQ(app.Get("/ping").status, 200);
  auto list = app.Get("/provinces");
  EXPECT_EQ(list.status, 500);
}

// Statements sent together come back in order; a failure among them is the one reported, and the
// connection (the only one in the pool) serves the next statement.
TEST(DatabasePipeline, AnswersInOrderAndAFailureLeavesTheConnectionUsable) {
  auto cfg = support::TestConfig();
  db::Database db(cfg, logging::Default(), 1);
  db.Connect();
  // The backend process id identifies the server side of a connection, so the same id later means
  // that the connection was kept and not replaced.
  const std::string backend = db.Exec("SELECT pg_backend_pid()").Get(0, 0);
  const std::vector<db::Result> results = db.ExecAll(
      {{"SELECT $1::int + 1", db::MakeParams(1)}, {"SELECT generate_series(1, $1::int)", db::MakeParams(3)}});
  ASSERT_EQ(results.size(), 2u);
  EXPECT_STREQ(results[0].Get(0, 0), "2");
  EXPECT_EQ(results[1].Rows(), 3);

  // The cases vary where the failure falls and when: while running (22012, division by zero) or
  // already at preparation (42703, undefined column).
  const struct {
    const char* what;
    std::vector<db::Statement> statements;
    const char* sqlstate;
  } failures[] = {
      {"the first fails as it runs", {{"SELECT 1 / $1::int", db::MakeParams(0)}, {"SELECT 1", {}}}, "22012"},
      {"the last fails as it runs", {{"SELECT 1", {}}, {"SELECT 1 / $1::int", db::MakeParams(0)}}, "22012"},
      {"the last cannot be prepared", {{"SELECT 1", {}}, {"SELECT no_such_column", {}}}, "42703"},
  };
  for (const auto& f : failures) {
    try {
      db.ExecAll(f.statements);
      // Reached only when ExecAll returns without throwing, which would otherwise pass unnoticed.
      ADD_FAILURE() << f.what << ": no error";
    } catch (const db::DbError& e) {
      EXPECT_EQ(e.sqlstate(), f.sqlstate) << f.what << ": " << e.what();
    }
    // With one connection in the pool, this also shows that it was handed back and left no unread
    // results or aborted state behind.
    EXPECT_EQ(db.Exec("SELECT pg_backend_pid()").Get(0, 0), backend) << f.what << ": the connection was given up";
  }

  // Inside a transaction the statements run on its connection and are part of it.
  db.Transaction([](db::Executor& ex) {
    // txid_current gives the same number throughout one transaction, so equal values show that
    // both statements ran in the same one.
    const std::vector<db::Result> inside = ex.ExecAll({{"SELECT txid_current()", {}}, {"SELECT txid_current()", {}}});
    EXPECT_STREQ(inside[0].Get(0, 0), inside[1].Get(0, 0));
  });
  EXPECT_EQ(db.Exec("SELECT pg_backend_pid()").Get(0, 0), backend);
}

TEST(DatabaseLifecycle, ConnectionStringSettingsLibpqDoesNotKnowBecomeOptions) {
  // host and user are libpq keywords and are only quoted. TimeZone is a server setting that libpq
  // would reject as a keyword, so it travels as a -c switch inside options.
  EXPECT_EQ(db::ToConnInfo("host=h user=u TimeZone=Asia/Jakarta"),
            "host='h' user='u' options='-c TimeZone=Asia/Jakarta'");
  // A connection string in URI form passes through unchanged.
  EXPECT_EQ(db::ToConnInfo("postgres://u@h/db"), "postgres://u@h/db");
}

}  // namespace
