-- A zero byte inside a name or an address: refused everywhere as a bad
-- address, never looked up as the text before it. Zero bytes at the end only,
-- and the registry's list of dotted addresses, keep reading as the first text.
-- Everything stays on loopback; no refused text reaches the resolver.
local BAD = -3150
local inside = { "127.0.0.1\0junk", "localhost\0.evil.example", "127.0.0.1\0localhost\0\0", "\x00127.0.0.1" }

local function check(cond, ...) if not cond then error(table.concat({...}, " "), 2) end end

-- The lookups: a table of what each text answers.
local lookups = {
  { "127.0.0.1\0junk", "" },
  { "localhost\0.evil.example", "" },
  { "127.0.0.1\0localhost\0\0", "" },   -- a list with a name in it is no registry list
  { "\x00127.0.0.1", "" },
  { "127.0.0.1", "127.0.0.1" },
  { "127.0.0.1\0", "127.0.0.1" },       -- zero bytes at the end only
  { "127.0.0.1\0\0\0", "127.0.0.1" },
  { "127.0.0.2\0" .. "127.0.0.3\0\0", "127.0.0.2" },   -- NetworkInterface.IPAddress's form
}
for _, case in ipairs(lookups) do
  local got = DNSNameToAddress(case[1])
  check(got == case[2], "DNSNameToAddress", ("%q"):format(case[1]), "answered", ("%q"):format(got))
end
for _, text in ipairs(inside) do
  local got = DNSAddressToName(text)
  check(got == "", "DNSAddressToName", ("%q"):format(text), "answered", ("%q"):format(got))
end

-- TCP: a listener on loopback that a refused Address must not reach.
local accepted, conns = 0, {}
local listener <close> = TCPListener{
  NewConnection = function(self, req)
    local conn = TCPEndpoint{}
    if conn:Accept(req) then accepted = accepted + 1 end
    conns[#conns + 1] = conn   -- open until the script ends
  end,
}
assert(listener:Listen(0))
local port = listener.Port
for _, text in ipairs(inside) do
  local errors = {}
  local ep <close> = TCPEndpoint{ Error = function(_, code) errors[#errors + 1] = code end }
  ep.Address, ep.Port = text, port
  check(ep:Connect() == false, "Connect to", ("%q"):format(text), "answered true")
  host.poll_until(function() return #errors > 0 end, 5000)
  check(errors[1] == BAD, "Connect to", ("%q"):format(text), "raised", tostring(errors[1]))
end
-- The kept form still connects.
do
  local connected
  local ep <close> = TCPEndpoint{ Connected = function() connected = true end }
  ep.Address, ep.Port = "127.0.0.1\0", port
  assert(ep:Connect())
  check(host.poll_until(function() return connected and accepted > 0 end, 10000), "127.0.0.1\\0 did not connect")
  check(accepted == 1, "the listener accepted", accepted, "connections; one was meant")
end

-- LocalAddress: a text with a zero byte inside binds as a text that is no
-- address does, in every class that binds one.
local function tcpLocal(address)
  local errors, connected = {}, false
  local ep <close> = TCPEndpoint{ Error = function(_, code) errors[#errors + 1] = code end,
                                  Connected = function() connected = true end }
  ep.Address, ep.Port, ep.LocalAddress = "127.0.0.1", port, address
  local started = ep:Connect()
  host.poll_until(function() return connected or #errors > 0 end, 10000)
  return tostring(started) .. " " .. tostring(connected) .. " " .. tostring(errors[1])
end
local function listenerLocal(address)
  local errors = {}
  local l <close> = TCPListener{ Error = function(_, code) errors[#errors + 1] = code end }
  l.UseLocalAddress, l.LocalAddress = true, address
  local ok = l:Listen(0)
  host.poll(20)
  return tostring(ok) .. " " .. tostring(errors[1])
end
local function udpLocal(address)
  local errors = {}
  local u <close> = UDPEndpoint{ Error = function(_, code) errors[#errors + 1] = code end }
  u.UseLocalAddress, u.LocalAddress = true, address
  local ok = u:Open(0)
  host.poll(20)
  return tostring(ok) .. " " .. tostring(errors[1])
end
for name, bind in pairs({ TCPEndpoint = tcpLocal, TCPListener = listenerLocal, UDPEndpoint = udpLocal }) do
  local bad = bind("1.2.3.4.5")
  check(bind("127.0.0.1") ~= bad, name, "binds 127.0.0.1 as it binds a bad address:", bad)
  for _, text in ipairs(inside) do
    local got = bind(text)
    check(got == bad, name, ".LocalAddress", ("%q"):format(text), "gave", got, "where a bad address gives", bad)
  end
  local kept, plain = bind("127.0.0.1\0"), bind("127.0.0.1")
  check(kept == plain, name, "refused 127.0.0.1\\0:", kept, plain, bad)
end

-- UDP: a datagram to a refused Address raises Error(-3150) and is not sent.
local received = 0
local rx <close> = UDPEndpoint{ DatagramReceived = function() received = received + 1 end }
local base, udpPort = 30000 + math.random(0, 20000)
for p = base, base + 200 do if rx:Open(p) then udpPort = p break end end
assert(udpPort, "no free UDP port")
local errors = {}
local tx <close> = UDPEndpoint{ Error = function(_, code) errors[#errors + 1] = code end }
assert(tx:Open(0))
for _, text in ipairs(inside) do
  local d <close> = UDPDatagram()
  d.Data, d.Address, d.Port = "refused", text, udpPort
  errors = {}
  tx:Write(d)
  host.poll_until(function() return #errors > 0 end, 5000)
  check(errors[1] == BAD, "Write to", ("%q"):format(text), "raised", tostring(errors[1]))
end
do
  local d <close> = UDPDatagram()
  d.Data, d.Address, d.Port = "kept", "127.0.0.1\0", udpPort
  tx:Write(d)
  check(host.poll_until(function() return received > 0 end, 10000), "127.0.0.1\\0 was not sent")
  host.poll(50)
  check(received == 1, "a refused datagram was sent:", received)
end

-- Ping: a refused Target raises Error(-3150) and sends nothing.
do
  local failure, sent = nil, 0
  local pinger <close> = ICMPPing{ Error = function(_, code) failure = code end,
                                   Sent = function() sent = sent + 1 end }
  host.poll(50)
  if failure then
    print(("zero bytes: ping skipped, no ICMP socket here (error %d)"):format(failure))
  else
    for _, text in ipairs(inside) do
      failure = nil
      pinger.Target, pinger.Count = text, 1
      pinger:Start()
      host.poll_until(function() return failure end, 5000)
      check(failure == BAD, "Start with Target", ("%q"):format(text), "raised", tostring(failure))
    end
    host.poll(50)
    check(sent == 0, "a refused Target was pinged")
  end
end
print("zero bytes: ok")
