#include "platform/desktop/event_backlog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zl {
namespace {

using ::testing::ElementsAre;

// What waits, in the order it would go out (with room for all of it).
std::vector<std::string> drain(EventBacklog& b) {
  std::vector<std::string> out;
  while (auto e = b.next(0)) out.push_back(e->name + " " + e->payload_json);
  return out;
}

TEST(EventBacklog, SendsWhileThePageKeepsUpAndNothingWaits) {
  EventBacklog b;
  EXPECT_TRUE(b.may_send(0));
  EXPECT_TRUE(b.may_send(EVENTS_IN_FLIGHT_LIMIT - 1));
  EXPECT_FALSE(b.may_send(EVENTS_IN_FLIGHT_LIMIT));
  b.hold({"log://log", "1"});
  // Later events queue behind what waits, so the order holds.
  EXPECT_FALSE(b.may_send(0));
  EXPECT_EQ(b.next(EVENTS_IN_FLIGHT_LIMIT), std::nullopt);
  ASSERT_NE(b.next(EVENTS_IN_FLIGHT_LIMIT - 1), std::nullopt);
  EXPECT_TRUE(b.may_send(0));
}

TEST(EventBacklog, AnEqualEventTakesThePlaceOfTheOneWaiting) {
  EventBacklog b;
  for (const char* focused : {"true", "false", "true"})
    b.hold({"window://focus", std::string(R"({"label":"main","focused":)") + focused + "}"});
  b.hold({"device-topology-changed", "null"});
  b.hold({"winusb-io-error", R"("A")"});
  b.hold({"device-topology-changed", "null"});
  b.hold({"winusb-io-error", R"("B")"});
  EXPECT_EQ(b.dropped(), 2u);
  EXPECT_THAT(drain(b),
              ElementsAre(R"(window://focus {"label":"main","focused":false})",
                          R"(window://focus {"label":"main","focused":true})", R"(winusb-io-error "A")",
                          "device-topology-changed null", R"(winusb-io-error "B")"));
  EXPECT_EQ(b.size(), 0u);
}

TEST(EventBacklog, KeepsTheNewestUpToItsLimitAndALoadDropsThemAll) {
  EventBacklog b(3);
  for (int i = 0; i < 1000; ++i) b.hold({"tft-native-mp4-sync", std::to_string(i)});
  EXPECT_EQ(b.size(), 3u);
  EXPECT_EQ(b.dropped(), 997u);
  EXPECT_THAT(drain(b),
              ElementsAre("tft-native-mp4-sync 997", "tft-native-mp4-sync 998", "tft-native-mp4-sync 999"));
  b.hold({"tft-native-mp4-sync", "0"});
  b.hold({"log://log", "x"});
  b.clear();
  EXPECT_EQ(b.size(), 0u);
  EXPECT_EQ(b.next(0), std::nullopt);
  EXPECT_EQ(b.dropped(), 999u);
}

TEST(EventBacklog, TheLastEventOfEachNameOutlastsAFloodOfOthers) {
  // A conversion ends while the page hangs; the device's sync events go on.
  EventBacklog b(4);
  b.hold({"mp4_transcode_progress", R"({"percent":14.2,"message":"themesMp4Transcoding"})"});
  b.hold({"mp4_transcode_progress", R"({"percent":100.0,"message":"themesMp4TranscodeDone"})"});
  for (int i = 0; i < 1000; ++i) b.hold({"tft-native-mp4-sync", std::to_string(i)});
  b.hold({"log://log", "x"});
  EXPECT_EQ(b.size(), 4u);
  EXPECT_THAT(drain(b),
              ElementsAre(R"(mp4_transcode_progress {"percent":100.0,"message":"themesMp4TranscodeDone"})",
                          "tft-native-mp4-sync 998", "tft-native-mp4-sync 999", "log://log x"));
  // With only last ones waiting, the oldest goes.
  for (const char* name : {"a", "b", "c", "d", "e"}) b.hold({name, "null"});
  EXPECT_THAT(drain(b), ElementsAre("b null", "c null", "d null", "e null"));
}

}  // namespace
}  // namespace zl
