// The log writer: records logged from many threads at once reach the stream whole, each
// thread's in the order it logged them, and Flush waits until they are all out.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/log/logger.h"

namespace {

// Standard error pointed at a file for the life of the object.
class StderrToFile {
 public:
  StderrToFile() : path_("/tmp/logger_test." + std::to_string(getpid())) {
    fflush(stderr);
    saved_ = dup(fileno(stderr));
    if (!freopen(path_.c_str(), "w", stderr)) throw std::runtime_error("cannot open " + path_);
  }
  ~StderrToFile() {
    fflush(stderr);
    dup2(saved_, fileno(stderr));
    close(saved_);
    std::remove(path_.c_str());
  }
  std::string Text() const {
    std::ifstream in(path_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  std::string path_;
  int saved_;
};

TEST(Logger, LinesFromManyThreadsArriveWholeAndInOrderOnceFlushed) {
  logging::SetMinimumLevel(logging::Level::kDebug);
  StderrToFile captured;
  constexpr int kThreads = 8, kLines = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i)
        logging::Default().Info().Int("thread", t).Int("line", i).Str("pad", std::string(100, 'x')).Msg("m");
    });
  }
  for (auto& thread : threads) thread.join();
  logging::Flush();

  std::map<int64_t, int64_t> next;  // thread -> the line expected next
  std::istringstream lines(captured.Text());
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    const auto record = boost::json::parse(line).as_object();  // throws on a torn line
    const int64_t thread = record.at("thread").as_int64();
    EXPECT_EQ(record.at("line").as_int64(), next[thread]++) << "thread " << thread;
    ++count;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace

namespace {

// A value over 1 KiB is cut with a marker that gives its length (a string as text, any other
// value as its JSON text); the program's own text logged with Uncut stays whole.
TEST(Logger, LongValuesAreCutButOwnTextIsNot) {
  std::vector<std::string> lines;
  logging::SetCaptureSink([&](std::string_view line) { lines.emplace_back(line); });
  logging::SetMinimumLevel(logging::Level::kInfo);
  const std::string big(5000, 'x');
  boost::json::array many;
  for (int i = 0; i < 500; ++i) many.emplace_back(i);
  logging::Default().Info().Str("field", big).Json("list", many).Uncut("sql", big).Str("small", "ok").Msg("m");
  logging::Flush();
  logging::SetCaptureSink(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  const boost::json::object o = boost::json::parse(lines[0]).as_object();
  EXPECT_EQ(o.at("field").as_string(), std::string(1024, 'x') + "…[cut: 5000 bytes]");
  EXPECT_TRUE(std::string_view(o.at("list").as_string()).starts_with("[0,1,2,"));
  EXPECT_TRUE(std::string_view(o.at("list").as_string()).ends_with(" bytes]"));
  EXPECT_EQ(o.at("sql").as_string(), big);
  EXPECT_EQ(o.at("small").as_string(), "ok");
}

}  // namespace
