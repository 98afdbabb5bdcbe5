// The fault-matrix driver: runs an operation once without faults, then again
// with its file-system calls failed in turn (k = 1, 2, ... until a run
// injects nothing), in each of the chosen modes, and hands every run to the
// case's check with the faults lifted.
//
//   FaultCase c;
//   c.name = "what runs";
//   c.setup = [&] { /* fresh state, written without faults */ };
//   c.act = [&] { return faultOutcomeOf(operationUnderTest()); };
//   c.check = [&](const FaultRun& r) { /* invariants on disk */ };
//   runFaultMatrix(c);
//
// The fault-free run is checked too, as k = 0 with nothing injected; the
// closing run of each mode (one that ran past every fault) must succeed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "hxutil/http/errors.h"
#include "hxutil/fs/fs.h"
#include "support/fault_fs.h"

namespace testsupport {

enum class FaultMode {
  Transient,     // call k fails with EIO
  Persistent,    // call k and every later call fail with EIO
  RestoreFails,  // call k (a write or a rename) fails, and so does the next rename
                 // (the save's restore)
  DiskFull,      // write k stops after one byte; every later write says ENOSPC
};

const char* faultModeName(FaultMode m);

// What an operation reported: success, or a status code and message.
struct FaultOutcome {
  bool ok = false;
  int64_t code = 200;
  std::string message;
};

FaultOutcome faultOutcomeOf(const hxutil::AppErrorPtr& err);
// A plain error counts as a 500 with its text.
FaultOutcome faultOutcomeOf(const hxutil::Error& err);

// What a check learns about a run.
struct FaultRun {
  FaultMode mode;
  size_t k;  // 0: the fault-free run
  FaultOutcome out;
  std::vector<FaultFs::Call> calls;  // of the faulted run
  bool injected = false;

  // Index of the first failed or shortened call (calls.size() when none).
  size_t firstInjected() const;
  const FaultFs::Call* injectedCall() const;
  // The first injected call was `op` on a path containing `pathPart`.
  bool injectedIs(hxutil::FsOp op, const std::string& pathPart = "") const;
  // The first injected call was `op` on exactly `path`.
  bool injectedAt(hxutil::FsOp op, const std::string& path) const;
  // Index of the first call of `op` on a path containing `pathPart`
  // (calls.size() when none).
  size_t indexOf(hxutil::FsOp op, const std::string& pathPart) const;
  // The first fault struck after the call of `op` on `pathPart` completed.
  bool faultAfter(hxutil::FsOp op, const std::string& pathPart) const;
  bool transient() const { return mode == FaultMode::Transient; }
  // The closing run of a mode: it ran past every fault.
  bool closing() const { return k > 0 && !injected; }
};

struct FaultCase {
  std::string name;
  std::function<void()> setup;          // fresh state, written without faults
  std::function<FaultOutcome()> act;    // the operation under test
  std::function<void(const FaultRun&)> check;  // run with the faults lifted
  std::vector<FaultMode> modes = {FaultMode::Transient, FaultMode::Persistent,
                                  FaultMode::DiskFull};
  // How many more calls than the fault-free run a faulted run may make
  // before the driver gives up on it ever running past its faults.
  size_t maxExtraCalls = 1;
};

// "<mode> fault at call <k> (<op> <path>) -> <outcome>", for traces.
std::string describe(const FaultRun& r);

void runFaultMatrix(const FaultCase& c);

}  // namespace testsupport
