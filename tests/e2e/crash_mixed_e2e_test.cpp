// Kills the real server at random moments during mixed traffic (context
// updates by path and by identifier, transactions started, rolled back and
// finished, identifiers replaced and vaultcases initialised), then restarts
// it and checks what survived against what each client knows:
//  - every context loads and holds the value its client last had confirmed,
//    or the value of the one request that the kill left unanswered (an
//    acknowledged rollback legitimately brings back its snapshot);
//  - the journal parses and holds every transaction that is still open;
//  - an "id" file is never empty or torn: it holds one of the identifiers
//    written, and the index finds the vaultcase by it after the restart;
//  - an init's "metadata2" never stands without its identifier.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ostrel/store/contexts.h"
#include "ostrel/store/transactions.h"
#include "support/http_client.h"
#include "support/service_process.h"
#include "support/files.h"
#include "support/vaultcase_calls.h"

namespace {

using testsupport::HttpClient;
using testsupport::HttpResponse;
using testsupport::ServiceProcess;
using testsupport::TempDir;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr int kVaultcases = 3;
constexpr int kContextClients = 6;
constexpr int kRounds = 6;
constexpr long kNoData = -1;

using testsupport::slurp;

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

enum class Pending { None, Update, Start, Rollback, Finish };

// One client's context, which no other client touches, and what the client
// knows about it.
struct ContextClient {
  int index = 0;
  std::string vcPath;
  std::string vcId;
  std::string context;
  std::string owner;
  bool byPath = false;

  long exact = kNoData;         // the value last confirmed
  std::optional<long> maybe;    // the effect of the unanswered request, if any
  Pending pending = Pending::None;
  bool open = false;            // a start answered 200, not yet ended
  long snapshot = kNoData;      // the value a rollback of it brings back
  long nextValue = 0;
  int acknowledged = 0;

