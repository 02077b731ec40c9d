/*
 * Gives tests blocking TCP, UDP and ICMP sockets to talk to, and forks children in which a test
 * body can run cut off from the machine. Socket helpers hand back plain descriptors that the
 * caller must close, and most setup failures end the process through Checked. The child runners
 * share one pattern: flush, fork, prepare or redirect, run the body, leave with _exit, and let the
 * parent turn the wait status into a result. Isolation that cannot be had is reported by its own
 * exit code, so ExpectIsolated can skip instead of fail.
 */
#include "PosixPeer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace peer {
namespace {

sockaddr_in LoopbackAddress(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Aborts instead of reporting through gtest, so it also works in helpers that return a value and
// in forked children, where RunChild turns the SIGABRT into 134 (128 + 6).
int Checked(int result, const char* what) {
    if (result < 0) {
        std::perror(what);
        std::abort();
    }
    return result;
}

// Runs `body` in a forked child after `prepare`; the child's gtest failures make it fail.
int RunChild(const std::function<bool()>& prepare, const std::function<void()>& body) {
    // Output still buffered at the fork would be copied into the child and written twice.
    std::fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
        if (!prepare()) _exit(kCannotIsolate);
        body();
        std::fflush(nullptr);
        // gtest results recorded in the child never reach the parent's copy of gtest, so the exit
        // code carries them. _exit skips the exit handlers inherited from the parent, which is why
        // stdio is flushed by hand first.
        _exit(::testing::Test::HasFailure() ? 1 : kPassed);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A new network namespace has its loopback down.
bool BringLoopbackUp() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    // The current flags are read first so that setting IFF_UP keeps the others; if the read fails,
    // nothing is written back.
    bool up = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    up = up && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    close(fd);
    return up;
}

bool MountFile(const FileMount& mount, int index) {
    std::string source = "/tmp/platform-test-" + std::to_string(getpid()) + "-" + std::to_string(index);
    // The temporary stream is destroyed at the end of this statement, so the contents are on file
    // before the bind mount.
    std::ofstream(source) << mount.contents;
    bool mounted = ::mount(source.c_str(), mount.target.c_str(), nullptr, MS_BIND, nullptr) == 0;
    unlink(source.c_str());  // the mount keeps the file alive
    return mounted;
}

}  // namespace

int Listen(std::uint16_t& port) {
    int fd = Checked(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), "socket");
    sockaddr_in address = LoopbackAddress(0);
    Checked(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), "bind");
    Checked(listen(fd, 16), "listen");
    socklen_t length = sizeof address;
    // Binding to port 0 lets the system choose; getsockname is what tells the number.
    Checked(getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), "getsockname");
    port = ntohs(address.sin_port);
    return fd;
}

int Connect(std::uint16_t port) {
    int fd = Checked(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), "socket");
    sockaddr_in address = LoopbackAddress(port);
    Checked(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), "connect");
    return fd;
}

int Accept(int listener) { return Checked(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC), "accept"); }

// Loops because send may take only part of the bytes. MSG_NOSIGNAL turns a peer that has gone into
// an EPIPE error, which Checked reports, instead of a silent death by SIGPIPE.
void Send(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size())
        done += static_cast<std::size_t>(
            Checked(static_cast<int>(send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL)), "send"));
}

std::size_t Drain(int fd, std::size_t bytes) {
    std::vector<char> buffer(64 * 1024);
    std::size_t total = 0;
    while (total < bytes) {
        // The cap leaves bytes beyond the requested count in the socket for a later read. An error
        // ends the loop like the end of the stream, so callers must compare the returned count.
        ssize_t n = recv(fd, buffer.data(), std::min(buffer.size(), bytes - total), 0);
        if (n <= 0) break;
        total += static_cast<std::size_t>(n);
    }
    return total;
}

// Small chunks make the reader slow on purpose-sized steps: 10 bytes with a chunk of 4 are asked
// for as 4, 4 and 2, when each read is filled.
std::string Receive(int fd, std::size_t bytes, std::size_t chunk) {
    std::string out;
    std::vector<char> buffer(chunk);
    while (out.size() < bytes) {
        ssize_t n = recv(fd, buffer.data(), std::min(chunk, bytes - out.size()), 0);
        if (n <= 0) break;
        out.append(buffer.data(), static_cast<std::size_t>(n));
    }
    return out;
}

void Close(int fd) { close(fd); }

