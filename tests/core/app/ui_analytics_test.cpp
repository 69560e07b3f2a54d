/*
 * Exercises an in-memory list of events that numbers what it records, keeps a bounded window of
 * the newest and releases it through view only under conditions. The numbering ties the tests
 * together: it goes on across dropped and cleared events, so a number is not handed out again.
 */
#include "core/app/ui_analytics.h"

#include <gtest/gtest.h>

#include <vector>

namespace keln {
namespace {

std::vector<std::uint64_t> sequences(const UiAnalytics& analytics) {
  std::vector<std::uint64_t> numbers;
  for (const auto& event : analytics.events()) numbers.push_back(event.Sequence);
  return numbers;
}

TEST(UiAnalytics, KeepsTheNewestSixtyFourInOrder) {
  UiAnalytics analytics;
  for (int i = 1; i <= 65; ++i) analytics.track(true, "event" + std::to_string(i));
  const auto events = analytics.events();
  // 65 events go into a window of 64, so number 1 falls out and 2 to 65 remain.
  ASSERT_EQ(events.size(), UiAnalytics::window);
  EXPECT_EQ(events.front().Sequence, 2u);
  EXPECT_EQ(events.front().Name, "event2");
  EXPECT_EQ(events.back().Sequence, 65u);
  EXPECT_EQ(events.back().Name, "event65");
}

TEST(UiAnalytics, EventsWhileOffAreLostWithoutUsingANumber) {
  UiAnalytics analytics;
  analytics.track(true, "a");
  analytics.track(false, "lost");
  analytics.track(true, "b");
  // Had the lost event used up a number, "b" would be 3 here.
  EXPECT_EQ(sequences(analytics), (std::vector<std::uint64_t>{1, 2}));
}

TEST(UiAnalytics, ClearingKeepsTheNumbering) {
  UiAnalytics analytics;
  analytics.track(true, "a");
  analytics.track(true, "b");
  analytics.clear();
  EXPECT_TRUE(analytics.events().empty());
  analytics.track(true, "app_open");
  // Numbers 1 and 2 were cleared, yet the next event gets 3; starting over at 1 would make it look
  // like an event already seen.
  EXPECT_EQ(sequences(analytics), (std::vector<std::uint64_t>{3}));
}

TEST(UiAnalytics, ParamsAreAlwaysAnObject) {
  UiAnalytics analytics;
  analytics.track(true, "vpn_connected", Json{{"location_id", "de-fra"}});
  analytics.track(true, "logout");
  // Parameters of the wrong type are replaced by an empty object, and the event itself is kept.
  analytics.track(true, "odd", Json("not an object"));
  const auto events = analytics.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].Params, (Json{{"location_id", "de-fra"}}));
  EXPECT_EQ(events[1].Params, Json::object());
  EXPECT_EQ(events[2].Params, Json::object());
}

TEST(UiAnalytics, ViewOnlyWithConsentAndIdentity) {
  UiAnalytics analytics;
  analytics.track(true, "app_open");
  // A refused view does not discard anything: the same app_open appears once consent and an
  // identity are both given.
  EXPECT_FALSE(analytics.view(false, "client-1"));
  EXPECT_FALSE(analytics.view(true, ""));
  const auto view = analytics.view(true, "client-1");
  ASSERT_TRUE(view);
  EXPECT_EQ(view->ClientID, "client-1");
  ASSERT_EQ(view->Events.size(), 1u);
  EXPECT_EQ(view->Events[0].Name, "app_open");
}

}  // namespace
}  // namespace keln
