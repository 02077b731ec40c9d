// The test programs' main on Windows: Windows Sockets started for the tests'
// own peers, no error dialogs, and the tests of not-under-wine.txt left out.
#include <winsock2.h>
// After winsock2.h.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    WSADATA data{};
    if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) {
        std::fprintf(stderr, "WSAStartup failed\n");
        return 1;
    }
    ::testing::InitGoogleTest(&argc, argv);
    const std::string left_out = TAVREL_NOT_UNDER_WINE;
    if (!left_out.empty()) {
        std::string filter = ::testing::GTEST_FLAG(filter);
        filter += filter.find('-') == std::string::npos ? "-" : ":";
        ::testing::GTEST_FLAG(filter) = filter + left_out;
    }
    return RUN_ALL_TESTS();
}
