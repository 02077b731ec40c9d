-- A UDP echo server: every datagram that arrives goes straight back to its sender.
--   tavrel-host run examples/udp_echo_server.lua [PORT] [COUNT]
-- PORT 0 (the default) takes a free port from 40000 up; the server prints the
-- one it got. With COUNT the server ends after echoing that many datagrams.
local port = tonumber(host.args[1]) or 0
local limit = tonumber(host.args[2])
local echoed, refused, failure = 0, 0, nil

local server <close> = UDPEndpoint{
  -- A received datagram still names its sender, so writing it back answers them.
  DatagramReceived = function(self, dgram)
    self:Write(dgram)
    echoed = echoed + 1
  end,
  Error = function(self, code)
    if refused > 0 then refused = refused - 1 return end  -- a port that was taken
    failure = code
  end,
}

-- A UDP endpoint cannot tell which port the system chose for Open(0), so a
-- free one is looked for.
local function open_on_free_port(endpoint)
  local first = 40000 + (os.time() * 7919 + host.now()) % 20000
  for p = first, first + 200 do
    if endpoint:Open(p) then return p end
    refused = refused + 1
  end
end

if port == 0 then port = open_on_free_port(server) elseif not server:Open(port) then port = nil end
if not port then error("cannot open a UDP port") end
print("udp echo server on port " .. port)
io.stdout:flush()

while not limit or echoed < limit do
  host.poll(100)
  if failure then error("udp: " .. TSErrorToString(failure)) end
end
