-- Recipe: pinging 127.0.0.1 and summing the run up.
--   tavrel-host run examples/recipe_ping.lua
-- Requests go out, time out and are answered during TSPoll; each gives an
-- event with its id (1 for the first request of a run).
local DEADLINE_MS = 10000

-- Every process numbers its pingers from 1 and a raw ICMP socket sees every
-- echo reply to the machine, so a ping run by another program at the same
-- time can be answered here too: count each request once.
local sent, times, answered, failed, complete, failure = 0, {}, {}, 0, false, nil
local pinger <close> = ICMPPing{
  Sent = function(self, id) sent = sent + 1 end,
  Successful = function(self, id, time)
    if not answered[id] then times[#times + 1] = time end
    answered[id] = true
  end,
  Failed = function(self, id) failed = failed + 1 end,
  Error = function(self, code) failure = code end,
  Complete = function(self) complete = true end,
}
-- A pinger whose socket cannot be made (ICMP needs rights the process may
-- lack) reports it with an Error as soon as the queue is polled.
host.poll(50)
if failure then
  print(("cannot ping here: error %d, %s"):format(failure, TSErrorToString(failure)))
  return
end

pinger.Target = "127.0.0.1"
pinger.Count = 4
pinger.Interval = 100     -- ms between requests
pinger.Timeout = 2000     -- ms before a request counts as failed
pinger:Start()
assert(host.poll_until(function() return complete or failure end, DEADLINE_MS), "the run did not complete")
assert(not failure, failure and TSErrorToString(failure))

local min, max, sum = math.huge, 0, 0
for _, t in ipairs(times) do
  min, max, sum = math.min(min, t), math.max(max, t), sum + t
end
print(("%d sent, %d answered, %d failed, %d%% loss"):format(sent, #times, failed, (sent - #times) * 100 // sent))
if #times > 0 then print(("round trip min/avg/max = %d/%.1f/%d ms"):format(min, sum / #times, max)) end
assert(sent == 4 and #times == 4 and failed == 0, "127.0.0.1 should answer every request")
