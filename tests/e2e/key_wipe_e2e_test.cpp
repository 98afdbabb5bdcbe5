// A key handed to POST "/encrypt" leaves no copy in the service's memory
// once it is withdrawn, or once it was refused: neither its Base64 text nor
// its bytes. Scans the live process through /proc/<pid>/mem (needs root).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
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

// The runs of pages in [start, end) that hold data: in memory or swapped
// out. Any other page reads as zeros (or as its file): it holds no copy of
// anything the process was sent. The sanitizers reserve their shadow and
// metadata by the gigabyte and touch only what shadows used memory, so most
// of a sanitized process is skipped here unread.
std::vector<std::pair<uint64_t, uint64_t>> pagesWithData(int pagemap, uint64_t start,
                                                         uint64_t end) {
  constexpr uint64_t kPresent = uint64_t{1} << 63;
  constexpr uint64_t kSwapped = uint64_t{1} << 62;
  const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  std::vector<std::pair<uint64_t, uint64_t>> runs;
  std::vector<uint64_t> entries(4096);
  for (uint64_t at = start; at < end;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(entries.size(), (end - at) / page));
    const ssize_t got = ::pread(pagemap, entries.data(), want * sizeof(uint64_t),
                                static_cast<off_t>(at / page * sizeof(uint64_t)));
    if (got <= 0) break;
    const size_t n = static_cast<size_t>(got) / sizeof(uint64_t);
    for (size_t i = 0; i < n; ++i, at += page) {
      if ((entries[i] & (kPresent | kSwapped)) == 0) continue;
      if (!runs.empty() && runs.back().second == at) {
        runs.back().second = at + page;
      } else {
        runs.emplace_back(at, at + page);
      }
    }
  }
  return runs;
}

// Searches the writable memory of `pid` for the needles, page by page where
// the pages hold data. Mappings larger than 1 GiB (sanitizer shadow
// memory) are not even looked up: they hold no program data.
Scan findInMemory(pid_t pid, const std::vector<Needle>& needles) {
  Scan scan;
  std::vector<std::string>& found = scan.found;
  const std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream maps(proc + "/maps");
  const int mem = ::open((proc + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  const int pagemap = ::open((proc + "/pagemap").c_str(), O_RDONLY | O_CLOEXEC);
  if (mem < 0 || pagemap < 0 || !maps) {
    ADD_FAILURE() << "cannot read the memory of process " << pid;
    if (mem >= 0) ::close(mem);
    if (pagemap >= 0) ::close(pagemap);
    return scan;
  }
  size_t longest = 0;
  for (const Needle& n : needles) longest = std::max(longest, n.bytes.size());
  std::vector<bool> seen(needles.size(), false);

  constexpr size_t kChunk = 1 << 20;
  std::string buf;  // the tail of the chunk before (for hits across chunks), then the next one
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

    for (const auto& [runStart, runEnd] : pagesWithData(pagemap, start, end)) {
      size_t carry = 0;
      for (uint64_t at = runStart; at < runEnd; at += kChunk) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(kChunk, runEnd - at));
        buf.resize(carry + want);
        const ssize_t got = ::pread(mem, buf.data() + carry, want, static_cast<off_t>(at));
        if (got <= 0) {
          carry = 0;
          continue;
        }
        scan.bytesRead += static_cast<uint64_t>(got);
        const std::string_view window(buf.data(), carry + static_cast<size_t>(got));
        for (size_t i = 0; i < needles.size(); ++i) {
          const size_t pos = window.find(needles[i].bytes);
          if (!seen[i] && pos != std::string_view::npos) {
            seen[i] = true;
            std::ostringstream where;
            where << needles[i].name << " at 0x" << std::hex << (at - carry + pos) << " in "
                  << line;
            found.push_back(where.str());
          }
        }
        const size_t keep = std::min(window.size(), longest - 1);
        std::memmove(buf.data(), window.data() + window.size() - keep, keep);
        carry = keep;
      }
    }
  }
  ::close(mem);
  ::close(pagemap);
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
