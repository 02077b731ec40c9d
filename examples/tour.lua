-- A tour of the TavrelSockets plugin through the reference host, on loopback
-- only:  tavrel-host run examples/tour.lua   (scripts/demo runs it)
--
-- One section per capability. A section names the globals it needs (a class,
-- a global method, or a member of System such as "System.NetworkInterfaceCount");
-- when one of them is not registered, the section is skipped with a line
-- saying so. A section that runs checks what it shows with assert, so the tour
-- ends with status 0 only when everything it showed worked.
--
-- To add a capability: append a section(title, needs, function() ... end)
-- below the others; keep it on loopback and give every wait a deadline.

local sections = {}
local function section(title, needs, body)
  sections[#sections + 1] = { title = title, needs = needs, body = body }
end

-- Is a global (or "System.Member") there?
local function registered(name)
  local member = name:match("^System%.(.+)$")
  if member then
    return (pcall(function() return System[member] end))
  end
  return _G[name] ~= nil
end

local function say(fmt, ...) print("   " .. fmt:format(...)) end

-- How long a step may take before the tour calls it a failure.
local DEADLINE_MS = 10000

------------------------------------------------------------------------------

section("What the plugin registers", { "TSPoll" }, function()
  say("classes: %s", table.concat(host.classes, ", "))
  say("host version %.1f; every member: tavrel-host describe", host.version)
end)

section("Error codes and their messages", { "TSErrorToString" }, function()
  for _, code in ipairs({ -3260, -3259, -3201 }) do
    local message = TSErrorToString(code)
    assert(type(message) == "string" and #message > 0)
    say("%d  %s", code, message)
  end
end)

section("A stream round trip", { "TavrelStream" }, function()
  local s <close> = TavrelStream()
  s:WriteShort(-2)
  s:WriteLong(0x01020304)
  s:WritePString("tavrel")
  s:WriteCString("zero\0ignored")
  s:WriteDouble(2.5)
  say("wrote %d bytes, big-endian", s.Size)
  s.Position = 0
  assert(s:ReadShort() == -2)
  assert(s:ReadLong() == 0x01020304)
  assert(s:ReadPString() == "tavrel")
  assert(s:ReadCString() == "zero")
  assert(s:ReadDouble() == 2.5)
  assert(s.EOF)
  say("read every value back in order")
  s.LittleEndian = true
  s.Position = 0
  s:WriteLong(1)
  s.Position = 0
  assert(s:ReadUnsignedByte() == 1)
  say("LittleEndian = true puts the low byte first")
  local ok, e = pcall(function() s.Position = -1 end)
  assert(not ok and tostring(e):find("OutOfBoundsException"))
  say("a position outside the stream raises OutOfBoundsException")
end)

section("TCP echo on loopback", { "TCPListener", "TCPEndpoint" }, function()
  -- The server side echoes, and says goodbye and closes when it reads "bye".
  local server_side, closing = nil, false
  local listener <close> = TCPListener{
    NewConnection = function(self, req)
      say("connection from %s", req:Address())
      server_side = TCPEndpoint{
        DataAvailable = function(ep)
          local data = ep:ReadAll()
          if data:find("bye", 1, true) then
            ep:Write("see you")
            closing = true
          else
            ep:Write(data)  -- echo
          end
        end,
        -- Close once every byte is handed to the system: Close leaves unsent
        -- bytes in the output buffer.
        SendComplete = function(ep) if closing then ep:Close() end end,
      }
      assert(server_side:Accept(req))
    end,
    Error = function(self, code) error("listener: " .. TSErrorToString(code)) end,
  }
  assert(listener:Listen(0), "cannot listen")
  say("listening on port %d", listener.Port)

  local connected, reply, disconnected = false, "", false
  local client <close> = TCPEndpoint{
    Connected = function() connected = true end,
    DataAvailable = function(self) reply = reply .. self:ReadAll() end,
    -- Bytes that arrive with the peer's close get no DataAvailable: the
    -- Disconnected handler collects them.
    Disconnected = function(self)
      reply = reply .. self:ReadAll()
      disconnected = true
    end,
    Error = function(self, code) error("client: " .. TSErrorToString(code)) end,
  }
  client.Address = "127.0.0.1"
  client.Port = listener.Port
  assert(client:Connect())
  assert(host.poll_until(function() return connected end, DEADLINE_MS), "no connection")
  local message = "hello, echo\0with a zero byte"
  client:Write(message)
  assert(host.poll_until(function() return #reply >= #message end, DEADLINE_MS), "no echo")
  assert(reply == message)
  say("sent %d bytes and got them back", #message)

  reply = ""
  client:Write("bye")
  assert(host.poll_until(function() return disconnected end, DEADLINE_MS), "no close")
  assert(reply == "see you", "the last bytes: " .. reply)
  assert(not server_side.Connected)
  say("the server answered %q and closed; the client collected it at Disconnected", reply)
  host.release(server_side)
  listener:Stop()
end)

section("UDP echo on loopback", { "UDPEndpoint", "UDPDatagram" }, function()
  local refused = 0
  local server <close> = UDPEndpoint{
    -- The datagram still names its sender: writing it back is the echo.
    DatagramReceived = function(self, dgram) self:Write(dgram) end,
    Error = function(self, code)
      if refused > 0 then refused = refused - 1 return end  -- a port that was taken
      error("server: " .. TSErrorToString(code))
    end,
  }
  -- Open(0) would take a port the script cannot learn, so look for a free one.
  local port
  local first = 40000 + (os.time() * 7919 + host.now()) % 20000
  for p = first, first + 200 do
    if server:Open(p) then port = p break end
    refused = refused + 1
  end
  assert(port, "no free UDP port")
  say("server bound to port %d", port)

  local reply
  local client <close> = UDPEndpoint{
    DatagramReceived = function(self, dgram)
      reply = dgram.Data
      say("%d bytes back from %s:%d", dgram.Length, dgram.Address, dgram.Port)
    end,
    Error = function(self, code) error("client: " .. TSErrorToString(code)) end,
  }
  assert(client:Open(0), "cannot open the client")
  local out <close> = UDPDatagram()
  out.Data = "hello, datagram\0with a zero byte"
  out.Address = "127.0.0.1"
  out.Port = port
  client:Write(out)
  assert(host.poll_until(function() return reply ~= nil end, DEADLINE_MS), "no echo")
  assert(reply == out.Data)
  say("the echo matches, zero byte included")
end)

section("Ping 127.0.0.1 and look up localhost", { "ICMPPing", "DNSNameToAddress", "DNSAddressToName" }, function()
  say("localhost is %s", DNSNameToAddress("localhost"))
  assert(DNSNameToAddress("127.1") == "127.0.0.1")
  say("127.1 reads as %s, without a lookup", DNSNameToAddress("127.1"))
  local answered, done, failure = 0, false, nil
  local pinger <close> = ICMPPing{
    Successful = function(self, id, time)
      answered = answered + 1
      say("reply %d after %d ms", id, time)
    end,
    Error = function(self, code) failure = code end,
    Complete = function() done = true end,
  }
  host.poll(0)  -- a pinger that could not open its socket has said so
  if failure then
    say("no ICMP socket here (%s): raw sockets need root, echo sockets net.ipv4.ping_group_range",
      TSErrorToString(failure))
    return
  end
  pinger.Target = "127.0.0.1"
  pinger.Count = 3
  pinger.Interval = 100
  pinger.Timeout = 2000
  pinger:Start()
  assert(host.poll_until(function() return done or failure end, DEADLINE_MS), "the pings did not complete")
  assert(not failure, failure and TSErrorToString(failure))
  assert(answered >= 3, "not every request was answered")
  say("3 requests, %d replies", answered)
end)

section("This machine's network adapters", { "System.NetworkInterfaceCount" }, function()
  -- Address, netmask and gateway are registry lists: texts each ended by a NUL.
  local function first(raw) return raw:match("^[^\0]*") end
  local count = System.NetworkInterfaceCount
  say("%d adapter(s), loopback left out; the full listing: examples/interfaces.lua", count)
  for i = 0, count - 1 do
    local adapter = System:NetworkInterface(i)
    assert(adapter == System:NetworkInterface(i), "one object per adapter until the next scan")
    say("%s/%s  broadcast %s  gateway %s  DNS %s", first(adapter.IPAddress), first(adapter.IPNetmask),
      adapter.IPBroadcastAddress, first(adapter.IPGatewayAddress), adapter.IPPrimaryDNS)
  end
  assert(System:NetworkInterface(count) == nil and System:NetworkInterface(-1) == nil, "index outside the list")
end)

------------------------------------------------------------------------------

collectgarbage()
local before = host.live()
for i, s in ipairs(sections) do
  print(("%d. %s"):format(i, s.title))
  local missing = {}
  for _, name in ipairs(s.needs) do
    if not registered(name) then missing[#missing + 1] = name end
  end
  if #missing > 0 then
    say("skipped: %s not registered yet", table.concat(missing, ", "))
  else
    s.body()
  end
end
-- Every object the tour made is gone again. (Strings are not compared: the
-- plugin keeps the messages it has built for the life of the library. So it
-- keeps the adapters of its last scan, one NetworkInterface each.)
local after = host.live()
local kept = { NetworkInterface = registered("System.NetworkInterfaceCount") and System.NetworkInterfaceCount or 0 }
for name, count in pairs(after.objects) do
  local expected = (before.objects[name] or 0) + (kept[name] or 0)
  assert(expected == count, ("left behind: %d %s"):format(count - expected, name))
end
print("tour complete")
