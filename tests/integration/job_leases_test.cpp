// Scheduled jobs with several processes on one database: each run takes the job's lease first,
// so a job runs once per period whatever the number of schedulers. Two schedulers with leases of
// different holders stand for two processes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "app/job_leases.h"
#include "app/scheduler.h"
#include "modules/articles/articles.h"
#include "support/test_app.h"

namespace {

using namespace std::chrono_literals;

class JobLeasesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cfg_ = new config::Config(support::TestConfig());
    cfg_->scheduler.publish_due = true;
    support::ResetDatabase(*cfg_);
    app_ = new support::TestApp(*cfg_);
  }
  static void TearDownTestSuite() {
    delete app_;
    delete cfg_;
  }
  void SetUp() override {
    logging::SetMinimumLevel(logging::Level::kDebug);  // the skipped runs are logged at debug
    support::Sql(*cfg_, "TRUNCATE job_leases, articles RESTART IDENTITY CASCADE");
  }

  static db::Database& Db() { return app_->App().Database(); }
  static std::string Value(const std::string& sql) {
    const db::Result r = Db().ExecOnce(sql);
    return r.Rows() == 1 && r.Get(0, 0) ? r.Get(0, 0) : "(null)";
  }
  // Waits at most 20 s for `done`.
  template <class F>
  static bool Eventually(F done) {
    for (int i = 0; i < 200 && !done(); ++i) std::this_thread::sleep_for(100ms);
    return done();
  }

  static config::Config* cfg_;
  static support::TestApp* app_;
};
config::Config* JobLeasesTest::cfg_ = nullptr;
support::TestApp* JobLeasesTest::app_ = nullptr;

TEST_F(JobLeasesTest, OneHolderAtATimeUntilItsLeaseEnds) {
  app::DatabaseLeases first(Db(), "host-a:101"), second(Db(), "host-b:202");
  EXPECT_TRUE(first.Take("report", 1h));
  EXPECT_FALSE(second.Take("report", 1h));
  EXPECT_FALSE(first.Take("report", 1h)) << "a held lease is not taken again, even by its holder";
  EXPECT_TRUE(second.Take("cleanup", 1h)) << "each job has its own lease";
  EXPECT_EQ(Value("SELECT holder || ' ' || (held_until - now() BETWEEN interval '59 minutes' AND interval '61 minutes') "
                  "FROM job_leases WHERE name = 'report'"),
            "host-a:101 true");

  // The holder died: its lease ends, and the next process to tick takes it over.
  support::Sql(*cfg_, "UPDATE job_leases SET held_until = now() - interval '1 second' WHERE name = 'report'");
  EXPECT_TRUE(second.Take("report", 1h));
  EXPECT_FALSE(first.Take("report", 1h));
  EXPECT_EQ(Value("SELECT holder FROM job_leases WHERE name = 'report'"), "host-b:202");

  EXPECT_EQ(app::Scheduler::LeaseTerm(60s), 54s);
  EXPECT_TRUE(app::DatabaseLeases::ThisProcess().ends_with(":" + std::to_string(getpid())));
}

TEST_F(JobLeasesTest, TwoProcessesRunAJobOncePerPeriod) {
  support::LogCapture logs;
  app::DatabaseLeases first_leases(Db(), "host-a:101"), second_leases(Db(), "host-b:202");
  app::Scheduler first(first_leases), second(second_leases);
  std::atomic<int> runs{0};
  // Ticks at 0, 3 and 6 seconds in each process: three runs in all by 7.5 s, not six (two when
  // a busy machine delayed a lease so that the next tick came before its end).
  for (app::Scheduler* s : {&first, &second})
    s->Add(resource::Job{.name = "count", .every = 3s, .run = [&] { ++runs; }, .first = 0s});
  first.Start();
  second.Start();
  std::this_thread::sleep_for(7500ms);
  first.Stop();
  second.Stop();
  EXPECT_GE(runs.load(), 2) << "the lease passes on from one period to the next";
  EXPECT_LE(runs.load(), 3) << "no period runs the job twice";
  EXPECT_TRUE(logs.Contains("a scheduled job is run by another process this time"));
}

TEST_F(JobLeasesTest, WithoutTheDatabaseAJobIsSkippedNeverRunUnleased) {
  config::Config down = *cfg_;
  down.db_postgres.dsn = "host=127.0.0.1 port=1 user=dealer password=dealer dbname=dealer connect_timeout=2";
  db::Database unreachable(down, logging::Default(), 1);
  app::DatabaseLeases leases(unreachable, "host-a:101");
  support::LogCapture logs;
  std::atomic<int> runs{0};
  {
    app::Scheduler scheduler(leases);
    scheduler.Add(resource::Job{.name = "count", .every = 0s, .run = [&] { ++runs; }, .first = 0s});
    scheduler.Start();
    EXPECT_TRUE(Eventually([&] {
      return logs.Contains("the lease of a scheduled job could not be taken; this run is skipped");
    }));
  }
  EXPECT_EQ(runs.load(), 0);
}

TEST_F(JobLeasesTest, TwoProcessesPublishADueArticleOnce) {
  // Counts the statements that publish an article.
  support::Sql(*cfg_,
               "CREATE TABLE IF NOT EXISTS published_rows (article_id int4);"
               "CREATE OR REPLACE FUNCTION note_published() RETURNS trigger LANGUAGE plpgsql AS "
               "$$ BEGIN INSERT INTO published_rows VALUES (NEW.id); RETURN NEW; END $$;"
               "DROP TRIGGER IF EXISTS note_published ON articles;"
               "CREATE TRIGGER note_published AFTER UPDATE OF is_publish ON articles FOR EACH ROW "
               "EXECUTE FUNCTION note_published();"
               "TRUNCATE published_rows");
  support::Sql(*cfg_,
               "INSERT INTO articles (title, slug, status_id, is_active, is_publish, publish_schedule) VALUES "
               "('Due', 'due', 1, true, false, '2020-01-01 00:00:00')");

  std::vector<resource::Job> jobs = app_->App().Modules().Get<articles::ArticlesModule>().Jobs();
  ASSERT_EQ(jobs.size(), 1u);
  std::atomic<int> runs{0};
  resource::Job job = jobs.front();
  job.first = 0s;  // both processes tick at once, not a minute from now
  job.run = [&runs, publish = job.run] {
    ++runs;
    publish();
  };
  support::LogCapture logs;
  app::DatabaseLeases first_leases(Db(), "host-a:101"), second_leases(Db(), "host-b:202");
  app::Scheduler first(first_leases), second(second_leases);
  first.Add(job);
  second.Add(job);
  first.Start();
  second.Start();
  // Both have ticked once the article is published and the other process has skipped its run.
  EXPECT_TRUE(Eventually([&] {
    return logs.Contains("scheduled article published") &&
           logs.Contains("a scheduled job is run by another process this time");
  }));
  first.Stop();
  second.Stop();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(Value("SELECT count(*) FROM published_rows"), "1");
  EXPECT_EQ(Value("SELECT is_publish::text || ' ' || status_id FROM articles WHERE slug = 'due'"), "true 2");
  EXPECT_EQ(Value("SELECT name FROM job_leases"), "publish due articles");
}

}  // namespace
