/*
 * Drives an operation through every fault position, using FaultFs. runFaultMatrix first makes a
 * reference run with no rules, and the calls it records tell arm() which call positions each
 * FaultMode applies to. Each mode then steps k upward: arm, setup, act, then hand the record and
 * outcome to the case's check as a FaultRun. A mode stops once a run injects nothing. FaultRun's
 * helpers locate the first injected call in that record.
 */
#include "support/fault_matrix.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace testsupport {

using hxutil::FsOp;

const char* faultModeName(FaultMode m) {
  switch (m) {
    case FaultMode::Transient: return "transient";
    case FaultMode::Persistent: return "persistent";
    case FaultMode::RestoreFails: return "restore-fails";
    case FaultMode::DiskFull: return "disk-full";
  }
  return "?";
}

FaultOutcome faultOutcomeOf(const hxutil::AppErrorPtr& err) {
  // A null pointer means success, reported as 200 with an empty message.
  if (!err) return {true, 200, ""};
  return {false, err->code, err->message};
}

FaultOutcome faultOutcomeOf(const hxutil::Error& err) {
  if (!err) return {true, 200, ""};
  return {false, 500, err.text()};
}

size_t FaultRun::firstInjected() const {
  for (size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].injected) return i;
  }
  return calls.size();
}

const FaultFs::Call* FaultRun::injectedCall() const {
  size_t i = firstInjected();
  return i < calls.size() ? &calls[i] : nullptr;
}

bool FaultRun::injectedIs(FsOp op, const std::string& pathPart) const {
  const FaultFs::Call* c = injectedCall();
  // An empty pathPart matches any path, because find("") returns 0.
  return c != nullptr && c->op == op && c->path.find(pathPart) != std::string::npos;
}

bool FaultRun::injectedAt(FsOp op, const std::string& path) const {
  const FaultFs::Call* c = injectedCall();
  return c != nullptr && c->op == op && c->path == path;
}

size_t FaultRun::indexOf(FsOp op, const std::string& pathPart) const {
  for (size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].op == op && calls[i].path.find(pathPart) != std::string::npos) return i;
  }
  return calls.size();
}

bool FaultRun::faultAfter(FsOp op, const std::string& pathPart) const {
  size_t i = indexOf(op, pathPart);
  // With nothing injected, firstInjected() equals calls.size(), so this is true whenever the call
  // was found.
  return i < calls.size() && firstInjected() > i;
}

std::string describe(const FaultRun& r) {
  std::string s = std::string(faultModeName(r.mode)) + " fault at call " + std::to_string(r.k);
  if (const FaultFs::Call* c = r.injectedCall()) {
    s += std::string(" (") + hxutil::fsOpName(c->op) + " " + c->path + ")";
  }
  s += r.out.ok ? " -> ok" : " -> " + std::to_string(r.out.code) + " " + r.out.message;
  return s;
}

namespace {

// Counts op among the calls before position k (1-based). For example, with ops [Open, Write,
// Write] and k = 3, it counts 1 Write.
size_t countBefore(const std::vector<FaultFs::Call>& calls, size_t k, FsOp op) {
  size_t n = 0;
  for (size_t i = 0; i + 1 < k && i < calls.size(); ++i) n += calls[i].op == op;
  return n;
}

// Arms `f` for run k in `mode`, given the calls of a fault-free run; false
// when the mode has nothing to do at k.
bool arm(FaultFs& f, FaultMode mode, size_t k, const std::vector<FaultFs::Call>& ref) {
  const bool beyond = k > ref.size();
  switch (mode) {
    case FaultMode::Transient:
      f.failNth(k, EIO);
      return true;
    case FaultMode::Persistent:
      f.failNth(k, EIO, true);
      return true;
    // Past the reference calls no rule is added, so that run injects nothing and closes the mode.
    case FaultMode::RestoreFails: {
      if (beyond) return true;  // the closing fault-free run
      FsOp op = ref[k - 1].op;
      if (op != FsOp::Open && op != FsOp::Write && op != FsOp::Fsync && op != FsOp::Rename) {
        return false;
      }
      f.failNth(k, EIO);
      // The first rename after call k (k itself may be one).
      f.failMatching(FsOp::Rename, "", countBefore(ref, k + 1, FsOp::Rename) + 1, EIO);
      return true;
    }
    case FaultMode::DiskFull: {
      if (beyond) return true;
      if (ref[k - 1].op != FsOp::Write) return false;
      // w is call k's position among the writes. Write w is cut to 1 byte, and writes w+1 onward
      // fail with ENOSPC.
      const size_t w = countBefore(ref, k, FsOp::Write) + 1;
      f.shortWrite(1, "", w);
      f.failMatching(FsOp::Write, "", w + 1, ENOSPC, true);
      return true;
    }
  }
  return false;
}

}  // namespace

void runFaultMatrix(const FaultCase& c) {
  SCOPED_TRACE(c.name);
  // A fault-free run first: it must succeed, and its calls tell the modes
  // where writes and the write phase are.
  c.setup();
  FaultFs ref;
  FaultOutcome refOut;
  {
    ScopedFileSystem use(ref);
    refOut = c.act();
  }
  ASSERT_TRUE(refOut.ok) << refOut.message;
  const auto refCalls = ref.calls();
  ASSERT_FALSE(refCalls.empty());
  c.check(FaultRun{FaultMode::Transient, 0, refOut, refCalls, false});

  size_t runs = 0;
  for (FaultMode mode : c.modes) {
    for (size_t k = 1;; ++k) {
      // Bounds retries: a run that keeps reaching faults past the reference length plus
      // maxExtraCalls fails the test.
      ASSERT_LE(k, refCalls.size() + c.maxExtraCalls + 1)
          << faultModeName(mode) << ": the operation never ran past its faults";
      FaultFs f;
      // A skipped k gets no setup and is not counted as a run.
      if (!arm(f, mode, k, refCalls)) continue;
      c.setup();
      FaultRun run{mode, k, {}, {}, false};
      {
        ScopedFileSystem use(f);
        run.out = c.act();
      }
      run.calls = f.calls();
      run.injected = f.injected();
      ++runs;
      SCOPED_TRACE(describe(run));
      if (!run.injected) {
        // Ran past every call: the operation must have succeeded.
        EXPECT_TRUE(run.out.ok) << run.out.message;
        c.check(run);
        break;
      }
      c.check(run);
      // An ASSERT inside check only returns from its own lambda, so the driver stops here instead.
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
  ::testing::Test::RecordProperty(c.name + ": runs", static_cast<int>(runs));
  ::testing::Test::RecordProperty(c.name + ": calls", static_cast<int>(refCalls.size()));
}

}  // namespace testsupport
