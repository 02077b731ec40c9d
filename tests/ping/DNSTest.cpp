// DNSNameToAddress and DNSAddressToName, answered by a hosts file of the
// test's own and by a resolver that is not there; never by this machine's.
#include "PingTestSupport.h"

namespace ping_test {
namespace {

class DNSTest : public PingTest {
protected:
    std::string NameToAddress(Value name) { return host->CallGlobal("DNSNameToAddress", {std::move(name)}).AsString(); }
    std::string AddressToName(Value address) {
        return host->CallGlobal("DNSAddressToName", {std::move(address)}).AsString();
    }

    // The hosts file answers; any other name goes to a name server on
    // 127.0.0.1 of a private network, where nothing listens.
    void WithHostsFile(const std::function<void()>& body) {
        Isolated(
            {
                {"/etc/hosts",
                 "127.0.0.1      localhost\n"
                 "203.0.113.5    multi.test alpha.test\n"
                 "198.51.100.7   multi.test\n"
                 "203.0.113.9    single.test\n"},
                {"/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n"},
                {"/etc/nsswitch.conf", "hosts: files dns\n"},
            },
            body);
    }
};

// A dotted address in any form inet_addr takes comes back in four parts,
// without a lookup.
TEST_F(DNSTest, DottedAddressNeedsNoLookup) {
    EXPECT_EQ(NameToAddress("127.0.0.1"), "127.0.0.1");
    EXPECT_EQ(NameToAddress("127.1"), "127.0.0.1");
    EXPECT_EQ(NameToAddress("0x7f.0.0.2"), "127.0.0.2");
}

TEST_F(DNSTest, HostsFileAnswers) {
    WithHostsFile([this] {
        EXPECT_EQ(NameToAddress("multi.test"), "203.0.113.5");  // the first of several
        EXPECT_EQ(NameToAddress("single.test"), "203.0.113.9");
        EXPECT_EQ(NameToAddress("localhost"), "127.0.0.1");
        EXPECT_EQ(AddressToName("203.0.113.9"), "single.test");
        EXPECT_EQ(AddressToName("0xCB.0.113.9"), "single.test");
    });
}

TEST_F(DNSTest, WhatNobodyKnowsAnswersEmpty) {
    WithHostsFile([this] {
        EXPECT_EQ(NameToAddress("nowhere.test"), "");
        EXPECT_EQ(NameToAddress(nullptr), NameToAddress(""));  // nil reads as the empty name
        EXPECT_EQ(AddressToName("203.0.113.99"), "");          // no reverse entry
        EXPECT_EQ(AddressToName("single.test"), "");           // a name reads as 255.255.255.255
        EXPECT_EQ(AddressToName(nullptr), "");
    });
}

}  // namespace
}  // namespace ping_test
