// Loads TavrelSockets.dll on Windows and drives each class end to end, every
// event through TSPoll. All traffic stays on 127.0.0.1.
//   smoke-host.exe TavrelSockets.dll
// Prints one line per step ("ok" or "FAIL") and a closing count;
// exits 1 when a step failed, 2 when the plugin broke a host rule.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "MiniHost.h"
#include "RegistrationOrder.h"

using namespace mini;

namespace {

int gPassed = 0, gFailed = 0;

// Runs one step between two readings of the live objects. The body's locals are gone once it
// returns, so whatever still lives after the extra polling was left behind by the plugin and turns
// the step into a failure before "ok" is printed.
void RunStep(const char* name, const std::function<std::string()>& body) {
    MarkBaseline();
    try {
        std::string detail = body();
        OnEvent(nullptr);
        PollFor(5);
        std::string live = LiveSinceBaseline();
        Check(live.empty(), "left alive after the step: " + live);
        std::printf("ok   %s%s%s\n", name, detail.empty() ? "" : ": ", detail.c_str());
        ++gPassed;
    } catch (const Failure& f) {
        std::printf("FAIL %s: %s\n", name, f.message.c_str());
        ++gFailed;
    }
    // A body that throws skips the same call inside the try block, so the handler is cleared again
    // here before the next step starts.
    OnEvent(nullptr);
    std::fflush(stdout);
}

// Handlers run inside the plugin's calls: a failure there is noted, not thrown.
// The handler goes with the hook, declared after what the handler uses, so
// that the step's objects raise their last events (Close) to no one.
struct [[nodiscard]] Hook {
    Hook() = default;
    Hook(const Hook&) = delete;
    Hook& operator=(const Hook&) = delete;
    // Locals die in reverse order, so a hook declared last is cleared before the variables its
    // handler captured by reference and before the plugin objects beside it.
    ~Hook() { OnEvent(nullptr); }
};

// Installs body as the event handler and returns the guard that removes it. The caller must keep
// the result in a named variable: a discarded Hook dies at once and takes the handler with it.
// Copying is deleted, so the empty braces build the guard directly in the caller's variable and
// its destructor runs once.
Hook Handle(std::function<void(const Event&)> body) {
    OnEvent([body](const Event& e) {
        try {
            body(e);
        } catch (const Failure& f) { HandlerFailed(f.message); }
    });
    return {};
}

// TSErrorToString keeps each message it made for the library's life.
std::string ErrorText(int32_t code) {
    Str message(CallGlobal<REALstring>("TSErrorToString(errCode as Integer) as String", code));
    // Excludes the message from the check for objects left alive, which would otherwise fail any
    // step that asks for an error text.
    KeptByThePlugin(message.get());
    return message.text();
}

std::string UpTo(const std::string& text, char end) { return text.substr(0, text.find(end)); }

// Bytes of a reproducible pattern, and their running checksum.
struct Pattern {
    uint32_t state;
    explicit Pattern(uint32_t seed) : state(seed) {}
    // Continues the sequence where the last call stopped, so Next(2) followed by Next(3) gives the
    // same bytes as one Next(5). The same seed repeats the same bytes.
    std::string Next(size_t n) {
        std::string out(n, '\0');
        for (char& c : out) {
            state = state * 1664525u + 1013904223u;
            // Takes the top byte of the state, since the low bits of a generator that wraps at a
            // power of two repeat after short periods.
            c = static_cast<char>(state >> 24);
        }
        return out;
    }
};

// A 64-bit FNV-1a hash with a byte count. It depends on the order of the bytes but not on how they
// are split: adding "ab" and then "c" equals adding "abc". That lets data written in fixed chunks
// be compared with data read in whatever pieces TCP delivers.
struct Checksum {
    uint64_t hash = 14695981039346656037ull;
    uint64_t bytes = 0;
    void Add(const std::string& data) {
        // The unsigned loop variable keeps bytes from 0x80 up from being sign-extended into the
        // upper bits of the hash.
        for (unsigned char c : data) hash = (hash ^ c) * 1099511628211ull;
        bytes += data.size();
    }
};

// ---- Steps ----

std::string Registration() {
    std::vector<std::string> expected = {"version 5", "read host version"};
    expected.insert(expected.end(), kRegistrationOrder.begin(), kRegistrationOrder.end());
    const std::vector<std::string>& log = RegistrationLog();
    // Runs to the end of the longer list, so a missing registration and a surplus one both show up
    // as a mismatch against "(nothing)".
    for (size_t i = 0; i < expected.size() || i < log.size(); ++i) {
        std::string want = i < expected.size() ? expected[i] : "(nothing)";
        std::string got = i < log.size() ? log[i] : "(nothing)";
        Check(want == got, "step " + std::to_string(i + 1) + ": expected " + want + ", got " + got);
    }
    // What follows the registrations (lists, sockets, event pool) shows in TSPoll answering.
    PollFor(2);
    return std::to_string(log.size()) + " registrations in order";
}

std::string StreamRoundTrip() {
    Obj s = New("TavrelStream");
    Check(!GetBool(s, "LittleEndian"), "a new stream is big-endian");
    Call<void>(s, "WriteLong(value as Integer)", int32_t{0x01020304});
    // The negative values check that the signed reads extend the sign again: -2 is stored as FF FE
    // and must not come back as 65534.
    Call<void>(s, "WriteShort(value as Integer)", int32_t{-2});
    Call<void>(s, "WriteByte(value as Integer)", int32_t{-5});
    Call<void>(s, "WriteDouble(value as Double)", 3.25);
    Call<void>(s, "WriteSingle(value as Single)", 1.5f);
    Call<void>(s, "WriteCString(value as String)", Str("abc").get());
    Call<void>(s, "WritePString(value as String)", Str("hello").get());
    Set<bool>(s, "LittleEndian", true);
    Call<void>(s, "WriteLong(value as Integer)", int32_t{0x0A0B0C0D});
    // 4 + 2 + 1 + 8 + 4 for the numbers, 4 for "abc" with its NUL, 6 for "hello" with its length
    // byte, and 4 for the last long make 33.
    Check(GetInt(s, "Size") == 33, "size " + std::to_string(GetInt(s, "Size")) + ", expected 33");
    Check(GetBool(s, "EOF"), "at the end after writing");

    Set<int32_t>(s, "Position", 0);
    Check(GetBool(s, "BOF"), "at the start after Position = 0");
    // The first long was written big-endian, so its high byte 01 comes first; little-endian order
    // would give 4. The stream is still set to little-endian here, which does not matter for a
    // single byte.
    Check(Call<int32_t>(s, "ReadUnsignedByte() as Integer") == 1, "big-endian long: first byte");
    Set<int32_t>(s, "Position", 0);
    // The byte order belongs to the stream and not to the stored data, so the reads must switch it
    // at the same places as the writes did.
    Set<bool>(s, "LittleEndian", false);
    Check(Call<int32_t>(s, "ReadLong() as Integer") == 0x01020304, "ReadLong");
    Check(Call<int32_t>(s, "ReadShort() as Integer") == -2, "ReadShort");
    Check(Call<int32_t>(s, "ReadByte() as Integer") == -5, "ReadByte");
    // 3.25 and 1.5 have exact binary forms, so comparing with == is sound here.
    Check(Call<double>(s, "ReadDouble() as Double") == 3.25, "ReadDouble");
    Check(Call<float>(s, "ReadSingle() as Single") == 1.5f, "ReadSingle");
    Check(Str(Call<REALstring>(s, "ReadCString() as String")).text() == "abc", "ReadCString");
    Check(Str(Call<REALstring>(s, "ReadPString() as String")).text() == "hello", "ReadPString");
    Set<bool>(s, "LittleEndian", true);
    Check(Call<int32_t>(s, "ReadLong() as Integer") == 0x0A0B0C0D, "little-endian ReadLong");
    Check(GetBool(s, "EOF"), "at the end after reading everything");

    // Position 33 is the valid end of the 33 bytes; 34 is the first value that must be refused.
    Set<int32_t>(s, "Position", 34);
    Obj raised = TakeRaised();
    Check(raised.className() == "OutOfBoundsException", "Position past the end raises " + raised.className());
    Check(GetInt(s, "Position") == 33, "a refused Position leaves the position");
    return "33 bytes written and read back, OutOfBoundsException past the end";
}

std::string TcpEcho() {
    const size_t kTotal = 4u << 20;
    const size_t kChunk = 64u << 10;
    Obj listener = New("TCPListener");
    Obj server;
    Obj client = New("TCPEndpoint");
    bool connected = false, clientDisconnected = false;
    // While false, the handler reads the client's data as it arrives. Once true, it leaves the
    // data unread, so that the server can close with bytes still waiting.
    bool readTail = false;
    Checksum echoed, tail;
    Hook hook = Handle([&](const Event& e) {
        if (e.name == "Error") {
            HandlerFailed(ClassOf(e.object)->name + " Error " + std::to_string(e.a) + " (" + ErrorText(e.a) + ")");
        } else if (e.object == listener.get() && e.name == "NewConnection") {
            Check(server.isNil(), "a second connection");
            // The server endpoint is created inside the event, because the connection request to
            // accept arrives as the event's argument. The main flow must therefore test server for
            // nil before using it.
            server = New("TCPEndpoint");
            Check(Call<bool>(server, "Accept(req as ConnectionRequest) as Boolean", e.arg), "Accept refused");
        } else if (e.object == client.get() && e.name == "Connected") {
            connected = true;
        } else if (!server.isNil() && e.object == server.get() && e.name == "DataAvailable") {
            Str data(Call<REALstring>(server, "ReadAll() as String"));
            if (!data.isNil()) Call<void>(server, "Write(data as String)", data.get());
        } else if (e.object == client.get() && e.name == "DataAvailable") {
            if (!readTail) echoed.Add(Str(Call<REALstring>(client, "ReadAll() as String")).text());
        } else if (e.object == client.get() && e.name == "Disconnected") {
            clientDisconnected = true;
        }
    });

    // Port 0 lets the system choose a free port, which is read back from the listener for the
    // client to connect to.
    Check(Call<bool>(listener, "Listen(port as Integer) as Boolean", int32_t{0}), "Listen(0) failed");
    int32_t port = GetInt(listener, "Port");
    Check(port > 0 && port < 65536, "the listener shows port " + std::to_string(port));
    Set<REALstring>(client, "Address", Str("127.0.0.1").get());
    Set<int32_t>(client, "Port", port);
    Check(Call<bool>(client, "Connect() as Boolean"), "Connect failed");
    PollUntil([&] { return connected && !server.isNil() && GetBool(server, "Connected"); }, 20, "the connection");
    Check(Str(Call<REALstring>(server, "ReadAll() as String")).isNil(), "nothing to read before anything was sent");
    Check(UpTo(GetStr(server, "RemoteAddress").text(), '\0') == "127.0.0.1", "the accepted peer's address");

    // Several MiB each way, written as the client's output buffer drains.
    Pattern pattern(12345);
    Checksum sent;
    // The condition does the writing as well: each pass tops up the client's output buffer until
    // it holds at least 4 * 65536 = 262144 bytes, then lets polling drain it. 64 chunks of 65536
    // bytes make exactly kTotal, so sent never overshoots.
    PollUntil(
        [&] {
            while (sent.bytes < kTotal && GetInt(client, "OutputBufferSize") < static_cast<int32_t>(4 * kChunk)) {
                std::string chunk = pattern.Next(kChunk);
                sent.Add(chunk);
                Call<void>(client, "Write(data as String)", Str(chunk).get());
            }
            // The wait also ends on surplus bytes, which the exact comparison after it then
            // reports.
            return echoed.bytes >= kTotal;
        },
        120, "the echo");
    Check(echoed.bytes == kTotal, std::to_string(echoed.bytes) + " bytes echoed of " + std::to_string(kTotal));
    Check(echoed.hash == sent.hash, "the echoed bytes differ from those sent");

    // The server sends more and closes while the client has not read it.
    const size_t kTail = 100000;
    // Must be set before the server writes, or the handler would add the tail to echoed instead of
    // leaving it for the reads below.
    readTail = true;
    Pattern tailPattern(777);
    std::string tailBytes = tailPattern.Next(kTail);
    Checksum tailSent;
    tailSent.Add(tailBytes);
    Call<void>(server, "Write(data as String)", Str(tailBytes).get());
    // Waits until the endpoint has handed everything to the socket, so that Close has no unsent
    // bytes of its own to deal with.
    PollUntil([&] { return GetInt(server, "OutputBufferSize") == 0; }, 20, "the socket to take the last bytes");
    Call<void>(server, "Close");
    Check(!GetBool(server, "Connected"), "the server endpoint is closed");
    PollUntil(
        [&] {
            tail.Add(Str(Call<REALstring>(client, "ReadAll() as String")).text());
            return clientDisconnected;
        },
        20, "Disconnected after the peer's close");
    // Picks up anything left since the last read in the wait, before the count is judged.
    tail.Add(Str(Call<REALstring>(client, "ReadAll() as String")).text());
    Check(tail.bytes == kTail,
          std::to_string(tail.bytes) + " bytes read after the peer's close, expected " + std::to_string(kTail));
    Check(tail.hash == tailSent.hash, "the bytes read after the peer's close differ from those sent");
    Check(!GetBool(client, "Connected"), "the client is not connected after Disconnected");
    Call<void>(listener, "Stop");
    return std::to_string(kTotal >> 20) + " MiB echoed, " + std::to_string(kTail) +
           " bytes read after the peer's close";
}

std::string UdpExchange() {
    Obj a = New("UDPEndpoint");
    Obj b = New("UDPEndpoint");
    bool opened = false;
    std::vector<std::string> atA, atB;
    Hook hook = Handle([&](const Event& e) {
        if (e.name == "Error") {
            // Errors are ignored while the loop below tries ports, since a taken port is expected
            // there; after that, each one fails the step.
            if (opened) HandlerFailed("UDPEndpoint Error " + std::to_string(e.a) + " (" + ErrorText(e.a) + ")");
        } else if (e.name == "DatagramReceived") {
            Obj d = Obj::Hold(e.arg);
            std::string text = GetStr(d, "Data").text();
            std::string from = GetStr(d, "Address").text() + ":" + std::to_string(GetInt(d, "Port"));
            if (e.object == b.get()) {
                atB.push_back(text + " from " + from);
                // Only the data is replaced. The received datagram still carries its sender's
                // address and port, so writing it sends the reply back.
                Set<REALstring>(d, "Data", Str("reply to " + text).get());
                Call<void>(b, "Write(inDatagram as Datagram)", d.get());  // back to its sender
            } else {
                atA.push_back(text + " from " + from);
            }
        }
    });
    // Ports of this process's own; the next one when a port is taken.
    int32_t base = 20000 + static_cast<int32_t>(GetCurrentProcessId() % 20000);
    int32_t portA = 0, portB = 0;
    // A takes the first port that opens and B a later one, up to 40 tries in all. With base 21234
    // already taken, A gets 21235 and B 21236.
    for (int32_t p = base; p < base + 40 && !portB; ++p) {
        if (!portA) portA = Call<bool>(a, "Open(inPort as Integer) as Boolean", p) ? p : 0;
        else portB = Call<bool>(b, "Open(inPort as Integer) as Boolean", p) ? p : 0;
    }
    Check(portA && portB, "no two free UDP ports from " + std::to_string(base));
    // Lets errors from refused ports arrive while they are still ignored.
    PollFor(5);
    opened = true;
    Check(GetBool(a, "Bound") && GetBool(b, "Bound"), "both endpoints bound");

    Obj d = New("UDPDatagram");
    Set<REALstring>(d, "Data", Str("hello").get());
    Set<REALstring>(d, "Address", Str("127.0.0.1").get());
    Set<int32_t>(d, "Port", portB);
    Check(GetInt(d, "Length") == 5, "Length of a datagram of 5 bytes");
    Call<void>(a, "Write(inDatagram as Datagram)", d.get());
    PollUntil([&] { return !atA.empty(); }, 20, "the reply");
    std::string fromA = "hello from 127.0.0.1:" + std::to_string(portA);
    std::string fromB = "reply to hello from 127.0.0.1:" + std::to_string(portB);
    // The message is built even when the check passes, so an empty list has to be handled before
    // atB[0] is read.
    Check(atB.size() == 1 && atB[0] == fromA, "B received " + (atB.empty() ? "nothing" : atB[0]));
    Check(atA.size() == 1 && atA[0] == fromB, "A received " + atA[0]);
    Call<void>(a, "Close");
    Call<void>(b, "Close");
    return "a datagram and its reply between ports " + std::to_string(portA) + " and " + std::to_string(portB);
}

std::string Ping() {
    Obj pinger = New("ICMPPing");
    std::vector<std::string> seen;
    int32_t error = 0;
    bool complete = false;
    Hook hook = Handle([&](const Event& e) {
        if (e.name == "Error") error = e.a;
        else if (e.name == "Complete") complete = true;
        else seen.push_back(e.name + " " + std::to_string(e.a));
    });
    PollFor(10);
    // Without a raw socket there is nothing to ping with. The step then passes and reports the
    // error code in its detail, whether it came as an event or only through LastErrorCode.
    if (error != 0 || GetInt(pinger, "LastErrorCode") != 0) {
        int32_t code = error ? error : GetInt(pinger, "LastErrorCode");
        return "no raw ICMP socket here: construction reports " + std::to_string(code) + " (" + ErrorText(code) + ")";
    }
    Set<REALstring>(pinger, "Target", Str("127.0.0.1").get());
    Set<int32_t>(pinger, "Timeout", 5000);
    Set<int32_t>(pinger, "Interval", 50);
    Set<int32_t>(pinger, "Count", 2);
    Call<void>(pinger, "Start()");
    PollUntil([&] { return complete || error != 0; }, 30, "Complete");
    if (error != 0) throw Failure{"Error " + std::to_string(error) + " (" + ErrorText(error) + ")"};
    std::string all;
    for (const std::string& s : seen) all += (all.empty() ? "" : ", ") + s;
    const std::vector<std::string> expected = {"Sent 1", "Successful 1", "Sent 2", "Successful 2"};
    // Four events, with each expected one found among them, means each came exactly once. Their
    // order is left open, so "Sent 2" may precede "Successful 1".
    Check(seen.size() == 4, "events: " + all);
    for (const std::string& want : expected) {
        bool found = false;
        for (const std::string& s : seen) found = found || s == want;
        Check(found, "no " + want + " among " + all);
    }
    return "127.0.0.1 answered both echo requests";
}

std::string Dns() {
    const MethodInfo* forward = FindGlobal("DNSNameToAddress(name as String) as String");
    const MethodInfo* reverse = FindGlobal("DNSAddressToName(address as String) as String");
    Check(forward && reverse, "the lookup methods are not registered");
    Str address(CallGlobal<REALstring>("DNSNameToAddress(name as String) as String", Str("localhost").get()));
    Check(address.text() == "127.0.0.1", "localhost is " + (address.isNil() ? "nil" : address.text()));
    // In the short form the last number fills the remaining bytes, so 127.1 means 127.0.0.1.
    Str shortForm(CallGlobal<REALstring>("DNSNameToAddress(name as String) as String", Str("127.1").get()));
    Check(shortForm.text() == "127.0.0.1", "127.1 is " + (shortForm.isNil() ? "nil" : shortForm.text()));
    Str name(CallGlobal<REALstring>("DNSAddressToName(address as String) as String", Str("127.0.0.1").get()));
    // The name itself depends on the machine, so it is only printed.
    Check(!name.isNil(), "127.0.0.1 has no name");
    return "localhost is 127.0.0.1, 127.1 is 127.0.0.1, 127.0.0.1 is " + name.text();
}

// The fixture written into Wine's registry by the script that runs this host.
std::string Adapters() {
    Obj system = System();
    Call<void>(system, "RescanNetworkInterfaces");
    // Moves the baseline past the rescan, so that the objects held by the new list do not count as
    // left behind by this step.
    MarkBaseline();  // the list holds its own references
    int32_t count = GetInt(system, "NetworkInterfaceCount");
    Check(count == 2, "NetworkInterfaceCount " + std::to_string(count) + ", expected the 2 fixture adapters");
    // Valid indexes run from 0 to count - 1; -1 and count are the nearest ones outside.
    Check(Obj(Call<REALobject>(system, "NetworkInterface(index as Integer) as NetworkInterface", int32_t{-1})).isNil(),
          "index -1 yields nil");
    Check(Obj(Call<REALobject>(system, "NetworkInterface(index as Integer) as NetworkInterface", count)).isNil(),
          "index Count yields nil");
    bool first = false, second = false;
    for (int32_t i = 0; i < count; ++i) {
        Obj ni(Call<REALobject>(system, "NetworkInterface(index as Integer) as NetworkInterface", i));
        Check(ni.className() == "NetworkInterface", "entry " + std::to_string(i) + " is " + ni.className());
        std::string ip = GetStr(ni, "IPAddress").text();
        if (UpTo(ip, '\0') == "10.77.0.2") {
            first = true;
            // Nine characters and two NULs make 11. The length is given explicitly because a plain
            // literal would end at its first NUL.
            Check(ip == std::string("10.77.0.2\0\0", 11), "IPAddress keeps the multi-string's NULs");
            Check(UpTo(GetStr(ni, "IPNetmask").text(), '\0') == "255.255.255.0", "IPNetmask");
            Check(UpTo(GetStr(ni, "IPBroadcastAddress").text(), '\0') == "10.77.0.255", "IPBroadcastAddress");
            Check(UpTo(GetStr(ni, "IPGatewayAddress").text(), '\0') == "10.77.0.1", "IPGatewayAddress");
            Check(UpTo(GetStr(ni, "IPPrimaryDNS").text(), '\0') == "10.77.0.53", "IPPrimaryDNS");
        } else if (UpTo(ip, '\0') == "10.78.1.9") {
            second = true;
            Check(UpTo(GetStr(ni, "IPBroadcastAddress").text(), '\0') == "10.78.255.255", "IPBroadcastAddress");
            Check(UpTo(GetStr(ni, "IPGatewayAddress").text(), '\0').empty(), "no gateway");
        }
    }
    // With the count already known to be 2, finding both addresses also rules out any other entry,
    // in whichever order they are listed.
    Check(first && second, "the fixture adapters were not both listed");
    return "the 2 fixture adapters from the registry";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: smoke-host TavrelSockets.dll\n");
        return 2;
    }
    // Unbuffered output keeps the lines already printed if the plugin brings the process down.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    Load(argv[1]);
    RunStep("registration", Registration);
    RunStep("stream round trip", StreamRoundTrip);
    RunStep("tcp echo and remote close", TcpEcho);
    RunStep("udp exchange", UdpExchange);
    RunStep("ping 127.0.0.1", Ping);
    RunStep("dns localhost", Dns);
    RunStep("adapters from the registry", Adapters);
    std::printf("smoke: %d passed, %d failed\n", gPassed, gFailed);
    return gFailed ? 1 : 0;
}
