// The plugin as a host loads it: the shared library through dlopen, and the
// tavrel-host command.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/wait.h>
#endif

#include <cstdio>
#include <string>

#include "Host.h"

using namespace tavrel::host;

namespace {

// Checks the built plugin in two ways: loaded into a Host within this process, and through the
// command line tool run as a child process. RunHost starts the tool, collects all it prints and
// returns that with the exit status as an Outcome, which the command test compares with a table of
// cases. The plugin and tool paths are macros that must be defined when this is compiled.
TEST(PluginLoad, DlopenedPluginRegistersAndAnswers) {
    Host host;
    host.LoadPlugin(TAVREL_PLUGIN_PATH);
    EXPECT_EQ(host.PluginVersion(), 5);
    ASSERT_FALSE(host.Registrations().empty());
    EXPECT_EQ(host.Registrations().front().declaration, "TSErrorToString(errCode as Integer) as String");

    EXPECT_EQ(host.CallGlobal("TSErrorToString", {-3260}).AsString(), "Connection refused.");
    EXPECT_EQ(host.CallGlobal("TSErrorToString", {0}).AsString(), "No Error");
    // Both messages have been fetched by now, so asking for one again must add nothing to the
    // counts.
    host.MarkBaseline();  // the messages stay cached for the library's life
    EXPECT_EQ(host.CallGlobal("TSErrorToString", {-3260}).AsString(), "Connection refused.");
    // The condition first holds on its fourth call, so the poll has to go round several times with
    // the plugin loaded.
    int polls = 0;
    EXPECT_TRUE(host.PollUntil([&] { return ++polls > 3; }));
    EXPECT_TRUE(host.LiveSinceBaseline().Empty()) << host.LiveSinceBaseline().ToString();
}

// A status of -1 means that the command could not be started or did not exit normally.
struct Outcome {
    int status;
    std::string out;
};

// The arguments go to the shell as they are, so any quoting is up to the caller. Error output is
// joined to normal output, and a case need not say which of the two its text appears on.
Outcome RunHost(const std::string& args) {
#ifdef _WIN32
    // Wine's drive Z: is the root of the build machine's files.
    std::string path = std::string("Z:") + TAVREL_HOST_PATH;
    for (char& c : path)
        if (c == '/') c = '\\';
    std::string command = path + " " + args + " 2>&1";
    // Binary mode keeps line ends as the tool wrote them, so the same expected texts serve both
    // platforms.
    FILE* pipe = _popen(command.c_str(), "rb");
#else
    std::string command = std::string(TAVREL_HOST_PATH) + " " + args + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
#endif
    Outcome run{-1, {}};
    if (!pipe) return run;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) run.out.append(buffer, n);
#ifdef _WIN32
    run.status = _pclose(pipe);
#else
    int status = pclose(pipe);
    // pclose returns a wait status, not the exit code, which has to be taken out of it. A process
    // ended by a signal gives -1, which no case expects.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
    return run;
}

TEST(HostCommand, ExitStatusesAndOutput) {
    // Status 2 stands for a wrong command line, 1 for a plugin that cannot be loaded and 0 for
    // success. A case holds one text, so the same arguments appear again to check another.
    struct Case {
        std::string args;
        int status;
        std::string contains;
    } cases[] = {
        {"--help", 0, "describe [--json | --markdown]"},
        {"--help", 0, "--without NAME"},
        {"--version", 0, "tavrel-host "},
        {"--version", 0, "\nTavrelSockets "},
        {"", 2, "usage: tavrel-host"},
        {"bogus", 2, "unknown command bogus"},
        {"--bogus describe", 2, "unknown option --bogus"},
        {"--host-version abc describe", 2, "--host-version takes a number"},
        {"describe --xml", 2, "usage: tavrel-host"},
        {"--plugin /nonexistent/x.so describe", 1, "LoadPlugin"},
        {"describe", 0, "method TSErrorToString(errCode as Integer) as String\n"},
        {"describe", 0, " methods ("},
        {"describe --json", 0,
         "[\n  {\"kind\": \"method\", \"declaration\": \"TSErrorToString(errCode as Integer) as String\"},\n"},
        {"describe --markdown", 0, "# Class reference"},
        {"--host-version 3.5 --without REALGetRBVersion describe --json", 0, "\"kind\": \"class\""},
    };
    for (auto& c : cases) {
        Outcome run = RunHost(c.args);
        EXPECT_EQ(run.status, c.status) << c.args << "\n" << run.out;
        EXPECT_NE(run.out.find(c.contains), std::string::npos) << c.args << "\n" << run.out;
    }
    Outcome json = RunHost("describe --json");
    EXPECT_EQ(json.out.rfind("[\n", 0), 0u);
    // With fewer than 4 bytes the subtraction below would wrap round and substr would throw.
    ASSERT_GE(json.out.size(), 4u);
    EXPECT_EQ(json.out.substr(json.out.size() - 4), "}\n]\n");
    EXPECT_EQ(RunHost("--without PluginRegisterClassExtension describe --json").out.find("\"extension\""),
              std::string::npos);
}

}  // namespace
