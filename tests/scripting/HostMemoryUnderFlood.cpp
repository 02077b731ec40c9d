// A script flooded with datagrams that it keeps up with: Lua's collector must
// learn what the objects its userdata hold cost the host, or the host grows
// with every datagram until the collector happens to run.
#include <gtest/gtest.h>

#include <string>

#include "Host.h"
#include "PluginMain.h"
#include "ProcessStats.h"
#include "QueueCheck.h"
#include "lua/Script.h"

namespace {

using tavrel::host::Host;
using tavrel::host::lua::Script;

// flood(n, ms): n datagrams of 100 bytes over loopback, in bursts of 50 that
// the script receives before sending more; the handler only counts them.
const char kFlood[] = R"lua(
local got = 0
local rx = UDPEndpoint{ DatagramReceived = function() got = got + 1 end }
local base = 20000 + math.random(0, 20000)
local port
for p = base, base + 200 do if rx:Open(p) then port = p break end end
assert(port, "no free UDP port")
local tx = UDPEndpoint{}
assert(tx:Open(0))
local out = UDPDatagram()
out.Data = string.rep("x", 100)
out.Address = "127.0.0.1"
out.Port = port
function flood(n, ms)
  local sent, deadline = 0, host.now() + ms
  while sent < n and host.now() < deadline do
    for _ = 1, 50 do tx:Write(out) end
    sent = sent + 50
    -- Loopback may drop under load: what is lost is not waited for long.
    host.poll_until(function() return got >= sent end, 1000)
    got = sent
  end
  return sent
end
function stop() rx:Close() tx:Close() rx, tx, out = nil, nil, nil end
)lua";

TEST(HostUnderFlood, ResidentMemoryStaysBounded) {
    if (process_stats::kSanitized) GTEST_SKIP() << "resident memory means nothing under a sanitizer";
    if (process_stats::ResidentKiB() < 0) GTEST_SKIP() << "/proc/self/statm cannot be read";
    Host host;
    host.LoadEntry(&REALPluginMain);
    host.MarkBaseline();
    std::string errors;
    {
        tavrel::host::lua::ScriptOptions options;
        options.errorSink = [&](const std::string& text) { errors += text; };
        Script script(host, std::move(options));
        ASSERT_EQ(script.RunString(kFlood, "=flood"), 0) << errors;
        // A first flood settles the allocator and the pools.
        ASSERT_EQ(script.RunString("flood(20000, 10000)", "=warm-up"), 0) << errors;
        const long before = process_stats::ResidentKiB();
        ASSERT_EQ(script.RunString("sent = flood(500000, 30000)", "=flood run"), 0) << errors;
        const long growth = process_stats::ResidentKiB() - before;
        // Without the collector knowing, 500,000 datagrams grow the host by
        // some 60 MiB; kept up with, it barely grows at all.
        EXPECT_LT(growth, 20 * 1024) << "KiB of resident growth";
        ASSERT_EQ(script.RunString("assert(sent > 0) stop()", "=stop"), 0) << errors;
    }
    queue_check::ExpectDrained(host);
    EXPECT_TRUE(host.LiveSinceBaseline().Empty()) << host.LiveSinceBaseline().ToString();
}

}  // namespace
