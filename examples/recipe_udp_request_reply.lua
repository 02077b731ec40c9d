-- Recipe: a UDP request and its reply, on loopback.
--   tavrel-host run examples/recipe_udp_request_reply.lua
-- A server endpoint answers each datagram to its sender; a client sends a
-- request and waits for the answer. Datagrams arrive during TSPoll, one
-- DatagramReceived per datagram.
local DEADLINE_MS = 10000

local server <close> = UDPEndpoint{
  DatagramReceived = function(self, request)
    -- Reading Address gives the sender; the same object can carry the reply.
    local reply = UDPDatagram()
    reply.Address, reply.Port = request.Address, request.Port
    reply.Data = "pong: " .. request.Data
    self:Write(reply)
    host.release(reply)
  end,
  Error = function(self, code) print("server error " .. code .. ": " .. TSErrorToString(code)) end,
}
-- Open(0) lets the system choose, but LocalPort still reads 0 then, so a
-- server that others must find takes a port of its own choosing; Open
-- answers false (with Error(-1)) when that port is taken.
local port
for _ = 1, 50 do
  local candidate = math.random(20000, 60000)
  if server:Open(candidate) then port = candidate break end
end
assert(port, "no free UDP port")

local answer
local client <close> = UDPEndpoint{
  DatagramReceived = function(self, reply) answer = reply.Data end,
  Error = function(self, code) error("client: " .. TSErrorToString(code)) end,
}
assert(client:Open(0))   -- any port: the server answers to whatever the request came from

local request <close> = UDPDatagram()
request.Address, request.Port, request.Data = "127.0.0.1", port, "ping\0with a zero byte"
assert(request.Length == #"ping\0with a zero byte")
client:Write(request)
assert(host.poll_until(function() return answer ~= nil end, DEADLINE_MS), "no reply")
assert(answer == "pong: ping\0with a zero byte", "the reply differs")
print(("request to 127.0.0.1:%d, reply %q"):format(port, answer))
