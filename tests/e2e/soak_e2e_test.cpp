// Concurrency soak against the real binary: 64 clients do mixed work on 8
// vaultcases for a bounded time (OSTREL_SOAK_SECONDS, default 5), each
// vaultcase named by two path texts ("/vc" and "/vc/"). A watchdog fails the
// run and dumps the server's threads when no request completes for
// OSTREL_SOAK_STALL_SECONDS (default 20) while some are outstanding.
// Afterwards every context loads, the journal names exactly the rollback
// files on disk, and after a restart clearing each owner leaves none.
//
// Built with -DOSTREL_SANITIZE=thread, the server runs under TSan with
// halt_on_error: a report ends it, and the test fails.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hxutil/base64.h"
#include "hxutil/json/value.h"
#include "hxutil/paths.h"
#include "support/http_client.h"
#include "support/service_process.h"
#include "support/files.h"

namespace {

using testsupport::HttpClient;
using testsupport::HttpResponse;
using testsupport::ServiceProcess;
using Headers = std::vector<std::pair<std::string, std::string>>;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Each client thread gets its own HTTP client and a random generator seeded from its index, so
// each run repeats its choices, though not their interleaving.
constexpr int kClients = 64;
// Vaultcases are created by SetUp as directories vc0 to vc7 under root_, with ids soak-0 to
// soak-7.
constexpr int kVaultcases = 8;
constexpr int kKeyedFrom = 6;  // vaultcases 6 and 7 carry the key traffic
// Clients work on contexts ctx0 to ctx5; the final check also reads "version", as index kContexts.
constexpr int kContexts = 6;

// An unset, empty, non-numeric or non-positive value yields the fallback, since atoi gives 0 for
// text it cannot read: "abc" or "0" for OSTREL_SOAK_SECONDS both give 5.
int envSeconds(const char* name, int fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  int n = std::atoi(v);
  return n > 0 ? n : fallback;
}

using testsupport::slurp;

// Returns everything the shell command wrote to stdout, or an empty string if popen fails; the
// command's exit status is discarded.
std::string runCommand(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// Every thread's stack: gdb when it is installed, else the kernel's view.
std::string dumpThreads(pid_t pid) {
  // gdb runs under a 120 s timeout so a hung attach cannot hold the watchdog forever; its stderr
  // is merged so attach errors appear in the dump.
  if (::access("/usr/bin/gdb", X_OK) == 0) {
    return runCommand("timeout 120 gdb -batch -p " + std::to_string(pid) +
                      " -ex 'thread apply all bt' 2>&1");
  }
  std::string out;
  const std::string taskDir = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  // The error_code form means an unreadable task directory yields an empty dump instead of
  // throwing inside the watchdog.
  for (const auto& task : fs::directory_iterator(taskDir, ec)) {
    const std::string t = task.path().string();
    out += "--- task " + task.path().filename().string() + " (" + slurp(t + "/comm");
    // comm ends with a newline; dropping it closes the name inside the parentheses.
    out.pop_back();
    out += ") wchan=" + slurp(t + "/wchan") + "\n" + slurp(t + "/stack");
  }
  return out;
}

// A vaultcase under test: its directory, the id it is initialised with, and whether its traffic
// includes setting and deleting a key.
struct Vaultcase {
  std::string path;  // clean, no trailing "/"
  std::string id;
  bool keyed = false;
  // Gives the two texts that name the same vaultcase: "/r/vc3" unchanged, or "/r/vc3/" with slash
  // set.
  std::string text(bool slash) const { return slash ? path + "/" : path; }
};

// opName's table and the perOp counters are indexed by these values, so the order and count of
// fourteen must stay in step with both.
enum class Op {
  UpdateByPath,
  UpdateById,
  ReadByPath,
  ReadById,
  List,
  Start,
  Rollback,
  Finish,
  Clear,
  Key,
  Directory,
  Rescan,
  Identifier,
  Version,
};

// Cumulative weights of the operations, out of 100.
const std::vector<std::pair<Op, int>> kMix = {
    {Op::UpdateByPath, 18}, {Op::UpdateById, 28}, {Op::ReadByPath, 40}, {Op::ReadById, 50},
    {Op::List, 56},         {Op::Start, 66},      {Op::Rollback, 72},   {Op::Finish, 78},
    {Op::Clear, 80},        {Op::Key, 86},        {Op::Directory, 88},  {Op::Rescan, 90},
    {Op::Identifier, 95},   {Op::Version, 100},
};

// The table holds one name per Op in declaration order; indexing by the enum value relies on that.
const char* opName(Op op) {
  static const char* names[] = {"update-by-path", "update-by-id", "read-by-path", "read-by-id",
                                "list",           "start",        "rollback",     "finish",
                                "clear",          "key",          "directory",    "rescan",
                                "identifier",     "version"};
  return names[static_cast<int>(op)];
}

// Whether `status` is a sound answer. A keyed vaultcase may hold files
// written before or after its key came and went, which then fail to load
// (500), and its identifier may drop out of the index (404).
bool acceptable(Op op, bool keyed, long status) {
  // Whether status equals any code in the list.
  auto any = [&](std::initializer_list<long> set) {
    for (long s : set) {
      if (s == status) return true;
    }
    return false;
  };
  // A status of 0 is never accepted, whatever the operation.
  if (status == 0) return false;
  // On a keyed vaultcase only listing and key changes must succeed; every other operation, Rescan
  // included, may also meet 404, 409 or 500.
  if (keyed) {
    switch (op) {
      case Op::List:
      case Op::Key: return status == 200;
      default: return any({200, 404, 409, 500});
    }
  }
  switch (op) {
    case Op::UpdateByPath:
    case Op::UpdateById:
    case Op::List:
    case Op::Clear:
    case Op::Key:
    case Op::Directory:
    case Op::Identifier: return status == 200;
    case Op::ReadByPath:
    case Op::ReadById:
    case Op::Version: return any({200, 404});
    case Op::Start: return any({200, 409});
    case Op::Rollback:
    case Op::Finish: return any({200, 404, 409});
    // Rescan asks for an id built to match no vaultcase, so only 404 is sound.
    case Op::Rescan: return status == 404;
  }
  // Reached only for a value outside the enumeration.
  return false;
}

// Counts requests in flight and the moment the last one completed.
struct Progress {
  // The watchdog reports a stall only while this is above zero.
  std::atomic<int> outstanding{0};
  // Milliseconds on the steady clock at the latest completion; seeded before clients start so the
  // first stall window counts from then.
  std::atomic<int64_t> lastDoneMs{0};
  std::atomic<long> completed{0};

  // Only differences between these values are used, so the steady clock's epoch does not matter,
  // and wall-clock changes cannot fake a stall.
  static int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
        .count();
  }
};

// Every unacceptable answer is counted, but only the first 20 texts are kept, so a broken run does
// not flood the log.
struct Failures {
  std::mutex mu;
  long count = 0;
  std::vector<std::string> examples;
  void add(std::string what) {
    std::lock_guard lock(mu);
    if (++count <= 20) examples.push_back(std::move(what));
  }
};

class SoakE2E : public ::testing::Test {
 protected:
  // Fresh root and home directories per test; eight vaultcase directories are made up front, those
  // from kKeyedFrom on marked keyed.
  void SetUp() override {
    root_ = std::make_unique<testsupport::TempDir>();
    home_ = std::make_unique<testsupport::TempDir>();
    for (int i = 0; i < kVaultcases; i++) {
      Vaultcase vc;
      // A cleaned path makes text(false) the canonical form, and text(true) differs from it only
      // by the trailing slash.
      vc.path = hxutil::cleanPath(root_->sub("vc" + std::to_string(i)));
      vc.id = "soak-" + std::to_string(i);
      vc.keyed = i >= kKeyedFrom;
      ASSERT_EQ(::mkdir(vc.path.c_str(), 0700), 0);
      vcs_.push_back(vc);
    }
  }

