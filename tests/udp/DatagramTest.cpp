// The datagram classes' properties and the pool of UDPDatagram objects.
#include "AllocationControl.h"
#include "UDPTestSupport.h"
#include "core/HostServices.h"
#include "datagram/Datagram.h"

namespace udp_test {
namespace {

using DatagramTest = UDPTest;

// A String value as text; a nil string reads as "".
std::string Text(const Value& value) { return value.IsNil() ? std::string() : value.AsString(); }

int32_t PoolSize(Host& host) { return host.CallGlobal("GetUDPDatagramPoolSize").AsInteger(); }

TEST_F(DatagramTest, PoolSizesFollowTheResizingRules) {
    struct Case {
        std::vector<int32_t> sizes;  // set in turn
        int32_t size;                // GetUDPDatagramPoolSize afterwards
        int pooled;                  // UDPDatagram objects alive
    };
    // A size above 1024 is cut to 1024, so 5000 reads back as 1024 with 1024 objects alive. A
    // negative size is kept as given but holds no objects: after 6 and then -3 the size reads -3
    // and the six are gone.
    const Case cases[] = {
        {{}, 0, 0},      {{5000}, 1024, 1024}, {{-3}, -3, 0},  {{6, -3}, -3, 0},           {{-3, 4}, 4, 4},
        {{10, 4}, 4, 4}, {{4, 8}, 8, 8},       {{8, 8}, 8, 8}, {{1024, 2000}, 1024, 1024}, {{6, 0}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.sizes));
        // The first case sets nothing, so it checks the size the test starts with.
        for (int32_t size : c.sizes) host->CallGlobal("SetUDPDatagramPoolSize", {size});
        EXPECT_EQ(PoolSize(*host), c.size);
        EXPECT_EQ(Live("UDPDatagram"), c.pooled);
        host->Poll();  // the refill changes nothing here
        EXPECT_EQ(Live("UDPDatagram"), c.pooled);
        // The cases share one host, so the pool is emptied here; otherwise the next case would
        // start from this one's objects.
        host->CallGlobal("SetUDPDatagramPoolSize", {0});
        EXPECT_EQ(Live("UDPDatagram"), 0);
    }
}

// Setting the DDP size changes the UDP pool, while the DDP size itself reads 0 before and after.
TEST_F(DatagramTest, TheDDPMethodsResizeTheUDPPool) {
    EXPECT_EQ(host->CallGlobal("GetDDPDatagramPoolSize").AsInteger(), 0);
    host->CallGlobal("SetDDPDatagramPoolSize", {8});
    EXPECT_EQ(PoolSize(*host), 8);
    EXPECT_EQ(host->CallGlobal("GetDDPDatagramPoolSize").AsInteger(), 0);
    EXPECT_EQ(Live("UDPDatagram"), 8);
}

TEST_F(DatagramTest, ShrinkingKeepsTheFirstSlotsAsTheyWere) {
    host->CallGlobal("SetUDPDatagramPoolSize", {10});
    // Empty slots 0 and 1 the way the receive step does.
    for (int i = 0; i < 2; ++i) HostUnlockObject(TakePooledUDPDatagram());
    // These pointers are kept for comparison, to show that the shrink neither moves nor replaces
    // the objects in the slots that stay.
    REALobject third = PooledUDPDatagram(2);
    REALobject fourth = PooledUDPDatagram(3);
    host->CallGlobal("SetUDPDatagramPoolSize", {4});
    EXPECT_EQ(PooledUDPDatagram(0), nullptr);
    EXPECT_EQ(PooledUDPDatagram(1), nullptr);
    EXPECT_EQ(PooledUDPDatagram(2), third);
    EXPECT_EQ(PooledUDPDatagram(3), fourth);
    EXPECT_EQ(PooledUDPDatagram(4), nullptr);
    // Of the ten objects, two were taken out and released and six went with slots 4 to 9, which
    // leaves those in slots 2 and 3.
    EXPECT_EQ(Live("UDPDatagram"), 2);
    host->Poll();  // the refill fills the empty slots with new objects
    EXPECT_EQ(Live("UDPDatagram"), 4);
    EXPECT_NE(PooledUDPDatagram(0), nullptr);
    EXPECT_EQ(PooledUDPDatagram(2), third);
}

TEST_F(DatagramTest, NegativeSizeStopsTheRefillUntilAPositiveOne) {
    host->CallGlobal("SetUDPDatagramPoolSize", {-3});
    auto log = std::make_shared<UDPLog>();
    Object endpoint = NewEndpoint(log);  // its constructor refills
    Poll(3);
    // Neither the endpoint's constructor nor the three polls made an object, because a refill adds
    // nothing while the size is negative.
    EXPECT_EQ(Live("UDPDatagram"), 0);
    host->CallGlobal("SetUDPDatagramPoolSize", {5});
    // A positive size fills the pool within the call itself; no poll comes between.
    EXPECT_EQ(Live("UDPDatagram"), 5);
}

TEST_F(DatagramTest, TheLastEndpointGoingReleasesThePoolButKeepsItsSize) {
    host->CallGlobal("SetUDPDatagramPoolSize", {4});
    auto log = std::make_shared<UDPLog>();
    Object first = NewEndpoint(log);
    Object second = NewEndpoint(log);
    first.Reset();
    // One endpoint is still alive, so the pool's objects stay.
    EXPECT_EQ(Live("UDPDatagram"), 4);
    second.Reset();
    EXPECT_EQ(Live("UDPDatagram"), 0);
    // The size outlives the objects, which is what lets the poll below rebuild four of them
    // although no endpoint exists any more.
    EXPECT_EQ(PoolSize(*host), 4);
    EXPECT_EQ(log->closes, 2);
    host->Poll();  // rebuilt by the next refill
    EXPECT_EQ(Live("UDPDatagram"), 4);
}

TEST_F(DatagramTest, APoolArrayThatCannotBeHadLeavesThePoolAsItWas) {
    if (!alloc::Available()) GTEST_SKIP() << "allocation control is not available under this sanitizer";
    host->CallGlobal("SetUDPDatagramPoolSize", {4});
    {
        // The failure lasts for this block, so the resize meets it while the checks below run with
        // memory available again.
        alloc::ScopedFailure failing;
        host->CallGlobal("SetUDPDatagramPoolSize", {8});
    }
    // Growing from 4 to 8 needs a larger array. When it cannot be had, size and objects must both
    // stay at 4, so that the size never promises slots that do not exist.
    EXPECT_EQ(PoolSize(*host), 4);
    EXPECT_EQ(Live("UDPDatagram"), 4);
    {
        alloc::ScopedFailure failing;
        host->CallGlobal("SetUDPDatagramPoolSize", {2});  // shrinks within the old array
    }
    EXPECT_EQ(PoolSize(*host), 2);
    EXPECT_EQ(Live("UDPDatagram"), 2);
    host->CallGlobal("SetUDPDatagramPoolSize", {8});
    EXPECT_EQ(Live("UDPDatagram"), 8);
}

TEST_F(DatagramTest, PortKeepsItsLowSixteenBits) {
    // Values wrap modulo 65536: 70000 - 65536 = 4464, and -1, with all its bits set, reads back as
    // 65535.
    const std::pair<int32_t, int32_t> cases[] = {
        {0, 0}, {1234, 1234}, {65535, 65535}, {65536, 0}, {70000, 4464}, {-1, 65535},
    };
    Object datagram = host->New("UDPDatagram");
    for (auto [set, read] : cases) {
        host->Set(datagram, "Port", set);
        EXPECT_EQ(host->Get(datagram, "Port").AsInteger(), read) << set;
    }
}

TEST_F(DatagramTest, ANewUDPDatagramIsEmptyAndAddressedToNothing) {
    Object datagram = host->New("UDPDatagram");
    EXPECT_EQ(host->Get(datagram, "Length").AsInteger(), 0);
    // Text turns nil into an empty string, so a Data property that reads as either one passes.
    EXPECT_EQ(Text(host->Get(datagram, "Data")), "");
    EXPECT_EQ(host->Get(datagram, "Port").AsInteger(), 0);
    EXPECT_EQ(host->Get(datagram, "Address").AsString(), "0.0.0.0");
    host->Set(datagram, "Address", "10.1.2.3");
    EXPECT_EQ(host->Get(datagram, "Address").AsString(), "10.1.2.3");
    host->Set(datagram, "Address", nullptr);
    EXPECT_EQ(host->Get(datagram, "Address").AsString(), "0.0.0.0");
}

TEST_F(DatagramTest, DataKeepsEveryByteAndNilEmptiesIt) {
    for (const char* cls : {"Datagram", "UDPDatagram", "DDPDatagram"}) {
        SCOPED_TRACE(cls);
        Object datagram = host->New(cls);
        // The length is given because the literal holds zero bytes; built from the pointer alone,
        // the string would end after "a".
        const std::string bytes("a\0b\0\xff", 5);
        host->Set(datagram, "Data", bytes);
        EXPECT_EQ(host->Get(datagram, "Length").AsInteger(), 5);
        EXPECT_EQ(host->Get(datagram, "Data").AsString(), bytes);
        host->Set(datagram, "Data", nullptr);
        EXPECT_EQ(host->Get(datagram, "Length").AsInteger(), 0);
        EXPECT_EQ(Text(host->Get(datagram, "Data")), "");
    }
}

TEST_F(DatagramTest, ADDPDatagramHoldsOneAddressAtATime) {
    Object datagram = host->New("DDPDatagram");
    EXPECT_TRUE(host->Get(datagram, "AddressDDP").AsObject().IsNil());
    Object ddp = host->New("DDPAddress");
    Object nbp = host->New("NBPAddress");
    host->Set(datagram, "AddressDDP", ddp);
    host->Set(datagram, "AddressDDP", ddp);  // the same object again
    EXPECT_EQ(host->Get(datagram, "AddressDDP").AsObject(), ddp);
    // The two properties share one place: setting the NBP address drops the DDP address, which
    // then reads as nil.
    host->Set(datagram, "AddressNBP", nbp);
    EXPECT_TRUE(host->Get(datagram, "AddressDDP").AsObject().IsNil());
    EXPECT_EQ(host->Get(datagram, "AddressNBP").AsObject(), nbp);
    ddp.Reset();
    // Nil clears the address even though it was set through the other property.
    host->Set(datagram, "AddressDDP", nullptr);
    EXPECT_TRUE(host->Get(datagram, "AddressNBP").AsObject().IsNil());
}

}  // namespace
}  // namespace udp_test
