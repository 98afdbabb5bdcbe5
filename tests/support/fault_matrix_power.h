// The power-cut matrix: runs a writer's steps once without faults, noting
// the state after each, then again with the power cut at each file-system
// call in turn (k = 1, 2, ... until a run gets past its last call, which is
// cut after every step): call k and every later one fail, the steps stop at
// the first one the cut struck, FaultFs's power-loss mode throws away what
// was not forced to disk, and the state is reloaded with the faults lifted.
//
//   PowerCase c;
//   c.name = "what runs";
//   c.roots = {dir};                 // where a cut loses what was not forced
//   c.setup = [&] { /* fresh state, written without faults */ };
//   c.steps = {{"save", [&] { return faultOutcomeOf(save()); }}};
//   c.state = [&] { /* reload as a restart would; text that names it */ };
//   runPowerCutMatrix(c);
//
// The reloaded state must be the one after the last acknowledged step, or,
// for a step the cut struck and that failed, the one before or after it.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "support/fault_fs.h"
#include "support/fault_matrix.h"

namespace testsupport {

// What a check learns about a cut.
struct PowerCut {
  size_t k = 0;                      // the first call that failed
  size_t step = 0;                   // the step it struck; steps.size() when after the last
  bool acked = true;                 // that step still answered success
  FaultOutcome out;                  // its answer
  std::vector<FaultFs::Call> calls;  // of the cut run
  size_t stepBegin = 0;              // where the struck step's calls begin
  std::string state;                 // as reloaded after the cut
  // The fault-free states before and after the step the cut struck.
  std::string before;
  std::string done;

  // The call the power failed at (nullptr when it failed after every step).
  const FaultFs::Call* cutCall() const;
  // The cut struck a call on a path containing `pathPart`.
  bool cutAt(const std::string& pathPart) const;
  // The struck step made `op` on exactly `path` before the cut.
  bool stepDid(hxutil::FsOp op, const std::string& path) const;
};

struct PowerStep {
  std::string name;
  std::function<FaultOutcome()> act;
  // A state besides its own that this step may leave although it answered
  // success: a part of it that is best effort by design was cut.
  std::function<bool(const PowerCut&)> alsoAcked{};
};

struct PowerCase {
  std::string name;
  std::vector<std::string> roots;
  std::function<void()> setup;
  std::vector<PowerStep> steps;
  // Reloads through the service's loaders, as after a restart; the text
  // names everything a step may change, or why it does not load.
  std::function<std::string()> state;
  // Further invariants after every cut (every file loads, ...).
  std::function<void(const PowerCut&)> check{};
  // After the cut and the checks: the service carries on from there.
  std::function<void(const PowerCut&)> resume{};
  size_t maxExtraCalls = 1;
};

void runPowerCutMatrix(const PowerCase& c);

}  // namespace testsupport
