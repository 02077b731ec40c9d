// Plain local sockets acting as peers of the stand-in, and child processes in
// private namespaces. Kept apart from the stand-in's header: the local headers
// define macros of the same names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace peer {

int Listen(std::uint16_t& port);  // on 127.0.0.1, a port the system chose
int Connect(std::uint16_t port);  // blocking, to 127.0.0.1
int Accept(int listener);
void Send(int fd, const std::string& bytes);
std::size_t Drain(int fd, std::size_t bytes);  // reads until that many bytes came or the stream ended
// Reads `chunk` bytes at a time until that many came or the stream ended; answers what came.
std::string Receive(int fd, std::size_t bytes, std::size_t chunk);
void Close(int fd);
void Reset(int fd);          // closes with a reset instead of a FIN
std::uint16_t ClosedPort();  // a loopback port nobody listens on

// Observers inside a namespace: a socket on which whatever reaches it shows.
int BoundDatagram(const char* address, std::uint16_t& port);  // UDP, port 0: the system picks one
int ListeningOn(const char* address, std::uint16_t& port);    // TCP
int IcmpObserver();                                           // a raw ICMP socket: every ICMP message in
// Whether something arrived at an observer within `ms`; takes it in.
bool Arrived(int fd, int ms);

// Runs `body` in a forked child with its standard error captured; answers the
// child's wait status.
int RunCapturingErrors(const std::function<void()>& body, std::string& errors);

// Exit codes of the child runners.
constexpr int kPassed = 0;
constexpr int kCannotIsolate = 77;

struct FileMount {
    std::string target;    // an existing file, e.g. /etc/hosts
    std::string contents;  // shown at `target` inside the child only
};

// Runs `body` (gtest assertions allowed) in a child process with private mount
// and network namespaces, loopback up and the files mounted; answers its exit code.
int RunIsolated(const std::vector<FileMount>& mounts, const std::function<void()>& body);
// RunIsolated inside a test: skips the test where the namespaces cannot be
// had, and fails it when the child did.
void ExpectIsolated(const std::vector<FileMount>& mounts, const std::function<void()>& body);
// Runs `body` in a child process that has dropped root rights, in a network
// namespace of its own, whose ping_group_range lets no group open ICMP echo
// sockets whatever the machine's setting.
int RunUnprivileged(const std::function<void()>& body);

}  // namespace peer
