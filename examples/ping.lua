-- A small ping: sends ICMP echo requests to HOST and prints each answer the
-- way the system's ping does, then a summary.
--   tavrel-host run examples/ping.lua HOST [COUNT]
-- Without arguments it pings 127.0.0.1 three times, briskly. Raw ICMP
-- sockets need root; for other users the plugin uses the system's echo
-- sockets where net.ipv4.ping_group_range allows them.
local target = host.args[1] or "127.0.0.1"
local count = tonumber(host.args[2] or "3")
if not count or count < 1 or count ~= math.floor(count) then
  io.stderr:write("usage: tavrel-host run examples/ping.lua HOST [COUNT]\n")
  host.exit(2)
end
local interval = host.args[1] and 1000 or 200
local timeout = 1000

local address = DNSNameToAddress(target)
if address == "" then
  io.stderr:write(("ping: %s: Name or service not known\n"):format(target))
  host.exit(2)
end

-- A reply meant for another program's ping of the same target can reach this
-- pinger too (every process numbers its pingers from 1): marked DUP!, as the
-- system's ping does, and not counted again.
local sent, received, times, answered = 0, 0, {}, {}
local done, failure = false, nil
local pinger <close> = ICMPPing{
  Sent = function(self, id) sent = sent + 1 end,
  Successful = function(self, id, time)
    local duplicate = answered[id]
    answered[id] = true
    if not duplicate then
      received = received + 1
      times[#times + 1] = time
    end
    print(("56 bytes from %s: icmp_seq=%d time=%d ms%s"):format(address, id, time, duplicate and " (DUP!)" or ""))
  end,
  Failed = function(self, id) print(("Request timeout for icmp_seq %d"):format(id)) end,
  Error = function(self, code) failure = code end,
  Complete = function(self) done = true end,
}
-- A pinger that cannot open its socket has queued an Error already.
host.poll(0)
if failure then
  io.stderr:write(("ping: cannot open an ICMP socket (%s): raw sockets need root, echo sockets a group "
    .. "of net.ipv4.ping_group_range\n"):format(TSErrorToString(failure)))
  host.exit(2)
end

pinger.Target = address
pinger.Count = count
pinger.Interval = interval
pinger.Timeout = timeout
print(("PING %s (%s) 48(76) bytes of data."):format(target, address))
local started = host.now()
pinger:Start()
local deadline = count * (interval + timeout) + 5000
if not host.poll_until(function() return done or failure ~= nil end, deadline) then
  error("the run did not complete in time")
end
if failure then
  io.stderr:write(("ping: %s\n"):format(TSErrorToString(failure)))
  host.exit(1)
end

print(("--- %s ping statistics ---"):format(target))
print(("%d packets transmitted, %d received, %d%% packet loss, time %dms"):format(
  sent, received, sent > 0 and (sent - received) * 100 // sent or 0, host.now() - started))
if received > 0 then
  local min, max, sum = math.huge, 0, 0
  for _, t in ipairs(times) do
    min, max, sum = math.min(min, t), math.max(max, t), sum + t
  end
  print(("rtt min/avg/max = %d/%.1f/%d ms"):format(min, sum / received, max))
end
if received < sent then host.exit(1) end
