/*
 * Runs a power-cut case in two phases. First it runs setup and every step once under a fault-free
 * FaultFs, recording the reloaded state before and after each step and counting the calls made.
 * Then, for k = 1, 2, …, it reruns setup and the steps with call k failing with EIO and power loss
 * armed on the case's roots. It stops at the first step the cut struck, drops unforced data and
 * reloads. The reloaded state is then judged against the recorded fault-free states. PowerCut's
 * helpers let a case's checks look into the recorded calls of the cut run.
 */
#include "support/fault_matrix_power.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace testsupport {

// The earliest call in the list that was injected; when k lies past every call, none is marked and
// the result is nullptr.
const FaultFs::Call* PowerCut::cutCall() const {
  for (const FaultFs::Call& c : calls) {
    if (c.injected) return &c;
  }
  return nullptr;
}

bool PowerCut::cutAt(const std::string& pathPart) const {
  const FaultFs::Call* c = cutCall();
  return c != nullptr && c->path.find(pathPart) != std::string::npos;
}

// Looks only at calls from stepBegin on, so an earlier step's identical call does not count, and
// skips injected calls because they never reached the disk.
bool PowerCut::stepDid(hxutil::FsOp op, const std::string& path) const {
  for (size_t i = stepBegin; i < calls.size(); ++i) {
    if (!calls[i].injected && calls[i].op == op && calls[i].path == path) return true;
  }
  return false;
}

namespace {

std::string describe(const PowerCase& c, const PowerCut& cut) {
  std::string s = "power cut at call " + std::to_string(cut.k);
  if (const FaultFs::Call* call = cut.cutCall()) {
    s += std::string(" (") + hxutil::fsOpName(call->op) + " " + call->path + ") in step '" +
         c.steps[cut.step].name + "' -> ";
    s += cut.out.ok ? "ok" : std::to_string(cut.out.code) + " " + cut.out.message;
  } else {
    s += ", after every step";
  }
  return s + "; reloaded: " + cut.state;
}

}  // namespace

void runPowerCutMatrix(const PowerCase& c) {
  SCOPED_TRACE(c.name);
  ASSERT_FALSE(c.steps.empty());
  // The fault-free run: the state before and after each step, and how many
  // calls there are to cut at.
  c.setup();
  std::vector<std::string> states{c.state()};
  FaultFs ref;
  for (const PowerStep& step : c.steps) {
    FaultOutcome out;
    {
      ScopedFileSystem use(ref);
      out = step.act();
    }
    ASSERT_TRUE(out.ok) << step.name << ": " << out.message;
    states.push_back(c.state());
    // A step that changes nothing would prove nothing.
    ASSERT_NE(states[states.size() - 2], states.back()) << step.name;
  }
  // The reference count bounds the loop: with total = 10 and maxExtraCalls = 1, k may reach 12
  // before the run is taken to be stuck.
  const size_t total = ref.callCount();

  size_t runs = 0;
  for (size_t k = 1;; ++k) {
    ASSERT_LE(k, total + c.maxExtraCalls + 1) << "the steps never ran past the cut";
    c.setup();
    FaultFs f;
    f.failNth(k, EIO, true);
    f.armPowerLoss(c.roots);
    PowerCut cut;
    cut.k = k;
    // The default means the cut landed after every step; a struck step overwrites it below.
    cut.step = c.steps.size();
    {
      ScopedFileSystem use(f);
      for (size_t i = 0; i < c.steps.size(); ++i) {
        // Noted before each step so that stepDid scans only the struck step's calls.
        cut.stepBegin = f.callCount();
        FaultOutcome out = c.steps[i].act();
        // Steps stop at the first one the cut struck, since later steps would run against a dead
        // disk.
        if (f.injected()) {
          cut.step = i;
          cut.acked = out.ok;
          cut.out = out;
          break;
        }
        EXPECT_TRUE(out.ok) << c.steps[i].name << " failed before the cut: " << out.message;
      }
    }
    cut.calls = f.calls();
    // The power-loss model drops what was not forced to disk and reports any inconsistencies it
    // met. The state is reloaded only afterwards, outside the scope, with faults lifted.
    const std::vector<std::string> problems = f.cutPower();
    ++runs;
    cut.state = c.state();
    if (cut.step < c.steps.size()) {
      cut.before = states[cut.step];
      cut.done = states[cut.step + 1];
    }
    SCOPED_TRACE(describe(c, cut));
    for (const std::string& p : problems) ADD_FAILURE() << "power-loss model: " << p;

    // Three verdicts: no step struck, so everything must survive; struck but acknowledged, so its
    // result must survive unless alsoAcked allows otherwise; struck and failed, so the result is
    // all-or-nothing.
    const bool after = cut.step == c.steps.size();
    if (after) {
      EXPECT_EQ(cut.state, states.back()) << "an acknowledged write was lost";
    } else if (cut.acked) {
      const PowerStep& step = c.steps[cut.step];
      EXPECT_TRUE(cut.state == cut.done || (step.alsoAcked && step.alsoAcked(cut)))
          << "'" << step.name << "' answered success but did not survive: expected " << cut.done;
    } else {
      EXPECT_TRUE(cut.state == cut.before || cut.state == cut.done)
          << "neither the old state (" << cut.before << ") nor the new (" << cut.done << ")";
    }
    if (c.check) c.check(cut);
    if (c.resume) c.resume(cut);
    // The first run whose cut fell after every step has covered the last case, so the loop ends
    // there.
    if (::testing::Test::HasFatalFailure() || after) break;
  }
  ::testing::Test::RecordProperty(c.name + ": cuts", static_cast<int>(runs));
}

}  // namespace testsupport
