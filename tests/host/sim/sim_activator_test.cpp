/*
 * Tests the simulated extension activator through a delegate that writes down each callback as a
 * short string. A request is submitted first; the test then either fires the system's answers by
 * hand or sets an automatic answer and moves the virtual clock. Callbacks travel over the main
 * queue, so the record changes only after the queue has run, whereas askReplacement returns the
 * delegate's answer directly.
 */
#include <gtest/gtest.h>

#include "host/platform/sim/sim_platform.h"
#include "host/runtime/virtual_clock.h"

namespace keln::host {
namespace {

using namespace std::chrono_literals;

// Notes each callback it receives.
struct Recorder final : ActivationDelegate {
  std::vector<std::string> calls;
  ReplacementAction actionForReplacingExtension(const std::shared_ptr<ActivationRequest>&, const ExtensionProperties&,
                                                const ExtensionProperties&) override {
    calls.push_back("replace?");
    return ReplacementAction::Cancel;
  }
  void requestNeedsUserApproval(const std::shared_ptr<ActivationRequest>&) override { calls.push_back("approval"); }
  void requestDidFinish(const std::shared_ptr<ActivationRequest>&, ActivationResult result) override {
    // Every result other than Completed is recorded as "reboot".
    calls.push_back(result == ActivationResult::Completed ? "completed" : "reboot");
  }
  void requestDidFail(const std::shared_ptr<ActivationRequest>&, const SystemError& error) override {
    calls.push_back("failed " + error.domain);
  }
};

struct SimActivation : ::testing::Test {
  VirtualClock clock;
  MainQueue queue{clock};
  SimPlatform sim{queue};
  // The fixture holds the test's only lasting reference, so resetting it destroys the recorder.
  std::shared_ptr<Recorder> delegate = std::make_shared<Recorder>();

  std::shared_ptr<ActivationRequest> submit() {
    auto request = sim.activator.activationRequest("ext", delegate);
    sim.activator.submit(request);
    return request;
  }
};

TEST_F(SimActivation, CallbacksFiredByTheTestArriveOnTheQueue) {
  const auto request = submit();
  sim.activator.needsUserApproval(request);
  sim.activator.fail(request, {"domain", 1, ""});
  // Both answers have been fired, yet nothing is recorded until the queue runs; they then arrive
  // in the order they were fired.
  EXPECT_TRUE(delegate->calls.empty());
  runUntilIdle(queue);
  EXPECT_EQ(delegate->calls, (std::vector<std::string>{"approval", "failed domain"}));
  EXPECT_FALSE(sim.extension.active);

  // The same request can still be finished after a failure, and only completion makes the
  // extension active.
  sim.activator.finish(request, ActivationResult::Completed);
  runUntilIdle(queue);
  EXPECT_TRUE(sim.extension.active);
  EXPECT_EQ(sim.activator.askReplacement(request, {}, {}), ReplacementAction::Cancel);
}

TEST_F(SimActivation, AutomaticAnswersPlayTheSystem) {
  sim.activator.automaticAnswer = SimExtensionActivator::AutomaticAnswer::ApprovalThenComplete;
  submit();
  // The approval falls within the first 300 ms and the completion within the second, so stopping
  // halfway sees just the first.
  runFor(queue, clock, 300ms);
  EXPECT_EQ(delegate->calls, (std::vector<std::string>{"approval"}));
  runFor(queue, clock, 300ms);
  EXPECT_EQ(delegate->calls, (std::vector<std::string>{"approval", "completed"}));
  EXPECT_TRUE(sim.extension.active);

  // An active extension is confirmed without asking the user again.
  submit();
  runFor(queue, clock, 300ms);
  EXPECT_EQ(delegate->calls.back(), "completed");
  // Two callbacks from the first submission and one from the second make three; a repeated
  // approval would make four.
  EXPECT_EQ(delegate->calls.size(), 3u);
}

TEST_F(SimActivation, NothingReachesADelegateThatHasGone) {
  const auto request = submit();
  delegate.reset();
  sim.activator.finish(request, ActivationResult::Completed);
  runUntilIdle(queue);
  // With no delegate left to ask there is no answer at all, which differs from an answer of
  // Cancel.
  EXPECT_FALSE(sim.activator.askReplacement(request, {}, {}));
}

}  // namespace
}  // namespace keln::host
