/*
 * Checks how address texts are parsed and printed, and how hosts are looked up by name and by
 * address. The conversions need no fixture. Lookups whose answers must be known run with a hosts
 * file and a lookup configuration of the test's own, so the results come from three fixed lines.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "PosixPeer.h"
#include "SocketTestSupport.h"

namespace {

using namespace win32;
using support::SocketsTest;

struct AddressForm {
    const char* text;
    win32::u_long expected;  // host order; INADDR_NONE for a text that is refused
};

// The last part fills all the bytes the earlier parts leave: in "10.1.515" the 515 is 0x0203 and
// covers two bytes, giving 10.1.2.3. Its limit moves with the number of parts, so 1.2.65536 is
// refused while 1.2.0xFFFF passes. A leading 0x means hexadecimal and a leading 0 octal, which
// makes 0177 equal 127 and 08 invalid.
TEST(InetAddr, AcceptsTheFourFormsInAnyBase) {
    const AddressForm cases[] = {
        {"127.0.0.1", 0x7F000001},
        {"10.1.2.3", 0x0A010203},
        {"255.255.255.254", 0xFFFFFFFE},
        {"0x7f.1", 0x7F000001},
        {"127.1", 0x7F000001},
        {"10.1.515", 0x0A010203},
        {"0177.0.0.01", 0x7F000001},
        {"0x0A.0x01.0x02.0x03", 0x0A010203},
        {"167772161", 0x0A000001},
        {"0xFFFFFFFE", 0xFFFFFFFE},
        {"1.2.0xFFFF", 0x0102FFFF},
        {"0", 0},
        {"", INADDR_NONE},
        {"1.2.3.4.5", INADDR_NONE},
        {"256.1.1.1", INADDR_NONE},
        {"1.2.3.256", INADDR_NONE},
        {"1.2.65536", INADDR_NONE},
        {"08.1.1.1", INADDR_NONE},
        {"1..2", INADDR_NONE},
        {"1.2.3.", INADDR_NONE},
        {".1.2.3", INADDR_NONE},
        {"0x", INADDR_NONE},
        {" 1.2.3.4", INADDR_NONE},
        {"1.2.3.4 ", INADDR_NONE},
        {"host.name", INADDR_NONE},
        {"4294967296", INADDR_NONE},
        {"-1", INADDR_NONE},
    };
    // INADDR_NONE has all bits set, so it reads the same in either byte order and the refused
    // texts need no separate branch.
    for (const AddressForm& c : cases) EXPECT_EQ(ntohl(inet_addr(c.text)), c.expected) << '"' << c.text << '"';
    EXPECT_EQ(inet_addr(nullptr), INADDR_NONE);
}

TEST(InetNtoa, AnswersInABufferOfItsThread) {
    in_addr first{};
    first.s_addr = htonl(0x0A000001);
    char* mine = inet_ntoa(first);
    std::string theirs;
    std::thread([&] {
        in_addr other{};
        other.s_addr = htonl(0xC0A80101);
        theirs = inet_ntoa(other);
    }).join();
    // Read only after the other thread has converted its own address: a buffer shared by both
    // would now hold 192.168.1.1.
    EXPECT_STREQ(mine, "10.0.0.1");
    EXPECT_EQ(theirs, "192.168.1.1");
}

TEST_F(SocketsTest, DottedNameAnswersWithoutLookup) {
    hostent* entry = gethostbyname("0x7f.1");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->h_addrtype, AF_INET);
    ASSERT_EQ(entry->h_length, 4);
    in_addr address{};
    // The list holds plain char pointers to four bytes in network order, so the bytes are copied
    // into an in_addr, not read through a cast.
    std::memcpy(&address, entry->h_addr_list[0], 4);
    EXPECT_STREQ(inet_ntoa(address), "127.0.0.1");
    EXPECT_EQ(entry->h_addr_list[1], nullptr);
}

// Lookups against a hosts file of the test's own, in a private mount namespace.
class HostsFileTest : public SocketsTest {
protected:
    // The switch file is replaced too, which keeps lookups to the hosts file; a name missing from
    // it could otherwise go on to a name server. One name stands on two lines to give it two
    // addresses.
    void RunWithHosts(const std::function<void()>& body) {
        const std::vector<peer::FileMount> mounts = {
            {"/etc/hosts",
             "203.0.113.5    multi.test alpha.test\n"
             "198.51.100.7   multi.test\n"
             "203.0.113.9    single.test\n"},
            {"/etc/nsswitch.conf", "hosts: files\n"},
        };
        peer::ExpectIsolated(mounts, body);
    }
};

// Reads the entry at index, which must lie before the list's closing null, as it is not checked.
// The text is returned as a string because the next inet_ntoa on this thread reuses the buffer.
std::string FirstAddress(const hostent* entry, int index = 0) {
    in_addr address{};
    std::memcpy(&address, entry->h_addr_list[index], 4);
    return inet_ntoa(address);
}

TEST_F(HostsFileTest, NameWithSeveralAddressesListsThemInOrder) {
    RunWithHosts([] {
        hostent* entry = gethostbyname("multi.test");
        ASSERT_NE(entry, nullptr) << WSAGetLastError();
        EXPECT_STREQ(entry->h_name, "multi.test");
        ASSERT_NE(entry->h_addr_list[1], nullptr);
        EXPECT_EQ(FirstAddress(entry, 0), "203.0.113.5");
        EXPECT_EQ(FirstAddress(entry, 1), "198.51.100.7");
        EXPECT_EQ(entry->h_addr_list[2], nullptr);
    });
}

TEST_F(HostsFileTest, ReverseLookupFindsTheOfficialName) {
    RunWithHosts([] {
        win32::u_long address = inet_addr("203.0.113.9");
        // inet_addr already answers in network order, so the variable's own bytes are the
        // four-byte address this call expects.
        hostent* entry = gethostbyaddr(reinterpret_cast<const char*>(&address), 4, AF_INET);
        ASSERT_NE(entry, nullptr) << WSAGetLastError();
        EXPECT_STREQ(entry->h_name, "single.test");
        EXPECT_EQ(FirstAddress(entry), "203.0.113.9");
    });
}

TEST_F(HostsFileTest, UnknownNamesAndAddressesAreNotFound) {
    RunWithHosts([] {
        EXPECT_EQ(gethostbyname("nowhere.test"), nullptr);
        EXPECT_EQ(WSAGetLastError(), WSAHOST_NOT_FOUND);
        win32::u_long address = inet_addr("203.0.113.99");
        EXPECT_EQ(gethostbyaddr(reinterpret_cast<const char*>(&address), 4, AF_INET), nullptr);
        EXPECT_EQ(WSAGetLastError(), WSAHOST_NOT_FOUND);
    });
}

}  // namespace