  Headers vcHeader() const { return {{"VaultcasePath", vcPath}}; }
  Headers txnHeaders() const { return {{"VaultcasePath", vcPath}, {"TransactionOwner", owner}}; }
  std::string contextPath() const { return byPath ? "/" + context : "/" + vcId + "/" + context; }
  Headers contextHeaders() const { return byPath ? vcHeader() : Headers{}; }
};

// The identifier writer: POST "/id" on one vaultcase, and inits of new ones.
struct IdClient {
  std::string vcPath;
  std::string exactId;
  std::optional<std::string> maybeId;
  struct Init {
    std::string vcPath;
    std::string id;
    bool acknowledged = false;
  };
  std::vector<Init> inits;
  long serial = 0;
  int acknowledged = 0;
};

// How often the kills met each situation (reported as test properties).
struct Seen {
  int unansweredTransactions = 0;  // a start, rollback or finish cut short
  int orphans = 0;                 // of which a start left an orphan
  int openAcrossRestart = 0;       // open transactions carried over a kill
  int unansweredUpdates = 0;
};
Seen seen;

// The value a context holds as the service answers it; nullopt when the
// context does not load.
std::optional<long> readContext(const ServiceProcess& srv, const ContextClient& c) {
  HttpResponse r = testsupport::httpRequest("GET", srv.url(c.contextPath()), "", c.contextHeaders());
  if (r.status == 200) return std::stol(r.body);
  if (r.status == 404 && r.body == "No data found for context '" + c.context + "'\n") return kNoData;
  ADD_FAILURE() << c.context << " does not load: " << r.status << " " << r.body;
  return std::nullopt;
}

// One client's traffic until the server goes away or `stop` is set.
void runContextClient(const ServiceProcess& srv, ContextClient& c, std::atomic<bool>& stop,
                      unsigned seed) {
  std::mt19937 rng(seed);
  HttpClient client;
  const std::string txnBase = srv.url("/" + c.context + "/transaction/");
  while (!stop.load()) {
    const int dice = std::uniform_int_distribution<int>(0, 99)(rng);
    Pending action = Pending::Update;
    if (!c.open && dice < 15) action = Pending::Start;
    if (c.open && dice < 12) action = Pending::Rollback;
    if (c.open && dice >= 12 && dice < 24) action = Pending::Finish;

    HttpResponse r;
    long value = 0;
    switch (action) {
      case Pending::Update:
        value = c.nextValue++;
        r = client.request("POST", srv.url(c.contextPath()), std::to_string(value),
                           c.contextHeaders());
        break;
      case Pending::Start: r = client.request("POST", txnBase + "start", "", c.txnHeaders()); break;
      case Pending::Rollback:
        r = client.request("POST", txnBase + "rollback", "", c.txnHeaders());
        break;
      case Pending::Finish: r = client.request("POST", txnBase + "finish", "", c.txnHeaders()); break;
      case Pending::None: break;
    }
    if (r.status == 0) {  // the server is gone; this request's fate is unknown
      c.pending = action;
      if (action == Pending::Update) c.maybe = value;
      if (action == Pending::Rollback) c.maybe = c.snapshot;
      return;
    }
    ASSERT_EQ(r.status, 200) << c.context << ": " << r.body;
    ++c.acknowledged;
    switch (action) {
      case Pending::Update: c.exact = value; break;
      case Pending::Start:
        c.open = true;
        c.snapshot = c.exact;
        break;
      case Pending::Rollback:
        c.open = false;
        c.exact = c.snapshot;
        break;
      case Pending::Finish: c.open = false; break;
      case Pending::None: break;
    }
  }
}

void runIdClient(const ServiceProcess& srv, const std::string& vcs, IdClient& w,
                 std::atomic<bool>& stop) {
  HttpClient client;
  while (!stop.load()) {
    const long n = ++w.serial;
    if (n % 4 == 0) {
      IdClient::Init init{vcs + "/new" + std::to_string(n), "new-" + std::to_string(n)};
      w.inits.push_back(init);
      HttpResponse r = client.request("POST", srv.url("/" + init.id + "/init"), "",
                                      {{"VaultcasePath", init.vcPath}});
      if (r.status == 0) return;
      ASSERT_EQ(r.status, 200) << r.body;
      w.inits.back().acknowledged = true;
    } else {
      const std::string id = "idw-" + std::to_string(n);
      HttpResponse r = client.request("POST", srv.url("/id"), "\"" + id + "\"",
                                      {{"VaultcasePath", w.vcPath}});
      if (r.status == 0) {
        w.maybeId = id;
        return;
      }
      ASSERT_EQ(r.status, 200) << r.body;
      w.exactId = id;
    }
    ++w.acknowledged;
  }
}

// Checks on the files the killed server left, before any restart.
void checkFilesAfterKill(const std::string& home, std::vector<ContextClient>& clients,
                         IdClient& w) {
  // The journal parses, and holds every transaction still open.
  const std::string journal = home + "/knownTransactions.json";
  if (exists(journal)) {
    ostrel::TransactionTable table;
    const std::string text = slurp(journal);
    EXPECT_FALSE(ostrel::decodeKnownTransactions(text, table)) << "journal: " << text;
    for (const ContextClient& c : clients) {
      if (!c.open || c.pending != Pending::None) continue;
      EXPECT_TRUE(table[c.owner].count(ostrel::transactionKey(c.vcPath, c.context)))
          << c.owner << " lost its open transaction: " << text;
    }
  }
  // Every context loads from its files.
  for (const ContextClient& c : clients) {
    auto [list, err] = testsupport::loadContext(c.vcPath, c.context);
    EXPECT_FALSE(err) << c.context << ": " << err.text();
  }
  // Identifiers are whole: one that was written, never empty or torn.
  const std::string id = slurp(w.vcPath + "/metadata2/id");
  EXPECT_TRUE(id == w.exactId || (w.maybeId && id == *w.maybeId))
      << "id file holds \"" << id << "\", last acknowledged \"" << w.exactId << "\"";
  w.exactId = id;
  w.maybeId.reset();
  for (IdClient::Init& init : w.inits) {
    const std::string idFile = init.vcPath + "/metadata2/id";
    if (init.acknowledged) {
      EXPECT_EQ(slurp(idFile), init.id) << idFile;
    } else if (exists(init.vcPath + "/metadata2")) {
      // An init cut short leaves no metadata, or the whole of it.
      EXPECT_EQ(slurp(idFile), init.id) << idFile;
      init.acknowledged = true;
    }
  }
}

// After a restart: each context holds what its client knows, and a
// transaction whose request went unanswered is brought to a known end.
void checkAndSettle(const ServiceProcess& srv, ContextClient& c) {
  SCOPED_TRACE(c.context);
  std::optional<long> now = readContext(srv, c);
  if (!now) return;
  EXPECT_TRUE(*now == c.exact || (c.maybe && *now == *c.maybe))
      << "holds " << *now << "; confirmed " << c.exact << ", unanswered "
      << (c.maybe ? std::to_string(*c.maybe) : "none");
  c.exact = *now;
  c.maybe.reset();

  const bool unknown = c.pending == Pending::Start || c.pending == Pending::Rollback ||
                       c.pending == Pending::Finish;
  seen.unansweredUpdates += c.pending == Pending::Update;
  c.pending = Pending::None;
  if (!unknown) {
    seen.openAcrossRestart += c.open;
    return;
  }
  ++seen.unansweredTransactions;
  // Finishing tells the states apart: 200 it was open, 404 it had ended,
  // 409 its start died before recording the owner and left an orphan,
  // which the next start reverts to the snapshot it took: the value above.
  const std::string base = "/" + c.context + "/transaction/";
  HttpResponse r = testsupport::httpRequest("POST", srv.url(base + "finish"), "", c.txnHeaders());
  if (r.status == 409) {
    ++seen.orphans;
    ASSERT_EQ(testsupport::httpRequest("POST", srv.url(base + "start"), "", c.txnHeaders()).status,
              200);
    EXPECT_EQ(readContext(srv, c), c.exact) << "the orphan's snapshot is not the context it saw";
    r = testsupport::httpRequest("POST", srv.url(base + "finish"), "", c.txnHeaders());
  }
  EXPECT_TRUE(r.status == 200 || r.status == 404) << r.status << " " << r.body;
  c.open = false;
}

void checkIdentifiers(const ServiceProcess& srv, IdClient& w) {
  const Headers h = {{"VaultcasePath", w.vcPath}};
  HttpResponse r = testsupport::httpRequest("GET", srv.url("/id"), "", h);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "\"" + w.exactId + "\"");
  // The index finds the vaultcase by its identifier as it stands now.
  r = testsupport::httpRequest("GET", srv.url("/" + w.exactId + "/probe"));
  EXPECT_EQ(r.body, "No data found for context 'probe'\n") << w.exactId;
  for (const IdClient::Init& init : w.inits) {
    if (!init.acknowledged) continue;
    r = testsupport::httpRequest("GET", srv.url("/" + init.id + "/probe"));
    EXPECT_EQ(r.body, "No data found for context 'probe'\n") << init.id;
  }
}

