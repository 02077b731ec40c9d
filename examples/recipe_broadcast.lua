-- Recipe: a broadcast from a sender to a receiver.
--   unshare -n sh -c 'ip link set lo up && tavrel-host run examples/recipe_broadcast.lua [ADDRESS]'
-- Broadcasts leave loopback on a real network: run this inside a network
-- namespace of its own, as the test suite does. ADDRESS is the broadcast
-- address to send to, 127.255.255.255 (loopback's subnet) by default; the
-- limited broadcast 255.255.255.255 needs an interface that carries it.
local DEADLINE_MS = 10000
local address = ... or "127.255.255.255"

-- The receiver opens its port on every local address (UseLocalAddress
-- false, the default): a broadcast reaches the sockets bound to its port,
-- not those bound to one address of the subnet. One endpoint a port: a
-- second Open of a port in use fails, as on Windows.
local heard = {}
local receiver <close> = UDPEndpoint{
  DatagramReceived = function(self, dgram)
    heard[#heard + 1] = { data = dgram.Data, port = dgram.Port }
  end,
  Error = function(self, code) print("receiver error " .. code .. ": " .. TSErrorToString(code)) end,
}
local port
for _ = 1, 50 do
  local candidate = math.random(20000, 60000)
  if receiver:Open(candidate) then port = candidate break end
end
assert(port, "no free UDP port")

-- The sender: any open endpoint may broadcast, no option needed.
local senderErrors = {}
local sender <close> = UDPEndpoint{ Error = function(self, code) senderErrors[#senderErrors + 1] = code end }
local senderPort
for _ = 1, 50 do
  local candidate = math.random(20000, 60000)
  if candidate ~= port and sender:Open(candidate) then senderPort = candidate break end
end
assert(senderPort, "no free UDP port for the sender")

local d <close> = UDPDatagram()
d.Address, d.Port, d.Data = address, port, "hello, everyone"
sender:Write(d)
assert(host.poll_until(function() return #heard == 1 end, DEADLINE_MS), "the receiver hears the broadcast")
assert(#senderErrors == 0, "the sender reported an error")
print(("broadcast to %s:%d heard: %q from port %d"):format(address, port, heard[1].data, heard[1].port))
assert(heard[1].data == "hello, everyone" and heard[1].port == senderPort)