  testsupport::EnvChanges childEnv() const {
    // Only a TSan build reads these; halting makes a report end the process.
    return {{"TSAN_OPTIONS", "halt_on_error=1 exitcode=66 second_deadlock_stack=1"}};
  }

  // Failure to become ready is recorded with EXPECT, so the caller still gets the process to
  // assert on or read stderr from.
  std::unique_ptr<ServiceProcess> start() {
    auto p = std::make_unique<ServiceProcess>(home_->path(), std::vector<std::string>{},
                                              true, childEnv());
    EXPECT_TRUE(p->ready()) << p->stderrText();
    return p;
  }

  // Looks in the server's stderr for ThreadSanitizer, AddressSanitizer or undefined-behaviour
  // reports; any one fails the test even if the process lived on.
  static void expectNoSanitizerReport(ServiceProcess& p) {
    const std::string err = p.stderrText();
    EXPECT_EQ(err.find("WARNING: ThreadSanitizer"), std::string::npos) << err;
    EXPECT_EQ(err.find("ERROR: AddressSanitizer"), std::string::npos) << err;
    EXPECT_EQ(err.find("runtime error:"), std::string::npos) << err;
  }

  std::unique_ptr<testsupport::TempDir> root_;
  std::unique_ptr<testsupport::TempDir> home_;
  std::vector<Vaultcase> vcs_;
};

std::string contextName(int i) { return "ctx" + std::to_string(i); }

// Random text, now and then with bytes that are not UTF-8, or large.
std::string randomBody(std::mt19937& rng) {
  // One draw in twenty appends bytes that are not UTF-8 and one in twenty appends 64 KiB; the rest
  // stay small JSON.
  std::uniform_int_distribution<int> kind(0, 19);
  int k = kind(rng);
  // The leading random number makes successive writes to a context differ.
  std::string s = "{\"n\":" + std::to_string(rng()) + ",\"t\":\"<&>\"}";
  if (k == 0) s += "\xff\xfe bad \xc3";
  if (k == 1) s += std::string(64 * 1024, 'x');
  return s;
}

// What a plain context file holds: a JSON array of strings. It may be
// empty: a transaction started on a context without files and then rolled
// back leaves exactly "[]".
bool isContextFile(const hxutil::Json& doc) {
  // An empty array passes, because all_of over no elements is true.
  return doc.is_array() &&
         std::all_of(doc.begin(), doc.end(), [](const hxutil::Json& e) { return e.is_string(); });
}

}  // namespace

