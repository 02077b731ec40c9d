-- A UDP echo client: sends a datagram to 127.0.0.1:PORT and waits for it to come back.
--   tavrel-host run examples/udp_echo_client.lua PORT [MESSAGE]
local port = tonumber(host.args[1])
if not port then
  io.stderr:write("usage: tavrel-host run examples/udp_echo_client.lua PORT [MESSAGE]\n")
  host.exit(2)
end
local message = host.args[2] or "hello, udp echo"

local reply, from, failed
local client <close> = UDPEndpoint{
  DatagramReceived = function(self, dgram)
    reply, from = dgram.Data, dgram.Port
  end,
  Error = function(self, code) failed = code end,
}
if not client:Open(0) then error("cannot open a UDP socket") end

local out <close> = UDPDatagram()
out.Data = message
out.Address = "127.0.0.1"
out.Port = port

-- Datagrams may be lost, so the message goes again every second until the
-- echo comes or ten seconds have passed.
local deadline = host.now() + 10000
repeat
  client:Write(out)
  host.poll_until(function() return reply or failed end, 1000)
until reply or failed or host.now() > deadline
if failed then error("udp: " .. TSErrorToString(failed)) end
if not reply then error("no echo within 10 seconds") end
print("sent:     " .. message)
print("received: " .. reply .. " (from port " .. from .. ")")
assert(reply == message, "the echo differs")
assert(from == port, "the echo came from another port")
