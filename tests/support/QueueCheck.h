// The end of every fixture that makes the plugin's objects: what is still
// queued is raised, and then no event record may be left in use or owed, so
// a record that leaks fails the test that leaked it.
#pragma once

#include <gtest/gtest.h>

#include "Host.h"
#include "core/TavrelSocketEvents.h"

namespace queue_check {

inline void ExpectDrained(tavrel::host::Host& host) {
    host.PollUntil([] { return QueuedEventCount() == 0 && OwedEventCount() == 0; });
    EXPECT_EQ(QueuedEventCount(), 0);
    EXPECT_EQ(OwedEventCount(), 0);
    EXPECT_EQ(EventsInUse(), 0) << "an event record is left in use";
}

}  // namespace queue_check