// Pins the empty-array case that isContextFile must accept, then checks that it rejects an object,
// arrays holding non-strings and a bare string.
TEST_F(SoakE2E, RolledBackStartOnAnEmptyContextLeavesAnEmptyArray) {
  auto service = start();
  const Vaultcase& vc = vcs_[0];
  // metadata2 is made by hand because this test never calls init; the context file appears only
  // through the transaction.
  ASSERT_EQ(::mkdir((vc.path + "/metadata2").c_str(), 0700), 0);
  const Headers tx = {{"VaultcasePath", vc.path}, {"TransactionOwner", "soak"}};
  HttpClient c;
  ASSERT_EQ(c.request("POST", service->url("/ctx0/transaction/start"), "", tx).status, 200);
  ASSERT_EQ(c.request("POST", service->url("/ctx0/transaction/rollback"), "", tx).status, 200);
  const std::string text = slurp(vc.path + "/metadata2/ctx0");
  EXPECT_EQ(text, "[]");
  auto [doc, err] = hxutil::parseJson(text);
  EXPECT_FALSE(err) << err.text();
  EXPECT_TRUE(isContextFile(doc)) << text;
  for (const char* bad : {"{}", "[1]", "[\"a\",null]", "\"a\""}) {
    EXPECT_FALSE(isContextFile(hxutil::parseJson(bad).value)) << bad;
  }
}

