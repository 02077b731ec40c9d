/*
 * Pins the text given for each error code, the sharing of message strings, and the translation of
 * socket errors into the plugin's codes. The message tests load the plugin into a host first and
 * use its count of live strings and objects to check references; the mapping test calls a plain
 * function and needs no host.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <set>
#include <string>

#include "Host.h"
#include "PluginMain.h"
#include "core/ErrorCodes.h"
#include "core/HostServices.h"

using tavrel::host::Host;
using tavrel::host::Value;

namespace {

struct MessageCase {
    int32_t code;
    const char* message;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// MessageCase. A failing case then prints as -1 "Internal Error".
void PrintTo(const MessageCase& c, std::ostream* out) { *out << c.code << " \"" << c.message << "\""; }

class ErrorMessages : public ::testing::TestWithParam<MessageCase> {};

}  // namespace

TEST_P(ErrorMessages, ReadAsTheTableSays) {
    Host host;
    host.LoadEntry(&REALPluginMain);
    // Called by its registered name through the host, so the registration is exercised along with
    // the text.
    Value text = host.CallGlobal("TSErrorToString", {GetParam().code});
    EXPECT_EQ(text.AsString(), GetParam().message);
    // Only objects are counted, since the message of a known code stays cached as a live string.
    EXPECT_EQ(host.LiveSinceBaseline().objects.size(), 0u);
}

// Texts must match letter for letter, spelling included. The rows -3299 and -3312 lie just outside
// the range -3300 to -3311 and must give the unknown text.
INSTANTIATE_TEST_SUITE_P(
    Table, ErrorMessages,
    ::testing::Values(
        MessageCase{0, "No Error"}, MessageCase{-1, "Internal Error"},
        MessageCase{-2, "Transport software unavailable"}, MessageCase{-7, "Couldn't resolve target address"},
        MessageCase{-3201, "Not found."},        // first of two entries wins
        MessageCase{-3216, "Duplicate found."},  // likewise
        MessageCase{-3200, "Permission denied."}, MessageCase{-3212, "Permission denied."},
        MessageCase{-3164, "No UDError avilable."}, MessageCase{-3236, "Call aborted, would block and cause deadlock."},
        MessageCase{-3247, "Address in use."}, MessageCase{-3260, "Connection refused."},
        MessageCase{-3262, "Host is unreachable - No route to host."},
        MessageCase{-3300, "The peer's certificate is not trusted."},
        MessageCase{-3305, "The peer closed the connection during the TLS handshake."},
        MessageCase{-3311, "TLS protocol error."}, MessageCase{-3312, "Unknown error."},
        MessageCase{-3299, "Unknown error."}, MessageCase{-5, "Unknown error."}, MessageCase{-6, "Unknown error."},
        MessageCase{1, "Unknown error."}, MessageCase{12, "Unknown error."}, MessageCase{10054, "Unknown error."}),
    [](const ::testing::TestParamInfo<MessageCase>& testInfo) {
        int32_t code = testInfo.param.code;
        // Test names may not contain a minus sign, so -3201 becomes "minus3201". Widening before
        // negating keeps even the lowest 32-bit value from overflowing. Names must be unique, so a
        // code may appear in only one row.
        return (code < 0 ? "minus" : "") + std::to_string(code < 0 ? -static_cast<int64_t>(code) : code);
    });

TEST(ErrorMessageStrings, KnownCodesShareOneCachedStringUnknownOnesDoNot) {
    Host host;
    host.LoadEntry(&REALPluginMain);

    // Called directly, because the test compares the string handles themselves and not their text.
    REALstring first = TSErrorToString(-3260);
    REALstring second = TSErrorToString(-3260);
    EXPECT_EQ(first, second);
    // Each call gave the caller a reference of its own, so the shared string is unlocked twice.
    HostUnlockString(first);
    HostUnlockString(second);

    REALstring unknownA = TSErrorToString(-5);
    REALstring unknownB = TSErrorToString(-5);
    // Both strings are still held here; releasing the first earlier could let the second reuse its
    // address.
    EXPECT_NE(unknownA, unknownB);
    HostUnlockString(unknownA);
    HostUnlockString(unknownB);

    // Only the cached message lives on, with the library's own reference.
    EXPECT_EQ(host.LiveSinceBaseline().strings, 1);
}

// Several errors may share a code, as 12 and 10055 both give -3211. The last four rows fall back
// to -1, and -3260 among them shows that a plugin code is not passed through.
TEST(MapSocketError, MapsTheSixteenPairsAndNothingElse) {
    const std::pair<int32_t, int32_t> cases[] = {
        {12, -3211},    {10048, -3247}, {10049, -3213}, {10050, -3249}, {10051, -3250}, {10052, -3251}, {10053, -3252},
        {10054, -3253}, {10055, -3211}, {10060, -3259}, {10061, -3260}, {10064, -3261}, {10065, -3262}, {11001, -7},
        {11004, -7},    {10014, -3151}, {10035, -1},    {0, -1},        {10038, -1},    {-3260, -1},
    };
    for (const auto& [error, code] : cases) EXPECT_EQ(MapSocketError(error), code) << error;
}

TEST(ErrorMessageStrings, EveryTlsCodeHasAMessageOfItsOwn) {
    Host host;
    host.LoadEntry(&REALPluginMain);
    std::set<std::string> messages;
    for (int32_t code = -3300; code >= -3311; --code) {
        Value text = host.CallGlobal("TSErrorToString", {code});
        EXPECT_NE(text.AsString(), "Unknown error.") << code;
        messages.insert(text.AsString());
    }
    // A set drops duplicates, so twelve entries for the twelve codes mean that no two share a
    // text.
    EXPECT_EQ(messages.size(), 12u);
    EXPECT_EQ(host.LiveSinceBaseline().objects.size(), 0u);
}