void Reset(int fd) {
    // Lingering switched on with a time of zero makes close drop unsent data and send RST.
    linger abort{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    close(fd);
}

// The port is bound just long enough to learn a free number and is never listened on. Nothing
// reserves it after the close.
std::uint16_t ClosedPort() {
    int fd = Checked(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), "socket");
    sockaddr_in address = LoopbackAddress(0);
    Checked(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), "bind");
    socklen_t length = sizeof address;
    Checked(getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), "getsockname");
    close(fd);
    return ntohs(address.sin_port);
}

namespace {

sockaddr_in AddressOf(const char* text, std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    inet_pton(AF_INET, text, &address.sin_addr);
    return address;
}

// `port` goes in as the wish and comes out as the result: 0 becomes the system's choice, while a
// fixed one such as 53 stays as it is.
int Bound(int type, const char* text, std::uint16_t& port) {
    int fd = Checked(socket(AF_INET, type | SOCK_CLOEXEC, 0), "socket");
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address = AddressOf(text, port);
    Checked(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), "bind");
    socklen_t length = sizeof address;
    Checked(getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), "getsockname");
    port = ntohs(address.sin_port);
    return fd;
}

}  // namespace

int BoundDatagram(const char* address, std::uint16_t& port) { return Bound(SOCK_DGRAM, address, port); }

int ListeningOn(const char* address, std::uint16_t& port) {
    int fd = Bound(SOCK_STREAM, address, port);
    Checked(listen(fd, 16), "listen");
    return fd;
}

int IcmpObserver() { return Checked(socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP), "raw socket"); }

// Takes in what arrived so that the next call on the same observer reports only something new.
// Meant for listening, datagram and raw sockets; a connected stream at its end would keep the
// draining loop going, since recv then returns 0.
bool Arrived(int fd, int ms) {
    pollfd watched{fd, POLLIN, 0};
    if (poll(&watched, 1, ms) != 1) return false;
    int type = 0;
    socklen_t length = sizeof type;
    getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length);
    int accepting = 0;
    length = sizeof accepting;
    getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &length);
    if (accepting) {
        // A listener has no data to read; accepting removes one waiting connection from its queue.
        close(accept4(fd, nullptr, nullptr, SOCK_CLOEXEC));
        return true;
    }
    char buffer[2048];
    while (recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) >= 0) {}
    return true;
}

int RunCapturingErrors(const std::function<void()>& body, std::string& errors) {
    int pipeFds[2];
    // The child's copy made by dup2 does not inherit close-on-exec, so programs the body starts
    // still write to the captured standard error.
    Checked(pipe2(pipeFds, O_CLOEXEC), "pipe");
    std::fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
        dup2(pipeFds[1], STDERR_FILENO);
        body();
        std::fflush(nullptr);
        _exit(kPassed);
    }
    // While the parent holds a write end, read would never see the end of the pipe.
    close(pipeFds[1]);
    errors.clear();
    char buffer[512];
    // Reading comes before waitpid: a child that filled the pipe would block, and a parent already
    // waiting for it would hang.
    for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;) errors.append(buffer, static_cast<size_t>(n));
    close(pipeFds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return status;
}

int RunIsolated(const std::vector<FileMount>& mounts, const std::function<void()>& body) {
    auto prepare = [&] {
        if (geteuid() != 0 || unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return false;
        // Made private before the files are mounted, since on a shared mount tree the bind mounts
        // would spread back to the machine.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
        for (std::size_t i = 0; i < mounts.size(); ++i)
            if (!MountFile(mounts[i], static_cast<int>(i))) return false;
        return true;
    };
    return RunChild(prepare, [&] {
        // Checked here and not in `prepare`, so a failure counts as a failed test and not as a
        // skip. The ASSERT returns from this lambda before the body runs.
        ASSERT_TRUE(BringLoopbackUp()) << "loopback of the private namespace would not come up";
        body();
    });
}

void ExpectIsolated(const std::vector<FileMount>& mounts, const std::function<void()>& body) {
    const int status = RunIsolated(mounts, body);
    // GTEST_SKIP returns from this function only, so statements after the call in the test would
    // still run.
    if (status == kCannotIsolate) GTEST_SKIP() << "needs root and private mount and network namespaces";
    EXPECT_EQ(status, kPassed) << "the test's child process failed";
}

int RunUnprivileged(const std::function<void()>& body) {
    constexpr uid_t kNobody = 65534;
    auto prepare = [] {
        // The order matters: unshare and the change of group need the root rights that setresuid
        // gives up for good. A caller without root runs the body as it is.
        return geteuid() != 0 || (unshare(CLONE_NEWNET) == 0 && setresgid(kNobody, kNobody, kNobody) == 0 &&
                                  setresuid(kNobody, kNobody, kNobody) == 0);
    };
    return RunChild(prepare, body);
}

}  // namespace peer