TEST(CrashMixedE2E, AcknowledgedStateSurvivesKillsDuringMixedTraffic) {
  TempDir tmp;
  const std::string home = tmp.sub("home"), vcs = tmp.sub("vcs");
  ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((home + "/config").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(vcs.c_str(), 0755), 0);
  auto makeVaultcase = [&](const std::string& name, const std::string& id) {
    const std::string vc = vcs + "/" + name;
    EXPECT_EQ(::mkdir(vc.c_str(), 0755), 0);
    EXPECT_EQ(::mkdir((vc + "/metadata2").c_str(), 0700), 0);
    std::ofstream(vc + "/metadata2/id") << id;
    return vc;
  };
  std::vector<ContextClient> clients(kContextClients);
  std::vector<std::string> vcPaths;
  for (int v = 0; v < kVaultcases; ++v) {
    vcPaths.push_back(makeVaultcase("vc" + std::to_string(v), "v" + std::to_string(v)));
  }
  for (int i = 0; i < kContextClients; ++i) {
    ContextClient& c = clients[i];
    c.index = i;
    c.vcPath = vcPaths[i % kVaultcases];
    c.vcId = "v" + std::to_string(i % kVaultcases);
    c.context = "ctx" + std::to_string(i);
    c.owner = "owner" + std::to_string(i);
    c.byPath = i % 2 == 1;
    c.nextValue = 1000000L * (i + 1);
  }
  IdClient ids;
  ids.vcPath = makeVaultcase("named", "idw-0");
  ids.exactId = "idw-0";
  std::ofstream(home + "/config/ostrel.json") << R"({"directories":[")" + vcs + R"("]})";

  // OSTREL_KILL_SEED replays a run's random choices.
  const char* seedText = std::getenv("OSTREL_KILL_SEED");
  const unsigned seed = seedText != nullptr && *seedText != '\0'
                            ? static_cast<unsigned>(std::strtoul(seedText, nullptr, 10))
                            : std::random_device{}();
  std::cout << "[  KILLS   ] OSTREL_KILL_SEED=" << seed << std::endl;
  std::mt19937 rng(seed);
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ServiceProcess srv(home);
    ASSERT_TRUE(srv.ready()) << srv.stderrText();
    if (round > 0) {
      for (ContextClient& c : clients) checkAndSettle(srv, c);
      checkIdentifiers(srv, ids);
      ASSERT_FALSE(::testing::Test::HasFailure()) << srv.stderrText();
    }

    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (ContextClient& c : clients) {
      threads.emplace_back(runContextClient, std::cref(srv), std::ref(c), std::ref(stop), rng());
    }
    threads.emplace_back(runIdClient, std::cref(srv), vcs, std::ref(ids), std::ref(stop));
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::uniform_int_distribution<int>(150, 600)(rng)));
    srv.kill(SIGKILL);
    srv.wait();
    stop.store(true);
    for (auto& t : threads) t.join();
    ASSERT_FALSE(::testing::Test::HasFailure()) << srv.stderrText();
    checkFilesAfterKill(home, clients, ids);
  }

  // A last look after the final kill.
  ServiceProcess srv(home);
  ASSERT_TRUE(srv.ready());
  for (ContextClient& c : clients) checkAndSettle(srv, c);
  checkIdentifiers(srv, ids);
  EXPECT_EQ(srv.stderrText().find("No valid files were found"), std::string::npos)
      << srv.stderrText();

  // The kills must have hit a busy server for the test to mean anything.
  int acknowledged = ids.acknowledged;
  for (const ContextClient& c : clients) acknowledged += c.acknowledged;
  EXPECT_GT(acknowledged, kRounds * (kContextClients + 1));
  RecordProperty("acknowledged", acknowledged);
  RecordProperty("unansweredUpdates", seen.unansweredUpdates);
  RecordProperty("unansweredTransactions", seen.unansweredTransactions);
  RecordProperty("orphans", seen.orphans);
  RecordProperty("openAcrossRestart", seen.openAcrossRestart);
}

}  // namespace
