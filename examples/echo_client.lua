-- An echo client: sends a message to 127.0.0.1:PORT and waits for it to come back.
--   tavrel-host run examples/echo_client.lua PORT [MESSAGE]
local port = tonumber(host.args[1])
if not port then
  io.stderr:write("usage: tavrel-host run examples/echo_client.lua PORT [MESSAGE]\n")
  host.exit(2)
end
local message = host.args[2] or "hello, echo"

local connected, failed, reply = false, nil, ""
local client <close> = TCPEndpoint{
  Connected = function() connected = true end,
  DataAvailable = function(self) reply = reply .. self:ReadAll() end,
  Error = function(self, code) failed = code end,
}
client.Address = "127.0.0.1"
client.Port = port
client:Connect()

local function wait(what, condition)
  if not host.poll_until(function() return condition() or failed end, 10000) then
    error("no " .. what .. " within 10 seconds")
  end
  if failed then error(what .. " failed: " .. TSErrorToString(failed)) end
end

wait("connection", function() return connected end)
client:Write(message)
wait("reply", function() return #reply >= #message end)
print("sent:     " .. message)
print("received: " .. reply)
assert(reply == message, "the echo differs")
