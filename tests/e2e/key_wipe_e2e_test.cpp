// A key handed to POST "/encrypt" leaves no copy in the service's memory
// once it is withdrawn, or once it was refused: neither its Base64 text nor
// its bytes. Scans the live process through /proc/<pid>/mem (needs root).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "hxutil/base64.h"
#include "support/http_client.h"
#include "support/service_process.h"

namespace {

using testsupport::httpRequest;
using testsupport::HttpResponse;
using testsupport::ServiceProcess;
using Headers = std::vector<std::pair<std::string, std::string>>;

std::string randomBytes(size_t n) {
  std::random_device rd;
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(rd() & 0xff);
  return out;
}

struct Needle {
  std::string name;
  std::string bytes;
};

struct Scan {
  std::vector<std::string> found;  // each needle found, with the address of its first hit
  uint64_t bytesRead = 0;          // ranges that cannot be read are skipped
};

// Searches the writable memory of `pid` for the needles. Mappings larger
// than 1 GiB (sanitizer shadow memory) are skipped: they hold no program
// data.
Scan findInMemory(pid_t pid, const std::vector<Needle>& needles) {
  Scan scan;
  std::vector<std::string>& found = scan.found;
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  const int mem = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (mem < 0 || !maps) {
    ADD_FAILURE() << "cannot read the memory of process " << pid;
    if (mem >= 0) ::close(mem);
    return scan;
  }
  size_t longest = 0;
  for (const Needle& n : needles) longest = std::max(longest, n.bytes.size());
  std::vector<bool> seen(needles.size(), false);

  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range, perms;
    fields >> range >> perms;
    if (perms.size() < 2 || perms[0] != 'r' || perms[1] != 'w') continue;
    const size_t dash = range.find('-');
    const uint64_t start = std::stoull(range.substr(0, dash), nullptr, 16);
    const uint64_t end = std::stoull(range.substr(dash + 1), nullptr, 16);
    if (end - start > (uint64_t{1} << 30)) continue;

    constexpr size_t kChunk = 1 << 20;
    std::string carry;  // the tail of the previous chunk, for hits across chunks
    std::string buf(kChunk, '\0');
    for (uint64_t at = start; at < end; at += kChunk) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(kChunk, end - at));
      const ssize_t got = ::pread(mem, buf.data(), want, static_cast<off_t>(at));
      if (got <= 0) {
        carry.clear();
        continue;
      }
      scan.bytesRead += static_cast<uint64_t>(got);
      const std::string window = carry + buf.substr(0, static_cast<size_t>(got));
      for (size_t i = 0; i < needles.size(); ++i) {
        const size_t pos = window.find(needles[i].bytes);
        if (!seen[i] && pos != std::string::npos) {
          seen[i] = true;
          std::ostringstream where;
          where << needles[i].name << " at 0x" << std::hex << (at - carry.size() + pos) << " in "
                << line;
          found.push_back(where.str());
        }
      }
      carry = window.substr(window.size() - std::min(window.size(), longest - 1));
    }
  }
  ::close(mem);
  return scan;
}

