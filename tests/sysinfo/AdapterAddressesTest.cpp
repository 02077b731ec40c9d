/*
 * Runs tables of literal cases through two text helpers, one deriving a broadcast address from
 * address and netmask, the other splitting a name server value into dotted addresses; no host or
 * registry is needed.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sysinfo/AdapterAddresses.h"

namespace {

struct BroadcastCase {
    const char* address;
    const char* netmask;
    const char* broadcast;
};

TEST(AdapterAddresses, BroadcastIsTheAddressWithEveryHostBitSet) {
    const BroadcastCase cases[] = {
        {"192.168.1.10", "255.255.255.0", "192.168.1.255"},  {"10.1.2.3", "255.0.0.0", "10.255.255.255"},
        {"172.16.5.4", "255.255.240.0", "172.16.15.255"},    {"10.0.0.1", "255.255.255.252", "10.0.0.3"},
        {"192.168.1.10", "255.255.255.255", "192.168.1.10"}, {"0.0.0.0", "0.0.0.0", "255.255.255.255"},
        {"0x0a000001", "255.255.0.0", "10.0.255.255"},  // every form inet_addr reads
    };
    for (const BroadcastCase& c : cases)
        EXPECT_EQ(BroadcastAddressText(c.address, c.netmask), c.broadcast) << c.address << "/" << c.netmask;
}

struct NameServerCase {
    const char* text;
    std::vector<std::string> servers;
};

TEST(AdapterAddresses, NameServerTextGivesEachServerInOrder) {
    // Commas and spaces both separate, empty pieces vanish, an unreadable piece is skipped without
    // ending the list, and a hexadecimal form comes back dotted.
    const NameServerCase cases[] = {
        {"", {}},
        {"10.0.0.53", {"10.0.0.53"}},
        {"10.0.0.53,10.0.0.54", {"10.0.0.53", "10.0.0.54"}},
        {"10.0.0.53 10.0.0.54", {"10.0.0.53", "10.0.0.54"}},
        {"10.0.0.53, 10.0.0.54,10.0.0.55", {"10.0.0.53", "10.0.0.54", "10.0.0.55"}},
        {",,10.0.0.53,", {"10.0.0.53"}},
        {"bogus,10.0.0.54", {"10.0.0.54"}},
        {"0x0a000035", {"10.0.0.53"}},
    };
    for (const NameServerCase& c : cases) EXPECT_EQ(NameServerTexts(c.text), c.servers) << '"' << c.text << '"';
}

}  // namespace
