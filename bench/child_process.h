// Programs a benchmark runs in processes of their own: a server that prints
// its port on stdout, a load generator whose report is read whole.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "tcp_bench.h"

extern char** environ;

namespace tcp_bench {

// The Python that runs the asyncio servers: Debian's, which scripts/setup
// installs with python3-uvloop; a python3 found first on PATH (pyenv's, say)
// may lack uvloop, and all the Python peers of a comparison run on one.
inline constexpr const char* kPython = "/usr/bin/python3";
// A shell command that fails when that Python has no uvloop.
inline constexpr const char* kUvloopCheck = "/usr/bin/python3 -c 'import uvloop'";

// A child running argv with its stdout on a pipe.
struct Child {
    pid_t pid = -1;
    int out = -1;
};

inline Child Spawn(const std::vector<std::string>& args) {
    int channel[2];
    if (::pipe2(channel, O_CLOEXEC) != 0) Die("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, channel[1], 1);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    Child child;
    if (posix_spawnp(&child.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) Die(args[0].c_str());
    posix_spawn_file_actions_destroy(&actions);
    ::close(channel[1]);
    child.out = channel[0];
    return child;
}

inline std::string ReadLine(int fd) {
    std::string line;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
    return line;
}

inline std::string ReadAll(int fd) {
    std::string all;
    char chunk[4096];
    for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) != 0;) {
        if (n > 0) all.append(chunk, static_cast<size_t>(n));
        else if (errno != EINTR) break;
    }
    return all;
}

// Waits for a server that should end by itself once its load is done; one
// that does not within a few seconds is stopped.
inline void Reap(pid_t pid) {
    for (int i = 0; i < 500; ++i) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) return;
        ::usleep(10000);
    }
    std::fprintf(stderr, "server %d did not end after its load; stopping it\n", static_cast<int>(pid));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

}  // namespace tcp_bench
