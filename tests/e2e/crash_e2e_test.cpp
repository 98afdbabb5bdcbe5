// Kills the real server with SIGKILL at chosen instants and restarts it:
// the moment a context file, its temporary file or a rollback file appears
// on disk (watched with inotify), or after a number of requests, each then
// after a random delay drawn from a seeded generator. Any outcome a crash
// allows is accepted; after every kill and restart:
//  - every acknowledged revision is readable (that revision or the one whose
//    request the kill left unanswered);
//  - no context answers 500;
//  - every rollback file decodes;
//  - the journal loads.
//
// OSTREL_KILL_ROUNDS sets the kills per test (default 8); OSTREL_KILL_SEED
// replays a run's random choices (the seed is printed). Each test prints its
// figures, and the executable prints the totals at its end.
#include <dirent.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hxutil/json/value.h"
#include "ostrel/store/transactions.h"
#include "support/files.h"
#include "support/http_client.h"
#include "support/service_process.h"

namespace {

using testsupport::HttpClient;
using testsupport::HttpResponse;
using testsupport::ServiceProcess;
using testsupport::TempDir;
using Headers = std::vector<std::pair<std::string, std::string>>;
using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;
using std::chrono::milliseconds;

constexpr size_t kKiB = 1024;
constexpr size_t kMiB = 1024 * kKiB;
constexpr long kNone = -1;  // no revision: the context answers 404
constexpr int kVaultcases = 2;
// Bounds every wait for a trigger; a kill still follows when it passes.
constexpr auto kTriggerDeadline = std::chrono::seconds(60);

int envInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  const int n = std::atoi(v);
  return n > 0 ? n : fallback;
}

unsigned baseSeed() {
  static const unsigned seed = [] {
    const char* v = std::getenv("OSTREL_KILL_SEED");
    if (v != nullptr && *v != '\0') return static_cast<unsigned>(std::strtoul(v, nullptr, 10));
    return std::random_device{}();
  }();
  return seed;
}

struct Figures {
  long kills = 0;
  long acknowledged = 0;    // context updates answered 200
  long transactionOps = 0;  // starts, rollbacks and finishes answered 200
  long losses = 0;          // an acknowledged revision no longer readable
  long unloadable = 0;      // a context answering anything but 200 or 404
  long undecodable = 0;     // rollback files that do not decode
  long journalFailures = 0; // a journal that does not load
  long missedTriggers = 0;  // kills that came at the deadline, not the trigger

  void add(const Figures& o) {
    kills += o.kills;
    acknowledged += o.acknowledged;
    transactionOps += o.transactionOps;
    losses += o.losses;
    unloadable += o.unloadable;
    undecodable += o.undecodable;
    journalFailures += o.journalFailures;
    missedTriggers += o.missedTriggers;
  }
  std::string text() const {
    std::ostringstream s;
    s << "kills " << kills << ", acknowledged updates " << acknowledged
      << ", acknowledged transaction operations " << transactionOps << ", losses " << losses
      << ", unloadable contexts " << unloadable << ", undecodable rollback files "
      << undecodable << ", journal load failures " << journalFailures
      << ", kills without their trigger " << missedTriggers;
    return s.str();
  }
};

Figures totals;

class TotalsPrinter : public ::testing::Environment {
 public:
  void TearDown() override {
    if (totals.kills == 0) return;  // no crash test ran in this process
    std::cout << "[  KILLS   ] all tests: " << totals.text() << " (OSTREL_KILL_SEED=" << baseSeed()
              << ")" << std::endl;
  }
};
[[maybe_unused]] ::testing::Environment* const kTotalsPrinter =
    ::testing::AddGlobalTestEnvironment(new TotalsPrinter);

