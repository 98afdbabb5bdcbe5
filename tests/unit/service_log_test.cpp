/*
 * Tests the service log's line formatter and its writer. formatLogLine takes route params, a list
 * of parts and a fixed time, and builds "date time [tag] - parts\n". The tag is taken from the
 * "id" param, or is SYSTEM when there is none. Parts are joined by one blank each, and string
 * vectors print inside brackets. SetUp pins TZ to UTC so the fixed timestamps render the same on
 * any host. The last test points the log at a pipe and checks that lines written from several
 * threads arrive whole.
 */
#include "ostrel/service_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// 2016-01-02 15:04:05 UTC.
constexpr time_t kWhen = 1451747045;

class ServiceLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without UTC, the expected strings would shift by the host's offset; tzset makes the C
    // library reread TZ after setenv.
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

TEST_F(ServiceLogTest, LayoutAndTags) {
  hxutil::RouteParams withId{{"id", "vc-7"}, {"context", "orders"}};
  hxutil::RouteParams emptyId{{"id", ""}};
  hxutil::RouteParams noId{{"context", "orders"}};
  struct Case {
    const hxutil::RouteParams* params;
    std::string want;
  };
  // Tag rule: with no params or no "id" key the tag is SYSTEM, while an "id" that is present but
  // empty gives "[]", so the key's presence, not its content, decides.
  const std::vector<Case> cases = {
      {nullptr, "2016/01/02 15:04:05 [SYSTEM] - Directory added: /srv/a\n"},
      {&withId, "2016/01/02 15:04:05 [vc-7] - Directory added: /srv/a\n"},
      {&emptyId, "2016/01/02 15:04:05 [] - Directory added: /srv/a\n"},
      {&noId, "2016/01/02 15:04:05 [SYSTEM] - Directory added: /srv/a\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ostrel::formatLogLine(c.params, {"Directory added:", "/srv/a"}, kWhen), c.want);
  }
}

TEST_F(ServiceLogTest, PartsAreJoinedWithOneBlankEach) {
  hxutil::Error err = hxutil::Error::msg("open /x: no such file or directory");
  // The first part already ends in a blank and a joining blank is still added, so two blanks
  // precede the error text; parts are never trimmed.
  EXPECT_EQ(ostrel::formatLogLine(nullptr, {"Failed to load existing data - ", err}, kWhen),
            "2016/01/02 15:04:05 [SYSTEM] - Failed to load existing data -  open /x: no such file or directory\n");
  EXPECT_EQ(ostrel::formatLogLine(nullptr, {"trailing "}, kWhen), "2016/01/02 15:04:05 [SYSTEM] - trailing \n");
  // With no parts the line ends right after the dash, with no blank; an empty first part still
  // takes its separator, giving two blanks before "x".
  EXPECT_EQ(ostrel::formatLogLine(nullptr, {}, kWhen), "2016/01/02 15:04:05 [SYSTEM] -\n");
  EXPECT_EQ(ostrel::formatLogLine(nullptr, {"", "x"}, kWhen), "2016/01/02 15:04:05 [SYSTEM] -  x\n");
}

TEST_F(ServiceLogTest, ListsAreBracketedAndUnquoted) {
  std::vector<std::string> dirs{"/srv/a", "/srv/b c"};
  std::vector<std::string> none;
  // Elements are joined by single blanks without quotes, so "/srv/b c" reads like two elements; an
  // empty vector prints "[]".
  EXPECT_EQ(ostrel::formatLogLine(nullptr, {"Directories:", dirs}, kWhen),
            "2016/01/02 15:04:05 [SYSTEM] - Directories: [/srv/a /srv/b c]\n");
  EXPECT_EQ(ostrel::formatLogLine(nullptr, {"Directories:", none}, kWhen),
            "2016/01/02 15:04:05 [SYSTEM] - Directories: []\n");
}

TEST_F(ServiceLogTest, PadsDateAndTime) {
  // 2003-04-05 06:07:08 UTC.
  EXPECT_EQ(ostrel::formatLogLine(nullptr, {"x"}, 1049522828), "2003/04/05 06:07:08 [SYSTEM] - x\n");
}

TEST_F(ServiceLogTest, ConcurrentLinesNeverInterleave) {
  int fds[2];
  // The reader drains the pipe while the writers run: about 1600 lines of over 300 bytes each is
  // more than a pipe usually buffers, so the writers would block with no reader.
  ASSERT_EQ(pipe(fds), 0);
  ostrel::setServiceLogFd(fds[1]);
  constexpr int kThreads = 8, kLines = 200;
  std::string collected;
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) collected.append(buf, static_cast<size_t>(n));
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      hxutil::RouteParams params{{"id", "t" + std::to_string(t)}};
      // Each thread's filler uses its own letter, so a line carrying another thread's bytes fails
      // the comparison below.
      std::string filler(300, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) ostrel::log(&params, {filler, std::to_string(i)});
    });
  }
  for (auto& w : writers) w.join();
  // The log is pointed back at stderr before the write end is closed, so later logging never uses
  // the closed descriptor. Closing the last write end makes read return 0, which ends the reader.
  ostrel::setServiceLogFd(STDERR_FILENO);
  close(fds[1]);
  reader.join();
  close(fds[0]);

  const std::regex stamp(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::vector<std::set<int>> seen(kThreads);
  size_t count = 0, pos = 0;
  while (pos < collected.size()) {
    size_t nl = collected.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    std::string text = collected.substr(pos, nl - pos);
    pos = nl + 1;
    ++count;
    ASSERT_GT(text.size(), 30u) << text;
    ASSERT_TRUE(std::regex_match(text.substr(0, 20), stamp)) << text;
    // The stamp takes 20 characters, so offset 20 is "[", 21 is "t" and 22 is the thread digit;
    // with eight threads the id is always one character.
    int t = text[22] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads) << text;
    std::string want = "[t" + std::to_string(t) + "] - " + std::string(300, static_cast<char>('a' + t)) + " ";
    ASSERT_EQ(text.substr(20, want.size()), want);
    // A set of the numeric suffixes is kept per thread: 200 distinct values per thread and 1600
    // lines in total show that no line was lost, duplicated or split.
    seen[static_cast<size_t>(t)].insert(std::stoi(text.substr(20 + want.size())));
  }
  for (const auto& s : seen) EXPECT_EQ(s.size(), static_cast<size_t>(kLines));
  EXPECT_EQ(count, static_cast<size_t>(kThreads * kLines));
}

}  // namespace