TEST(KeyWipeE2E, WithdrawnAndRefusedKeysLeaveNoCopyInMemory) {
  if (geteuid() != 0) GTEST_SKIP() << "reading another process's memory needs root";
  testsupport::TempDir home;
  testsupport::TempDir root;
  const std::string vc = root.sub("vc");
  ASSERT_EQ(mkdir(vc.c_str(), 0700), 0);
  const Headers byPath = {{"VaultcasePath", vc}};

  ServiceProcess service(home.path());
  ASSERT_TRUE(service.ready()) << service.stderrText();
  auto req = [&](const std::string& method, const std::string& path, const std::string& body = "") {
    HttpResponse r = httpRequest(method, service.url(path), body, byPath);
    EXPECT_NE(r.status, 0) << r.error;
    return r;
  };
  auto keyBody = [](const std::string& text) { return "{\"KeyBytes\":\"" + text + "\"}"; };
  ASSERT_EQ(req("POST", "/vc-1/init").status, 200);

  // The second half of each secret: a freed block's first bytes are taken
  // over by the allocator's bookkeeping, and the half that stays is what
  // leaks. Scanned after each step, before later requests of the same shape
  // can reuse the memory.
  auto half = [](const std::string& s) { return s.substr(s.size() / 2); };
  auto expectNoTrace = [&](const std::string& what, const std::string& text,
                           const std::string& bytes) {
    const Scan scan = findInMemory(
        service.pid(), {{what + " text", half(text)}, {what + " bytes", half(bytes)}});
    EXPECT_GT(scan.bytesRead, 0u) << what << ": the scan read nothing";
    EXPECT_TRUE(scan.found.empty()) << ::testing::PrintToString(scan.found);
  };

  // A key that is used, then withdrawn.
  const std::string used = randomBytes(32);
  const std::string usedText = hxutil::base64Encode(used);
  ASSERT_EQ(req("POST", "/encrypt", keyBody(usedText)).status, 200);
  ASSERT_EQ(req("POST", "/settings", "under the key").status, 200);
  ASSERT_EQ(req("GET", "/settings").body, "under the key");
  // While it is registered the service holds its bytes, and the scan must
  // see them: a scan that misses what is there proves nothing after.
  const Scan registered = findInMemory(service.pid(), {{"registered key bytes", half(used)}});
  EXPECT_GT(registered.bytesRead, 0u);
  EXPECT_EQ(registered.found.size(), 1u) << "the scan does not see the registered key";
  ASSERT_EQ(req("DELETE", "/encrypt").status, 200);
  expectNoTrace("withdrawn key", usedText, used);

  // Refused for its length.
  const std::string shortKey = randomBytes(20);
  const std::string shortText = hxutil::base64Encode(shortKey);
  HttpResponse refused = req("POST", "/encrypt", keyBody(shortText));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "Failed to parse request body: invalid key length 20\n");
  expectNoTrace("short key", shortText, shortKey);

  // Refused as Base64 at its last symbol, after the bytes before it were
  // decoded.
  const std::string badKey = randomBytes(33);
  std::string badText = hxutil::base64Encode(badKey);
  badText.back() = '*';
  HttpResponse undecodable = req("POST", "/encrypt", keyBody(badText));
  EXPECT_EQ(undecodable.status, 400);
  EXPECT_EQ(undecodable.body.rfind("Failed to parse request body: illegal base64 data", 0), 0u)
      << undecodable.body;
  expectNoTrace("undecodable key", badText.substr(0, badText.size() - 1), badKey.substr(0, 30));

  // A key text with JSON escapes ("\/" for each "/") is decoded piece by
  // piece; no partial copy may be left behind. Its "/" are made sure of.
  std::string escapedKey = randomBytes(32);
  escapedKey[3] = escapedKey[20] = escapedKey[29] = '\xff';  // "/" in the Base64 text
  const std::string escapedText = hxutil::base64Encode(escapedKey);
  ASSERT_NE(escapedText.find('/'), std::string::npos) << escapedText;
  std::string escapedJson;
  for (char ch : escapedText) escapedJson += ch == '/' ? std::string("\\/") : std::string(1, ch);
  ASSERT_EQ(req("POST", "/encrypt", keyBody(escapedJson)).status, 200);
  ASSERT_EQ(req("DELETE", "/encrypt").status, 200);
  expectNoTrace("escaped key", escapedText, escapedKey);
  // A partial copy holds a prefix of the text: look for its middle too.
  const Scan prefix = findInMemory(service.pid(), {{"escaped key prefix", escapedText.substr(16, 12)}});
  EXPECT_GT(prefix.bytesRead, 0u);
  EXPECT_TRUE(prefix.found.empty()) << ::testing::PrintToString(prefix.found);
}

}  // namespace
