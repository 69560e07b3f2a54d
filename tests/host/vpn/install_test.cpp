/*
 * Checks where the application may run from and how install turns the system's callbacks into an
 * answer. An install submits one activation request and waits; callbacks about that request travel
 * through the main queue, answer the waiter and update the installed flag. A request that needs
 * approval stays pending after its waiter was answered, whereas a reboot or a failure clears it so
 * that the next install submits a new one. The tests therefore count submissions as well as
 * reading results.
 */
#include <gtest/gtest.h>

#include "host/vpn/install_location.h"
#include "tests/host/vpn/vpn_fixture.h"

namespace keln::host {
namespace {

// The bundle's parent has to be the folder itself. A slash after the bundle makes no difference,
// but a subfolder such as Utilities, a relative path or a lower-case "applications" is refused.
TEST(InstallLocation, OnlyDirectlyInsideApplications) {
  struct Case {
    const char* bundle;
    bool accepted;
  };
  for (const auto& [bundle, accepted] : std::initializer_list<Case>{
           {"/Applications/Keln.app", true},
           {"/Applications/Keln.app/", true},
           {"/Users/ana/Downloads/Keln.app", false},
           {"/Volumes/Keln/Keln.app", false},
           {"/Applications/Utilities/Keln.app", false},
           {"/applications/Keln.app", false},
           {"/Applications", false},
           {"Applications/Keln.app", false},
           {"Keln.app", false},
       }) {
    EXPECT_EQ(runsFromApplications(bundle), accepted) << bundle;
  }
}

TEST(InstallLocation, TheSameRuleForAnotherSystemsFolder) {
  // The slash at the end of the folder is deliberate: it must not stop the match with the bundle's
  // parent, which is written without one.
  const std::filesystem::path folder = "/usr/lib/keln/";
  EXPECT_TRUE(runsFromApplications("/usr/lib/keln/Keln.app", folder));
  EXPECT_FALSE(runsFromApplications("/usr/lib/Keln.app", folder));
  EXPECT_FALSE(runsFromApplications("/usr/lib/keln/old/Keln.app", folder));
  EXPECT_FALSE(runsFromApplications("/Applications/Keln.app", folder));
}

using VpnInstall = VpnFixture;

TEST_F(VpnInstall, WaitsForTheSystemAndThenSucceedsWithoutAskingAgain) {
  auto first = start(vpn.install());
  ASSERT_EQ(sim.activator.submitted().size(), 1u);
  EXPECT_EQ(sim.activator.submitted()[0]->extensionIdentifier(), "com.dravik.Keln.macOS.NetworkExtension");
  EXPECT_FALSE(*first);

  completeActivation();
  ASSERT_TRUE(*first);
  EXPECT_TRUE(**first);
  EXPECT_TRUE(state.installed());

  // The installed flag alone answers this call, so the count stays at one.
  EXPECT_TRUE(finish(vpn.install()));
  EXPECT_EQ(sim.activator.submitted().size(), 1u);
}

// The location is checked before the installed flag and before any configuration is touched, which
// is why connect fails here without a single save.
TEST_F(VpnInstall, OutsideApplicationsFailsFirstEvenWhenInstalled) {
  ASSERT_TRUE(install());
  sim.bundle.moveTo("/Users/ana/Downloads/Keln.app");
  EXPECT_TRUE(isNative(finish(vpn.install()), NativeError::Unavailable));
  EXPECT_TRUE(isNative(finish(vpn.connect(connectParams())), NativeError::Unavailable));
  EXPECT_EQ(sim.activator.submitted().size(), 1u);
  EXPECT_EQ(sim.managers.saveCount(), 0);
}

TEST_F(VpnInstall, ASecondInstallWhileOneWaitsFailsWithApprovalAndSubmitsNothing) {
  auto first = start(vpn.install());
  // The second caller is turned away at once and does not join the wait. The first one keeps its
  // place and still gets the success.
  EXPECT_TRUE(isNative(finish(vpn.install()), NativeError::Approval));
  EXPECT_EQ(sim.activator.submitted().size(), 1u);

  completeActivation();
  ASSERT_TRUE(*first);
  EXPECT_TRUE(**first);
}

TEST_F(VpnInstall, ApprovalGivenLaterInstallsWithoutAWaiter) {
  auto first = start(vpn.install());
  const auto request = sim.activator.submitted()[0];
  sim.activator.needsUserApproval(request);
  // The callback only queues its work, so the waiter sees the answer once the queue has run.
  runUntilIdle(queue);
  ASSERT_TRUE(*first);
  EXPECT_TRUE(isNative(**first, NativeError::Approval));

  // Still pending with the system until the user acts.
  EXPECT_TRUE(isNative(finish(vpn.install()), NativeError::Approval));
  EXPECT_EQ(sim.activator.submitted().size(), 1u);

  // Nobody waits for this request any more, yet its completion must still set the installed flag,
  // or the user would be asked again after approving.
  sim.activator.finish(request, ActivationResult::Completed);
  runUntilIdle(queue);
  EXPECT_TRUE(state.installed());
  EXPECT_TRUE(finish(vpn.install()));
  EXPECT_EQ(sim.activator.submitted().size(), 1u);
}

TEST_F(VpnInstall, RebootLeavesNothingInstalledAndTheNextInstallAsksAgain) {
  auto first = start(vpn.install());
  sim.activator.finish(sim.activator.submitted()[0], ActivationResult::WillCompleteAfterReboot);
  runUntilIdle(queue);
  ASSERT_TRUE(*first);
  EXPECT_TRUE(isNative(**first, NativeError::Reboot));
  EXPECT_FALSE(state.installed());

  auto second = start(vpn.install());
  EXPECT_EQ(sim.activator.submitted().size(), 2u);
  completeActivation();
  // If the install were still unanswered, value_or would supply a failure and the check would
  // fail, where reading an empty optional would be undefined.
  EXPECT_TRUE(second->value_or(failure(NativeError::Tunnel)));
}

TEST_F(VpnInstall, FailureIsLoggedAndTheNextInstallAsksAgain) {
  auto first = start(vpn.install());
  sim.activator.fail(sim.activator.submitted()[0], {"OSSystemExtensionErrorDomain", 8, "details stay here"});
  runUntilIdle(queue);
  ASSERT_TRUE(*first);
  EXPECT_TRUE(isNative(**first, NativeError::Tunnel));
  EXPECT_FALSE(state.installed());
  // The record holds the domain and code only; the description "details stay here" must not reach
  // the log.
  ASSERT_EQ(sim.log.records().size(), 1u);
  EXPECT_EQ(sim.log.records()[0], (LogRecord{"net.keln.macOS", "extension", LogLevel::Error,
                                             "Activation failed: domain=OSSystemExtensionErrorDomain code=8"}));

  start(vpn.install());
  EXPECT_EQ(sim.activator.submitted().size(), 2u);
}

TEST_F(VpnInstall, FailureAfterApprovalClearsThePendingRequest) {
  auto first = start(vpn.install());
  const auto request = sim.activator.submitted()[0];
  sim.activator.needsUserApproval(request);
  // Both callbacks are queued before the queue runs. The approval answers the waiter first, so the
  // failure that follows can only be logged and clear the pending request.
  sim.activator.fail(request, {"OSSystemExtensionErrorDomain", -3, ""});
  runUntilIdle(queue);
  EXPECT_TRUE(isNative(first->value(), NativeError::Approval));
  EXPECT_EQ(sim.log.records().size(), 1u);

  start(vpn.install());
  EXPECT_EQ(sim.activator.submitted().size(), 2u);
}

// Callbacks are matched to the request now pending. The stale one reports approval, completion and
// failure in turn, and none of them may answer the current waiter or set the installed flag; the
// single log record comes from the stale failure.
TEST_F(VpnInstall, CallbacksAboutAnotherRequestChangeNothingButFailuresAreStillLogged) {
  start(vpn.install());
  const auto stale = sim.activator.submitted()[0];
  sim.activator.finish(stale, ActivationResult::WillCompleteAfterReboot);
  runUntilIdle(queue);

  auto current = start(vpn.install());
  ASSERT_EQ(sim.activator.submitted().size(), 2u);
  sim.activator.needsUserApproval(stale);
  sim.activator.finish(stale, ActivationResult::Completed);
  sim.activator.fail(stale, {"OSSystemExtensionErrorDomain", 1, ""});
  runUntilIdle(queue);
  EXPECT_FALSE(*current);
  EXPECT_FALSE(state.installed());
  EXPECT_EQ(sim.log.records().size(), 1u);

  completeActivation();
  ASSERT_TRUE(*current);
  EXPECT_TRUE(**current);
}

TEST_F(VpnInstall, ReplacementIsAlwaysAnsweredReplace) {
  start(vpn.install());
  // The answer is the return value of the call itself, so the queue does not have to run first.
  const auto answer = sim.activator.askReplacement(sim.activator.submitted()[0], {"x", "2", "2.0"}, {"x", "1", "1.0"});
  EXPECT_EQ(answer, ReplacementAction::Replace);
}

TEST_F(VpnInstall, CallbacksAfterTheVpnHasGoneReachNothing) {
  std::shared_ptr<ActivationRequest> request;
  {
    VPN shortLived(queue, {sim.activator, sim.managers, sim.bundle, sim.log});
    start(shortLived.install());
    request = sim.activator.submitted().back();
    // The completion is queued while the VPN exists and runs after the scope has destroyed it, so
    // the callback has to notice that its target is gone. A replacement question asked then gets
    // no answer at all.
    sim.activator.finish(request, ActivationResult::Completed);  // delivered after it has gone
  }
  runUntilIdle(queue);
  EXPECT_FALSE(sim.activator.askReplacement(request, {}, {}));
}

}  // namespace
}  // namespace keln::host
