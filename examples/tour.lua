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
  local server_side
  local listener <close> = TCPListener{
    NewConnection = function(self, req)
      say("connection from %s", req:Address())
      server_side = TCPEndpoint{
        DataAvailable = function(ep) ep:Write(ep:ReadAll()) end,  -- echo
      }
      assert(server_side:Accept(req))
    end,
    Error = function(self, code) error("listener: " .. TSErrorToString(code)) end,
  }
  assert(listener:Listen(0), "cannot listen")
  say("listening on port %d", listener.Port)

  local connected, reply = false, ""
  local client <close> = TCPEndpoint{
    Connected = function() connected = true end,
    DataAvailable = function(self) reply = reply .. self:ReadAll() end,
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

  client:Close()
  assert(host.poll_until(function() return not server_side.Connected end, DEADLINE_MS), "no close")
  say("closed; the server side saw the disconnection")
  host.release(server_side)
  listener:Stop()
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
