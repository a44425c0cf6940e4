#include "on_shutdown_dump_handler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace on_shutdown_dump_handler_test {

using Coordinator = OnShutdownDumpHandler;

TEST(OnShutdownDumpHandlerTest, CountsAddUpPerParticipantAndAcrossThem) {
  Coordinator c;
  EXPECT_EQ(c.setCount(Coordinator::Face, 2, "s1"), 2);
  EXPECT_EQ(c.setCount(Coordinator::Body, 3, "s1"), 5) << "the other type is kept";
  EXPECT_EQ(c.setCount(Coordinator::External, -5, "s1"), 0) << "negative counts are stored";
  EXPECT_EQ(c.setCount(static_cast<Coordinator::CountType>(7), 9, "s1"), 0);
  EXPECT_EQ(c.setCount(Coordinator::Face, 1, "s2"), 1);

  EXPECT_FALSE(c.checkIfDumpHasEnded()) << "not before the flag, whatever the counts";
  EXPECT_TRUE(c.raiseShutdownDumpFlag());
  const auto raisedAt = c.dumpFlagRaisedAt();
  EXPECT_FALSE(c.raiseShutdownDumpFlag()) << "a stop that has begun is not begun again";
  EXPECT_EQ(c.dumpFlagRaisedAt(), raisedAt);
  EXPECT_TRUE(c.dumpFlagWasRaised());
  EXPECT_FALSE(c.checkIfDumpHasEnded()) << "s2 still holds one";
  c.setCount(Coordinator::Face, 0, "s2");
  EXPECT_TRUE(c.checkIfDumpHasEnded());
}

TEST(OnShutdownDumpHandlerTest, EndSignalBeforeTheFlagCountsOnlyOnceTheFlagIsUp) {
  Coordinator c;
  c.setCount(Coordinator::Body, 1, "s");
  c.signalEndDump();
  EXPECT_FALSE(c.checkIfDumpHasEnded());
  c.raiseShutdownDumpFlag();
  EXPECT_TRUE(c.checkIfDumpHasEnded());
}

TEST(OnShutdownDumpHandlerTest, NothingPendingReturnsAtOnceWithoutEndSignal) {
  Coordinator c;
  c.raiseShutdownDumpFlag();
  c.lockUntilDump();
  c.setCount(Coordinator::Body, 0, "s");
  c.lockUntilDump();
  // No end signal: a participant reporting later still makes the sender wait.
  c.setCount(Coordinator::Body, 1, "s");
  EXPECT_FALSE(c.checkIfDumpHasEnded());
}

TEST(OnShutdownDumpHandlerTest, PendingCountWaitsTheFullTimeThenSignalsTheEnd) {
  Coordinator c;
  c.setCount(Coordinator::Face, 2, "s");
  c.raiseShutdownDumpFlag();
  EXPECT_FALSE(c.checkIfDumpHasEnded());
  // Nobody signals: only the deadline ends the wait.
  c.lockUntilDump();
  EXPECT_TRUE(c.checkIfDumpHasEnded()) << "the waiter signalled the end itself";
}

TEST(OnShutdownDumpHandlerTest, EarlyEndSignalReleasesTheWait) {
  Coordinator c;
  c.setCount(Coordinator::Body, 1, "s");
  c.raiseShutdownDumpFlag();
  auto waiter = std::async(std::launch::async, [&c] { c.lockUntilDump(); });
  // The count stays: only the sender's end signal can release the waiter.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  c.signalEndDump();
  EXPECT_EQ(waiter.wait_for(Coordinator::kDumpWait - std::chrono::seconds(2)),
            std::future_status::ready)
      << "released by the signal, not by the deadline";
}

TEST(OnShutdownDumpHandlerTest, InstanceIsOnePerProcess) {
  EXPECT_EQ(Coordinator::instance(), Coordinator::instance());
  EXPECT_FALSE(Coordinator::instance()->verbose());
}

}  // namespace on_shutdown_dump_handler_test