// A body names its revision and its own length, so that a read-back tells
// whole revisions from torn ones: "<value>:<size>|" and filler.
std::string makeBody(long value, size_t size) {
  std::string body = std::to_string(value) + ":" + std::to_string(size) + "|";
  const size_t head = body.size();
  body.resize(std::max(size, head));
  for (size_t i = head; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
  return body;
}

std::optional<long> bodyValue(const std::string& body) {
  const size_t colon = body.find(':');
  const size_t bar = body.find('|');
  if (colon == std::string::npos || bar == std::string::npos || colon > bar) return std::nullopt;
  try {
    const long value = std::stol(body.substr(0, colon));
    const size_t size = std::stoul(body.substr(colon + 1, bar - colon - 1));
    if (body.size() != std::max(size, bar + 1)) return std::nullopt;
    return value;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Log-uniform, so that small bodies dominate and large ones still come.
size_t bodySize(std::mt19937& rng, size_t lo, size_t hi) {
  std::uniform_real_distribution<double> d(std::log(double(lo)), std::log(double(hi)));
  return static_cast<size_t>(std::exp(d(rng)));
}

int uniform(std::mt19937& rng, int lo, int hi) {
  return std::uniform_int_distribution<int>(lo, hi)(rng);
}

// The context a file in "metadata2" belongs to when it is the context file
// itself or a temporary file written on its way there ("<context>#...").
std::string contextOfFile(const std::string& name) { return name.substr(0, name.find('#')); }

// Whether a name in "metadata2" is one a save of `context` makes: its
// temporary file, its backups or the context file itself.
bool savedFileOf(const std::string& name, const std::string& context) {
  if (contextOfFile(name) == context) return true;
  return name == context + ".backup" || name == context + ".backup2";
}

// Reports names created in, or renamed into, a set of directories.
class DirWatch {
 public:
  explicit DirWatch(const std::vector<std::string>& dirs) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    for (const std::string& dir : dirs) {
      if (fd_ < 0 || ::inotify_add_watch(fd_, dir.c_str(), IN_CREATE | IN_MOVED_TO) < 0) {
        ok_ = false;
      }
    }
  }
  ~DirWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  DirWatch(const DirWatch&) = delete;
  DirWatch& operator=(const DirWatch&) = delete;
  bool ok() const { return ok_ && fd_ >= 0; }

  // True once `match` accepts a name; false at the deadline or once `quit`
  // says the traffic has ended.
  bool waitFor(const std::function<bool(const std::string&)>& match, Clock::time_point deadline,
               const std::function<bool()>& quit) {
    alignas(inotify_event) char buf[64 * 1024];
    while (Clock::now() < deadline && !quit()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      for (ssize_t off = 0; off < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
        if (ev->len > 0 && match(ev->name)) return true;
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
    return false;
  }

 private:
  int fd_ = -1;
  bool ok_ = true;
};

// When to kill: at a file event (`onFile`) or once `afterSends` requests have
// gone out, then after `delay`.
struct Trigger {
  std::function<bool(const std::string&)> onFile;
  long afterSends = 1;
  microseconds delay{0};
};

// Shared by the clients of one round and the thread that kills.
struct Traffic {
  std::atomic<long> sent{0};
  std::atomic<int> running{0};
  std::atomic<bool> stop{false};
};

// One context as its only client knows it.
struct Ctx {
  Ctx(int vcIndex, std::string contextName, bool usePath)
      : vc(vcIndex), name(std::move(contextName)), byPath(usePath) {}
  int vc = 0;
  std::string name;
  bool byPath = false;
  long exact = kNone;         // the revision last acknowledged or read back
  std::optional<long> maybe;  // the revision of a request the kill left unanswered
  bool touched = false;       // written since the last check
  bool broken = false;        // failed a check; the clients leave it alone
};

enum class Pending { None, Update, Start, Rollback, Finish };

class CrashE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    rounds_ = envInt("OSTREL_KILL_ROUNDS", 8);
    const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::seed_seq seq{baseSeed(), static_cast<unsigned>(std::hash<std::string>{}(test))};
    rng_.seed(seq);
    std::cout << "[  KILLS   ] " << rounds_ << " kills, OSTREL_KILL_SEED=" << baseSeed()
              << std::endl;

    home_ = tmp_.sub("home");
    const std::string vcs = tmp_.sub("vcs");
    ASSERT_EQ(::mkdir(home_.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((home_ + "/config").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(vcs.c_str(), 0755), 0);
    for (int v = 0; v < kVaultcases; ++v) {
      const std::string vc = vcs + "/vc" + std::to_string(v);
      ASSERT_EQ(::mkdir(vc.c_str(), 0755), 0);
      ASSERT_EQ(::mkdir((vc + "/metadata2").c_str(), 0700), 0);
      std::ofstream(vc + "/metadata2/id") << "k" << v;
      vcPaths_.push_back(vc);
      metadataDirs_.push_back(vc + "/metadata2");
    }
    std::ofstream(home_ + "/config/ostrel.json") << R"({"directories":[")" + vcs + R"("]})";
  }

  void TearDown() override {
    fig_.acknowledged += acked_.load();
    fig_.transactionOps += txnAcked_.load();
    fig_.losses += clientLosses_.load();
    std::cout << "[  KILLS   ] " << fig_.text() << " (OSTREL_KILL_SEED=" << baseSeed() << ")"
              << std::endl;
    RecordProperty("kills", static_cast<int>(fig_.kills));
    RecordProperty("acknowledged", static_cast<int>(fig_.acknowledged));
    totals.add(fig_);
    EXPECT_EQ(fig_.losses, 0);
    EXPECT_EQ(fig_.unloadable, 0);
    EXPECT_EQ(fig_.undecodable, 0);
    EXPECT_EQ(fig_.journalFailures, 0);
  }

  std::unique_ptr<ServiceProcess> start() {
    return std::make_unique<ServiceProcess>(home_, extraArgs_);
  }

  std::string ctxUrl(const ServiceProcess& srv, const Ctx& c) const {
    return srv.url(c.byPath ? "/" + c.name : "/k" + std::to_string(c.vc) + "/" + c.name);
  }
  Headers ctxHeaders(const Ctx& c) const {
    return c.byPath ? Headers{{"VaultcasePath", vcPaths_[c.vc]}} : Headers{};
  }

  // One update from a client thread; false once the server has gone (the
  // revision is then possible, not acknowledged) or answered otherwise.
  bool update(HttpClient& http, const ServiceProcess& srv, Ctx& c, long value, size_t size,
              Traffic& t) {
    c.touched = true;
    const std::string body = makeBody(value, size);
    t.sent.fetch_add(1);
    HttpResponse r = http.request("POST", ctxUrl(srv, c), body, ctxHeaders(c));
    if (r.status == 0) {
      c.maybe = value;
      return false;
    }
    if (r.status != 200) {
      ADD_FAILURE() << "update of " << c.name << " answered " << r.status << ": " << r.body;
      return false;
    }
    c.exact = value;
    acked_.fetch_add(1);
    return true;
  }

  // Runs `client` on `n` threads until the trigger, kills the server, and
  // waits for the clients, whose requests then fail.
  void killDuring(ServiceProcess& srv, int n, const std::function<void(int, Traffic&)>& client,
                  const Trigger& trigger) {
    DirWatch watch(metadataDirs_);
    ASSERT_TRUE(watch.ok()) << "inotify: " << std::strerror(errno);
    Traffic traffic;
    traffic.running = n;
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) {
      threads.emplace_back([&, i] {
        client(i, traffic);
        traffic.running.fetch_sub(1);
      });
    }
    const auto deadline = Clock::now() + kTriggerDeadline;
    auto quit = [&] { return traffic.running.load() == 0; };
    bool fired = false;
    if (trigger.onFile) {
      fired = watch.waitFor(trigger.onFile, deadline, quit);
    } else {
      while (!(fired = traffic.sent.load() >= trigger.afterSends) && !quit() &&
             Clock::now() < deadline) {
        std::this_thread::sleep_for(microseconds(200));
      }
    }
    if (!fired) ++fig_.missedTriggers;
    std::this_thread::sleep_for(trigger.delay);
    srv.kill(SIGKILL);
    srv.wait();
    ++fig_.kills;
    traffic.stop = true;
    for (auto& th : threads) th.join();
    checkFiles();
  }

  // What the killed server left on disk: rollback files decode, the journal
  // loads.
  void checkFiles() {
    for (const std::string& dir : metadataDirs_) {
      DIR* d = ::opendir(dir.c_str());
      ASSERT_NE(d, nullptr) << dir;
      while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        const size_t at = name.rfind(".rollback");
        if (at == std::string::npos || at + 9 != name.size()) continue;
        const std::string content = testsupport::slurp(dir + "/" + name);
        auto [doc, err] = hxutil::parseJson(content);
        std::vector<std::string> list;
        hxutil::StringListTarget target(list);
        if (!err) err = target.assignFrom(doc);
        if (err) {
          ++fig_.undecodable;
          ADD_FAILURE() << dir << "/" << name << " (" << content.size()
                        << " bytes) does not decode: " << err.text();
        }
      }
      ::closedir(d);
    }
    const std::string journal = home_ + "/" + ostrel::transactionsFile;
    if (::access(journal.c_str(), F_OK) == 0) {
      ostrel::TransactionTable table;
      if (hxutil::Error err = ostrel::decodeKnownTransactions(testsupport::slurp(journal), table)) {
        ++fig_.journalFailures;
        ADD_FAILURE() << "journal does not load: " << err.text();
      }
    }
  }

  // A context after a restart: the acknowledged revision or the unanswered
  // one, and never a failure to load. The result is what it holds now.
  void checkContext(const ServiceProcess& srv, Ctx& c) {
    if (c.broken) return;
    HttpResponse r = testsupport::httpRequest("GET", ctxUrl(srv, c), "", ctxHeaders(c));
    std::optional<long> now;
    if (r.status == 200) {
      now = bodyValue(r.body);
      if (!now) {
        ++fig_.losses;
        c.broken = true;
        ADD_FAILURE() << c.name << " holds a revision never sent whole (" << r.body.size()
                      << " bytes)";
        return;
      }
    } else if (r.status == 404 && r.body == "No data found for context '" + c.name + "'\n") {
      now = kNone;
    } else {
      ++fig_.unloadable;
      c.broken = true;
      ADD_FAILURE() << c.name << " answers " << r.status << ": " << r.body;
      return;
    }
    if (*now != c.exact && !(c.maybe && *now == *c.maybe)) {
      ++fig_.losses;
      ADD_FAILURE() << c.name << " holds " << *now << "; acknowledged " << c.exact
                    << ", unanswered " << (c.maybe ? std::to_string(*c.maybe) : "none");
    }
    c.exact = *now;
    c.maybe.reset();
    c.touched = false;
  }

  // After a restart: the journal loaded, every context written since the
  // last check holds what it should, and every other context the listing
  // names loads.
  void checkService(const ServiceProcess& srv, const std::vector<Ctx*>& known, bool all = false) {
    if (srv.stderrText().find("Failed to load known transactions") != std::string::npos) {
      ++fig_.journalFailures;
      ADD_FAILURE() << "journal did not load: " << srv.stderrText();
    }
    std::vector<std::set<std::string>> names(kVaultcases);
    for (Ctx* c : known) {
      names[c->vc].insert(c->name);
      if (all || c->touched || c->maybe) checkContext(srv, *c);
    }
    for (int v = 0; v < kVaultcases; ++v) {
      const Headers h{{"VaultcasePath", vcPaths_[v]}};
      HttpResponse r = testsupport::httpRequest("GET", srv.url("/list"), "", h);
      ASSERT_EQ(r.status, 200) << r.body;
      std::vector<std::string> listed;
      auto [doc, err] = hxutil::parseJson(r.body);
      hxutil::StringListTarget target(listed);
      if (!err) err = target.assignFrom(doc);
      ASSERT_FALSE(err) << r.body;
      for (const std::string& name : listed) {
        if (names[v].count(name)) continue;
        HttpResponse g = testsupport::httpRequest("GET", srv.url("/" + name), "", h);
        if (g.status != 200 && g.status != 404) {
          ++fig_.unloadable;
          ADD_FAILURE() << name << " answers " << g.status << ": " << g.body;
        }
      }
    }
  }

  TempDir tmp_;
  std::string home_;
  std::vector<std::string> vcPaths_;
  std::vector<std::string> metadataDirs_;
  std::vector<std::string> extraArgs_;
  int rounds_ = 0;
  std::mt19937 rng_;
  Figures fig_;
  std::atomic<long> acked_{0};
  std::atomic<long> txnAcked_{0};
  std::atomic<long> clientLosses_{0};  // found by a client thread
};

std::vector<Ctx*> pointers(std::vector<std::deque<Ctx>>& owned) {
  std::vector<Ctx*> out;
  for (auto& list : owned) {
    for (Ctx& c : list) out.push_back(&c);
  }
  return out;
}

// Clients mostly write contexts that do not exist yet; a first save has no
// backup to fall back on, so a kill inside it must leave no file that fails
// to load.
TEST_F(CrashE2E, FirstWritesOfNewContexts) {
  constexpr int kClients = 3;
  std::vector<std::deque<Ctx>> owned(kClients);
  std::vector<long> serial(kClients, 0);
  std::mutex firstMu;
  std::set<std::string> firstWrites;  // names whose first save may be on its way

  for (int round = 0; round < rounds_; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto srv = start();
    ASSERT_TRUE(srv->ready()) << srv->stderrText();
    checkService(*srv, pointers(owned));

    Trigger trigger;
    if (uniform(rng_, 0, 99) < 60) {
      // The first file event of a new context is its first save.
      trigger.onFile = [&](const std::string& file) {
        std::lock_guard lock(firstMu);
        return firstWrites.erase(contextOfFile(file)) > 0;
      };
      trigger.delay = microseconds(uniform(rng_, 0, 1) == 0 ? 0 : uniform(rng_, 0, 2000));
    } else {
      trigger.afterSends = uniform(rng_, 1, 20);
      trigger.delay = microseconds(uniform(rng_, 0, 30000));
    }
    std::vector<unsigned> seeds;
    for (int c = 0; c < kClients; ++c) seeds.push_back(rng_());
    killDuring(*srv, kClients, [&](int c, Traffic& t) {
      std::mt19937 rng(seeds[c]);
      HttpClient http;
      while (!t.stop.load()) {
        std::vector<Ctx*> usable;
        for (Ctx& ctx : owned[c]) {
          if (!ctx.broken) usable.push_back(&ctx);
        }
        Ctx* ctx = nullptr;
        if (usable.empty() || uniform(rng, 0, 99) < 60) {
          const long n = serial[c]++;
          owned[c].push_back(Ctx{static_cast<int>(n % kVaultcases),
                                 "new-" + std::to_string(c) + "-" + std::to_string(n),
                                 (n + c) % 2 == 0});
          ctx = &owned[c].back();
          std::lock_guard lock(firstMu);
          firstWrites.insert(ctx->name);
        } else {
          ctx = usable[uniform(rng, 0, static_cast<int>(usable.size()) - 1)];
        }
        const size_t size = uniform(rng, 0, 9) == 0 ? bodySize(rng, 256 * kKiB, 4 * kMiB)
                                                     : bodySize(rng, kKiB, 256 * kKiB);
        const long value = serial[c]++ * kClients + c;
        if (!update(http, *srv, *ctx, value, size, t)) return;
      }
    }, trigger);
    {
      std::lock_guard lock(firstMu);
      firstWrites.clear();
    }
  }
  auto srv = start();
  ASSERT_TRUE(srv->ready()) << srv->stderrText();
  checkService(*srv, pointers(owned), /*all=*/true);
}

// Bodies from 1 KiB to 48 MiB, killed while a large one is being written.
TEST_F(CrashE2E, LargeBodies) {
  constexpr int kClients = 2;
  constexpr size_t kHuge = 48 * kMiB;
  std::vector<std::deque<Ctx>> owned(kClients);
  for (int c = 0; c < kClients; ++c) owned[c].push_back(Ctx{c, "big-" + std::to_string(c), c == 0});
  std::vector<long> serial(kClients, 0);
  std::vector<std::atomic<size_t>> inFlight(kClients);

  for (int round = 0; round < rounds_; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto srv = start();
    ASSERT_TRUE(srv->ready()) << srv->stderrText();
    checkService(*srv, pointers(owned));
    for (int c = 0; c < kClients; ++c) {
      if (owned[c].back().broken) {
        owned[c].push_back(Ctx{c, "big-" + std::to_string(c) + "-" + std::to_string(round), c == 0});
      }
      inFlight[c] = 0;
    }

    // One round in sixteen, the middle one of a short run, sends 48 MiB.
    const bool huge = round % 16 == rounds_ / 2 % 16;
    const size_t largeFrom = huge ? kHuge : kMiB;
    Trigger trigger;
    if (huge || uniform(rng_, 0, 99) < 60) {
      trigger.onFile = [&, largeFrom](const std::string& file) {
        const std::string ctx = contextOfFile(file);
        for (int c = 0; c < kClients; ++c) {
          if (owned[c].back().name == ctx && inFlight[c].load() >= largeFrom) return true;
        }
        return false;
      };
      // About the time the write of the body takes.
      trigger.delay = microseconds(uniform(rng_, 0, static_cast<int>(largeFrom / kMiB) * 1000));
    } else {
      trigger.afterSends = uniform(rng_, 1, 6);
      trigger.delay = microseconds(uniform(rng_, 0, 200000));
    }
    std::vector<unsigned> seeds;
    for (int c = 0; c < kClients; ++c) seeds.push_back(rng_());
    killDuring(*srv, kClients, [&](int c, Traffic& t) {
      std::mt19937 rng(seeds[c]);
      HttpClient http;
      Ctx& ctx = owned[c].back();
      for (int i = 0; !t.stop.load(); ++i) {
        size_t size = bodySize(rng, kKiB, 8 * kMiB);
        if (huge && c == 0 && i == 1) size = kHuge;
        inFlight[c] = size;
        const long value = serial[c]++ * kClients + c;
        if (!update(http, *srv, ctx, value, size, t)) return;
      }
    }, trigger);
  }
  auto srv = start();
  ASSERT_TRUE(srv->ready()) << srv->stderrText();
  checkService(*srv, pointers(owned), /*all=*/true);
}

// A kill inside a save, and another inside the first save after the
// restart, of one context: the second save must not give up the revision
// that survived the first kill.
TEST_F(CrashE2E, TwoKillsInARowDuringUpdatesOfOneContext) {
  std::vector<std::deque<Ctx>> owned(1);
  owned[0].push_back(Ctx{0, "twice", true});
  long serial = 0;

  for (int round = 0; round < rounds_; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto srv = start();
    ASSERT_TRUE(srv->ready()) << srv->stderrText();
    checkService(*srv, pointers(owned));
    if (owned[0].back().broken) {
      owned[0].push_back(Ctx{round % kVaultcases, "twice-" + std::to_string(round), round % 2 == 0});
    }
    Ctx& ctx = owned[0].back();

    // Even rounds kill at a save a few updates in (a save shows two to
    // four file events: its temporary file, the cold backup's refresh, the
    // rotation, the rename into place), so also right after a rotation,
    // while the new list waits under its temporary name; odd rounds at the
    // very first save after the restart that the previous round's kill
    // caused.
    const int event = round % 2 == 0 ? uniform(rng_, 2, 14) : 1;
    auto seen = std::make_shared<int>(0);
    Trigger trigger;
    trigger.onFile = [&ctx, seen, event](const std::string& file) {
      return savedFileOf(file, ctx.name) && ++*seen == event;
    };
    trigger.delay = microseconds(uniform(rng_, 0, 1500));
    const unsigned seed = rng_();
    killDuring(*srv, 1, [&](int, Traffic& t) {
      std::mt19937 rng(seed);
      HttpClient http;
      while (!t.stop.load()) {
        if (!update(http, *srv, ctx, serial++, bodySize(rng, 256 * kKiB, 4 * kMiB), t)) return;
      }
    }, trigger);
  }
  auto srv = start();
  ASSERT_TRUE(srv->ready()) << srv->stderrText();
  checkService(*srv, pointers(owned), /*all=*/true);
}

// Transactions started, rolled back and finished between updates, killed
// mostly the moment a snapshot appears: between the snapshot and the
// journal save that records its owner.
TEST_F(CrashE2E, TransactionsKilledBetweenSnapshotAndJournal) {
  constexpr int kClients = 3;
  struct Client {
    std::string owner;
    bool open = false;       // a start answered 200, not yet ended
    long snapshot = kNone;   // what a rollback of it brings back
    Pending pending = Pending::None;
  };
  std::vector<std::deque<Ctx>> owned(kClients);
  std::vector<Client> clients(kClients);
  for (int c = 0; c < kClients; ++c) {
    owned[c].push_back(Ctx{c % kVaultcases, "txn-" + std::to_string(c), c % 2 == 0});
    clients[c].owner = "owner-" + std::to_string(c);
  }
  std::vector<long> serial(kClients, 0);
  int orphans = 0, openAcrossKills = 0;

  auto txnHeaders = [&](int c) {
    return Headers{{"VaultcasePath", vcPaths_[owned[c].back().vc]},
                   {"TransactionOwner", clients[c].owner}};
  };
  auto txnUrl = [&](const ServiceProcess& srv, int c, const std::string& op) {
    return srv.url("/" + owned[c].back().name + "/transaction/" + op);
  };

  for (int round = 0; round <= rounds_; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto srv = start();
    ASSERT_TRUE(srv->ready()) << srv->stderrText();
    checkService(*srv, pointers(owned), /*all=*/round == rounds_);

    // Brings each transaction whose request the kill cut short to a known
    // end. Finishing tells the states apart: 200 it was open, 404 it had
    // ended, 409 its start died before the journal recorded the owner and
    // left an orphan, which the next start reverts to its snapshot: the
    // value the context holds.
    for (int c = 0; c < kClients; ++c) {
      Client& cl = clients[c];
      Ctx& ctx = owned[c].back();
      if (cl.pending == Pending::None || cl.pending == Pending::Update) {
        openAcrossKills += cl.open;
        cl.pending = Pending::None;
        continue;
      }
      cl.pending = Pending::None;
      cl.open = false;
      HttpResponse r = testsupport::httpRequest("POST", txnUrl(*srv, c, "finish"), "", txnHeaders(c));
      if (r.status == 409) {
        ++orphans;
        r = testsupport::httpRequest("POST", txnUrl(*srv, c, "start"), "", txnHeaders(c));
        EXPECT_EQ(r.status, 200) << ctx.name << ": " << r.body;
        ctx.touched = true;
        checkContext(*srv, ctx);
        r = testsupport::httpRequest("POST", txnUrl(*srv, c, "finish"), "", txnHeaders(c));
      }
      EXPECT_TRUE(r.status == 200 || r.status == 404) << ctx.name << ": " << r.status << " " << r.body;
    }
    if (round == rounds_) {
      // The journal still records every acknowledged start.
      for (int c = 0; c < kClients; ++c) {
        if (!clients[c].open) continue;
        HttpResponse r = testsupport::httpRequest("POST", txnUrl(*srv, c, "finish"), "", txnHeaders(c));
        if (r.status != 200) {
          ++fig_.losses;
          ADD_FAILURE() << "open transaction on " << owned[c].back().name << ": finish answered "
                        << r.status << " " << r.body;
        }
      }
      break;
    }

    Trigger trigger;
    const int mode = uniform(rng_, 0, 99);
    if (mode < 20) {
      // A temporary file of a context: inside the writing of a snapshot, a
      // restored snapshot or an update.
      trigger.onFile = [](const std::string& file) {
        return file.rfind("txn-", 0) == 0 && file.find('#') != std::string::npos;
      };
      trigger.delay = microseconds(uniform(rng_, 0, 1000));
    } else if (mode < 65) {
      trigger.onFile = [](const std::string& file) {
        return file.size() > 9 && file.compare(file.size() - 9, 9, ".rollback") == 0;
      };
      // At once, to land inside the writing of the snapshot where that
      // makes the name appear, or just after it; else a little later.
      trigger.delay = microseconds(uniform(rng_, 0, 1) == 0 ? 0 : uniform(rng_, 0, 3000));
    } else {
      trigger.afterSends = uniform(rng_, 1, 15);
      trigger.delay = microseconds(uniform(rng_, 0, 20000));
    }
    std::vector<unsigned> seeds;
    for (int c = 0; c < kClients; ++c) seeds.push_back(rng_());
    killDuring(*srv, kClients, [&](int c, Traffic& t) {
      std::mt19937 rng(seeds[c]);
      HttpClient http;
      Client& cl = clients[c];
      Ctx& ctx = owned[c].back();
      while (!t.stop.load()) {
        const int dice = uniform(rng, 0, 99);
        Pending action = Pending::Update;
        if (!cl.open && dice < 35) action = Pending::Start;
        if (cl.open && dice < 20) action = Pending::Rollback;
        if (cl.open && dice >= 20 && dice < 35) action = Pending::Finish;
        if (action == Pending::Update) {
          const long value = serial[c]++ * kClients + c;
          cl.pending = Pending::Update;
          if (!update(http, *srv, ctx, value, bodySize(rng, 4 * kKiB, 2 * kMiB), t)) return;
          cl.pending = Pending::None;
          continue;
        }
        const char* op = action == Pending::Start      ? "start"
                         : action == Pending::Rollback ? "rollback"
                                                       : "finish";
        cl.pending = action;
        if (action == Pending::Rollback) ctx.touched = true;
        t.sent.fetch_add(1);
        HttpResponse r = http.request("POST", txnUrl(*srv, c, op), "", txnHeaders(c));
        if (r.status == 0) {
          if (action == Pending::Rollback) ctx.maybe = cl.snapshot;
          return;
        }
        if (r.status != 200) {
          // An acknowledged start that a restart forgot, or a lost snapshot.
          clientLosses_.fetch_add(1);
          ADD_FAILURE() << op << " on " << ctx.name << " answered " << r.status << ": " << r.body;
          return;
        }
        cl.pending = Pending::None;
        txnAcked_.fetch_add(1);
        if (action == Pending::Start) {
          cl.open = true;
          cl.snapshot = ctx.exact;
        } else {
          cl.open = false;
          if (action == Pending::Rollback) ctx.exact = cl.snapshot;
        }
      }
    }, trigger);
  }
  std::cout << "[  KILLS   ] orphans reverted " << orphans << ", transactions open across kills "
            << openAcrossKills << std::endl;
}

}  // namespace
