// Kills the real server at random moments while clients update contexts,
// then restarts it: every acknowledged update must still be readable (that
// revision or a later one) and no context may fail to load.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/http_client.h"
#include "support/service_process.h"

namespace {

using testsupport::HttpClient;
using testsupport::ServiceProcess;
using testsupport::TempDir;

constexpr int kVaultcases = 3;
constexpr int kClients = 6;
constexpr int kRounds = 5;

struct Target {
  std::string vcPath;
  std::string id;
  std::string context;
  bool byPath;             // use the VaultcasePath routes instead of the identifier
  long acked = -1;         // highest value answered 200
  long sent = -1;          // highest value sent
};

std::string getUrl(const ServiceProcess& srv, const Target& t) {
  return srv.url(t.byPath ? "/" + t.context : "/" + t.id + "/" + t.context);
}

std::vector<std::pair<std::string, std::string>> headersFor(const Target& t) {
  if (!t.byPath) return {};
  return {{"VaultcasePath", t.vcPath}};
}

TEST(CrashE2E, AcknowledgedUpdatesSurviveKills) {
  TempDir tmp;
  const std::string home = tmp.sub("home"), vcs = tmp.sub("vcs");
  ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((home + "/config").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(vcs.c_str(), 0755), 0);
  for (int v = 0; v < kVaultcases; ++v) {
    const std::string vc = vcs + "/vc" + std::to_string(v);
    ASSERT_EQ(::mkdir(vc.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((vc + "/metadata2").c_str(), 0700), 0);
    std::ofstream(vc + "/metadata2/id") << "v" << v;
  }
  std::ofstream(home + "/config/ostrel.json") << R"({"directories":[")" + vcs + R"("]})";

  // Each client owns one context, so "that revision or a later one" is a
  // simple comparison of numbers.
  std::vector<Target> targets;
  for (int c = 0; c < kClients; ++c) {
    const int v = c % kVaultcases;
    targets.push_back(Target{vcs + "/vc" + std::to_string(v), "v" + std::to_string(v),
                             "ctx" + std::to_string(c), c % 2 == 1});
  }

  std::mt19937 rng(std::random_device{}());
  long next = 0;
  std::atomic<long> acknowledged{0};
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ServiceProcess srv(home, {"-keepHistory=2"});
    ASSERT_TRUE(srv.ready());

    // After the previous kill: every context loads, and holds an
    // acknowledged revision or a later one.
    for (const Target& t : targets) {
      auto r = testsupport::httpRequest("GET", getUrl(srv, t), "", headersFor(t));
      if (t.acked < 0) {
        EXPECT_TRUE(r.status == 200 || r.status == 404) << r.status << " " << r.body;
        continue;
      }
      ASSERT_EQ(r.status, 200) << t.context << ": " << r.body;
      const long value = std::stol(r.body);
      EXPECT_GE(value, t.acked) << t.context;
      EXPECT_LE(value, t.sent) << t.context;
    }

    // A first save that dies mid-write leaves a cut-short file with no
    // backup behind it, so each context gets one acknowledged revision
    // before any kill.
    for (Target& t : targets) {
      if (t.acked >= 0) continue;
      t.sent = next;
      auto r = testsupport::httpRequest("POST", getUrl(srv, t), std::to_string(next), headersFor(t));
      ASSERT_EQ(r.status, 200) << r.body;
      t.acked = next++;
    }

    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    const long base = next;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        Target& t = targets[c];
        HttpClient client;
        const std::string url = t.byPath ? srv.url("/" + t.context)
                                         : srv.url("/" + t.id + "/" + t.context);
        for (long i = 0; !stop.load(); ++i) {
          const long value = base + i * kClients + c;
          t.sent = value;
          auto r = client.request("POST", url, std::to_string(value), headersFor(t));
          if (r.status == 0) break;  // the server is gone
          ASSERT_EQ(r.status, 200) << r.body;
          t.acked = value;
          acknowledged.fetch_add(1);
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(
        std::uniform_int_distribution<int>(50, 400)(rng)));
    srv.kill(SIGKILL);
    srv.wait();
    stop.store(true);
    for (auto& th : clients) th.join();
    for (const Target& t : targets) next = std::max(next, t.sent + 1);
    next += kClients;
  }

  // The kills must have hit a busy server for the test to mean anything.
  EXPECT_GT(acknowledged.load(), kRounds * kClients);
  RecordProperty("acknowledged", static_cast<int>(acknowledged.load()));

  // A last look after the final kill.
  ServiceProcess srv(home);
  ASSERT_TRUE(srv.ready());
  for (const Target& t : targets) {
    auto r = testsupport::httpRequest("GET", getUrl(srv, t), "", headersFor(t));
    ASSERT_EQ(r.status, 200) << t.context << ": " << r.body;
    EXPECT_GE(std::stol(r.body), t.acked);
    EXPECT_LE(std::stol(r.body), t.sent);
  }
  EXPECT_EQ(srv.stderrText().find("No valid files were found"), std::string::npos)
      << srv.stderrText();
}

}  // namespace