TEST_F(SoakE2E, MixedTrafficOnEightVaultcases) {
  // Soak length and stall threshold come from the environment, with defaults of 5 s and 20 s.
  const int seconds = envSeconds("OSTREL_SOAK_SECONDS", 5);
  const int stallSeconds = envSeconds("OSTREL_SOAK_STALL_SECONDS", 20);

  auto service = start();
  ASSERT_TRUE(service->ready());
  {
    HttpClient c;
    // root_ is registered so the vaultcases beneath it can be found; each is then initialised with
    // its id and path.
    ASSERT_EQ(c.request("POST", service->url("/directories/add"),
                        "{\"Path\":\"" + root_->path() + "\"}")
                  .status,
              200);
    for (const auto& vc : vcs_) {
      HttpResponse r = c.request("POST", service->url("/" + vc.id + "/init"), "",
                                 {{"VaultcasePath", vc.path}});
      ASSERT_EQ(r.status, 200) << r.body;
    }
  }

  // Plain vaultcases share four owners and keyed ones two others, so the final clearing by the
  // plain owners leaves keyed transactions alone.
  const std::vector<std::string> owners = {"owner-0", "owner-1", "owner-2", "owner-3"};
  const std::vector<std::string> keyOwners = {"kowner-0", "kowner-1"};
  std::map<int, std::string> keyBodies;
  // Each keyed vaultcase gets a fixed 32-byte key of one repeated letter: 'A' + 6 gives 'G' for
  // vc6, 'H' for vc7.
  for (int i = kKeyedFrom; i < kVaultcases; i++) {
    keyBodies[i] = "{\"KeyBytes\":\"" +
                   hxutil::base64Encode(std::string(32, static_cast<char>('A' + i))) + "\"}";
  }

  Progress progress;
  Failures failures;
  std::atomic<bool> stop{false};
  std::atomic<bool> stalled{false};
  // One counter per Op value; the 14 must match the enumeration.
  std::atomic<long> perOp[14];
  progress.lastDoneMs = Progress::nowMs();

  // The clients never touch `service`, which the watchdog may kill.
  const std::string base = service->url("");
  // A single deadline, fixed before any thread starts, is shared by all clients.
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  auto client = [&](int t) {
    // The seed is t * 7919 + 17, for example 15855 for client 2.
    std::mt19937 rng(static_cast<unsigned>(t * 7919 + 17));
    HttpClient http;
    std::uniform_int_distribution<int> pct(0, 99), vcPick(0, kVaultcases - 1),
        ctxPick(0, kContexts - 1), coin(0, 1);
    long n = 0;
    while (!stop.load() && Clock::now() < deadline) {
      // The first entry whose cumulative bound exceeds the roll wins: 45 passes ReadByPath's 40
      // and falls under ReadById's 50, so it reads by id; 99 reaches Version.
      const int roll = pct(rng);
      Op op = Op::Version;
      for (const auto& [o, upTo] : kMix) {
        if (roll < upTo) {
          op = o;
          break;
        }
      }
      const Vaultcase& vc = vcs_[static_cast<size_t>(vcPick(rng))];
      // The index is recovered from the element's address so keyBodies can be looked up by
      // position.
      const int vcIndex = static_cast<int>(&vc - vcs_.data());
      const std::string text = vc.text(coin(rng) == 1);
      const std::string ctx = contextName(ctxPick(rng));
      const auto& ownerSet = vc.keyed ? keyOwners : owners;
      const std::string owner = ownerSet[rng() % ownerSet.size()];
      const Headers byPath = {{"VaultcasePath", text}};
      const Headers tx = {{"VaultcasePath", text}, {"TransactionOwner", owner}};
      // Key operations on plain vaultcases become listings, so keys exist only on the keyed pair;
      // the counters then record List.
      if (op == Op::Key && !vc.keyed) op = Op::List;

      std::string method = "GET", path, body;
      Headers headers;
      switch (op) {
        case Op::UpdateByPath:
          // Update by path names the vaultcase through VaultcasePath; update by id sends no header
          // and relies on the id in the URL.
          method = "POST", path = "/" + ctx, body = randomBody(rng), headers = byPath;
          break;
        case Op::UpdateById:
          method = "POST", path = "/" + vc.id + "/" + ctx, body = randomBody(rng);
          break;
        case Op::ReadByPath: path = "/" + ctx, headers = byPath; break;
        case Op::ReadById: path = "/" + vc.id + "/" + ctx; break;
        case Op::List: path = "/list", headers = byPath; break;
        case Op::Start: method = "POST", path = "/" + ctx + "/transaction/start", headers = tx; break;
        case Op::Rollback:
          method = "POST", path = "/" + ctx + "/transaction/rollback", headers = tx;
          break;
        case Op::Finish: method = "POST", path = "/" + ctx + "/transaction/finish", headers = tx; break;
        case Op::Clear:
          // Clear sends only the owner, so it acts on that owner's transactions in every
          // vaultcase.
          method = "POST", path = "/transaction/clear", headers = {{"TransactionOwner", owner}};
          break;
        case Op::Key:
          // Only the clean text's key applies to files; the other is a
          // second registry entry that matches nothing.
          if (coin(rng) == 1) {
            // Only keyed vaultcases reach here, whose indexes, 6 and 7, keyBodies holds.
            method = "POST", body = keyBodies[vcIndex];
          } else {
            method = "DELETE";
          }
          path = "/encrypt", headers = byPath;
          break;
        case Op::Directory: {
          // Add and withdraw a directory of this client's own; the
          // registered root is never touched.
          const std::string extra = "{\"Path\":\"" + root_->sub("extra-" + std::to_string(t)) + "\"}";
          // Add or delete is chosen at random, so a client may delete a directory it never added;
          // for plain vaultcases acceptable still requires 200.
          method = "POST", path = (coin(rng) == 1 ? "/directories/add" : "/directories/delete");
          body = extra;
          break;
        }
        case Op::Rescan:
          // The id includes the client and iteration, so it never names a registered vaultcase.
          path = "/unknown-" + std::to_string(t) + "-" + std::to_string(n) + "/" + ctx;
          break;
        case Op::Identifier:
          // Keyed vaultcases only read their id; plain ones may also set it to the id given at
          // init.
          if (vc.keyed || coin(rng) == 1) {
            path = "/id", headers = byPath;
          } else {
            method = "POST", path = "/id", body = "\"" + vc.id + "\"", headers = byPath;
          }
          break;
        case Op::Version:
          if (coin(rng) == 1) {
            method = "POST", body = "{\"v\":" + std::to_string(n) + "}";
          }
          path = "/version", headers = byPath;
          break;
      }

      // The counter rises before sending and falls after the answer, so a hung request keeps the
      // watchdog armed.
      progress.outstanding++;
      HttpResponse r = http.request(method, base + path, body, headers);
      progress.outstanding--;
      // Failed requests also count as completions: the watchdog measures progress, not success.
      progress.lastDoneMs = Progress::nowMs();
      progress.completed++;
      perOp[static_cast<int>(op)]++;
      n++;
      // Once stop is set the server may have been killed, so later answers are not judged.
      if (stop.load()) break;  // the watchdog pulled the plug
      const bool ok = acceptable(op, vc.keyed, r.status);
      if (!ok) {
        failures.add(std::string(opName(op)) + " " + method + " " + path + " on " + text +
                     " -> " + std::to_string(r.status) + " " + r.body + r.error);
      }
    }
  };

  // Polls every 200 ms. With the default of 20 s, 20001 ms without a completion while 3 requests
  // are outstanding counts as a stall. The threads are dumped before the kill because the dump
  // needs the live process.
  std::thread watchdog([&] {
    while (!stop.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      const int64_t idleMs = Progress::nowMs() - progress.lastDoneMs.load();
      if (progress.outstanding.load() > 0 && idleMs > int64_t{stallSeconds} * 1000) {
        stalled = true;
        std::string dump = dumpThreads(service->pid());
        ADD_FAILURE() << "No request completed for " << stallSeconds << " s with "
                      << progress.outstanding.load()
                      << " outstanding: deadlock suspected. Server threads:\n"
                      << dump;
        stop = true;
        service->kill();  // releases the clients that wait
        return;
      }
      // A dead server is reported once here; clients then record their own failed requests until
      // the deadline.
      if (!service->running()) {
        ADD_FAILURE() << "the service ended during the soak:\n" << service->stderrText();
        stop = true;
        return;
      }
    }
  });

  std::vector<std::thread> clients;
  for (int t = 0; t < kClients; t++) clients.emplace_back(client, t);
  for (auto& c : clients) c.join();
  // Set after the clients finish, so the watchdog leaves its loop on its next poll.
  stop = true;
  watchdog.join();
  // A stall ends the test here, since the later checks need a running service.
  ASSERT_FALSE(stalled.load());
  ASSERT_TRUE(service->running()) << service->stderrText();
  expectNoSanitizerReport(*service);

  std::cout << "soak: " << progress.completed.load() << " requests in " << seconds << " s by "
            << kClients << " clients;";
  for (int i = 0; i < 14; i++) std::cout << " " << opName(static_cast<Op>(i)) << "=" << perOp[i];
  std::cout << std::endl;
  {
    // Besides the count, each kept example is reported as a failure of its own.
    std::lock_guard lock(failures.mu);
    EXPECT_EQ(failures.count, 0);
    for (const auto& e : failures.examples) ADD_FAILURE() << e;
  }

  // Every context of a plain vaultcase loads, by either text and by id, and
  // the files themselves parse; no vaultcase lock is left held.
  HttpClient c;
  // Run once after the soak and again after the restart.
  auto checkPlainContextsLoad = [&](ServiceProcess& svc) {
    for (const auto& vc : vcs_) {
      if (vc.keyed) continue;
      // When i equals kContexts, "version" is read as an extra context name.
      for (int i = 0; i <= kContexts; i++) {
        const std::string ctx = i < kContexts ? contextName(i) : "version";
        for (bool slash : {false, true}) {
          // 404 is allowed for a context that no client ever wrote.
          HttpResponse r = c.request("GET", svc.url("/" + ctx), "", {{"VaultcasePath", vc.text(slash)}});
          EXPECT_TRUE(r.status == 200 || r.status == 404)
              << vc.text(slash) << " " << ctx << " -> " << r.status << " " << r.body;
        }
        HttpResponse r = c.request("GET", svc.url("/" + vc.id + "/" + ctx));
        EXPECT_TRUE(r.status == 200 || r.status == 404) << vc.id << "/" << ctx << " -> " << r.status;
        const std::string file = vc.path + "/metadata2/" + ctx;
        // The file is parsed directly only when it exists.
        if (::access(file.c_str(), F_OK) == 0) {
          auto [doc, err] = hxutil::parseJson(slurp(file));
          EXPECT_FALSE(err) << file << ": " << err.text();
          EXPECT_TRUE(isContextFile(doc)) << file << ": " << slurp(file);
        }
      }
      // Listing by the clean path must succeed on every plain vaultcase.
      EXPECT_EQ(c.request("GET", svc.url("/list"), "", {{"VaultcasePath", vc.path}}).status, 200);
    }
    // A keyed vaultcase answers too (its files may not decrypt).
    for (const auto& vc : vcs_) {
      if (!vc.keyed) continue;
      // Keyed vaultcases may answer 500 when their files do not decrypt.
      HttpResponse r = c.request("GET", svc.url("/ctx0"), "", {{"VaultcasePath", vc.path}});
      EXPECT_TRUE(r.status == 200 || r.status == 404 || r.status == 500) << r.status;
    }
  };
  checkPlainContextsLoad(*service);

  // The journal parses and names exactly the rollback files on disk, one
  // entry for each.
  auto rollbackFiles = [&] {
    // Paths are cleaned so they compare equal to the journal-derived names; a missing metadata2 is
    // skipped through the error_code.
    std::set<std::string> files;
    for (const auto& vc : vcs_) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(vc.path + "/metadata2", ec)) {
        const std::string name = e.path().filename().string();
        if (name.ends_with(".rollback")) files.insert(hxutil::cleanPath(e.path().string()));
      }
    }
    return files;
  };
  // The journal maps each owner to entries keyed "<vaultcase text>:<context>". Each entry maps to
  // that vaultcase's metadata2/<context>.rollback and is counted per file: key "/r/vc2:ctx4"
  // counts "/r/vc2/metadata2/ctx4.rollback".
  auto journalFiles = [&](std::map<std::string, int>& perFile) {
    const std::string text = slurp(home_->sub("knownTransactions.json"));
    auto [doc, err] = hxutil::parseJson(text);
    EXPECT_FALSE(err) << text;
    EXPECT_TRUE(doc.is_object()) << text;
    // With a broken journal perFile stays empty, so every rollback file on disk is then reported
    // as well.
    if (err || !doc.is_object()) return;
    for (const auto& [owner, entries] : doc.items()) {
      ASSERT_TRUE(entries.is_object()) << text;
      for (const auto& [key, info] : entries.items()) {
        const std::string context = info.at("Context").get<std::string>();
        EXPECT_EQ(info.at("Owner").get<std::string>(), owner);
        ASSERT_TRUE(key.ends_with(":" + context)) << key;
        // Strips ":" and the context, leaving the vaultcase text.
        const std::string vcText = key.substr(0, key.size() - context.size() - 1);
        perFile[hxutil::joinPath({vcText, "metadata2", context + ".rollback"})]++;
      }
    }
  };
  size_t openAtEnd = 0;
  {
    std::map<std::string, int> perFile;
    journalFiles(perFile);
    std::set<std::string> onDisk = rollbackFiles();
    openAtEnd = onDisk.size();
    // Each journal entry's file must be named once and exist; each file on disk must appear in the
    // journal.
    for (const auto& [file, count] : perFile) {
      EXPECT_EQ(count, 1) << file << " is named by " << count << " journal entries";
      EXPECT_TRUE(onDisk.count(file)) << file << " is in the journal but not on disk";
    }
    for (const auto& file : onDisk) {
      EXPECT_TRUE(perFile.count(file)) << file << " is on disk but not in the journal";
    }
  }
  std::cout << "soak: " << openAtEnd << " transactions left open" << std::endl;

  // Across a restart the journal still accounts for every open transaction:
  // clearing each owner reverts all of them on the plain vaultcases.
  service->kill();
  service->wait();
  expectNoSanitizerReport(*service);
  service = start();
  ASSERT_TRUE(service->ready());
  // Only plain owners are cleared; keyed owners' transactions may survive, which the check below
  // allows.
  for (const auto& owner : owners) {
    HttpResponse r = c.request("POST", service->url("/transaction/clear"), "",
                               {{"TransactionOwner", owner}});
    EXPECT_EQ(r.status, 200) << owner << ": " << r.body;
  }
  for (const auto& file : rollbackFiles()) {
    bool keyed = false;
    // A rollback file may remain only under a keyed vaultcase's directory.
    for (const auto& vc : vcs_) keyed = keyed || (vc.keyed && file.starts_with(vc.path + "/"));
    EXPECT_TRUE(keyed) << file << " survived the clearing of its owner";
  }
  checkPlainContextsLoad(*service);
  EXPECT_TRUE(service->running());
  expectNoSanitizerReport(*service);
}
