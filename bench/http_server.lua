-- A minimal HTTP/1.0 server: answers every request with 1 KiB, then closes.
--   tavrel-host run bench/http_server.lua [PORT] [REQUESTS]
-- PORT 0 (the default) takes a free port; the server prints "port N" once it
-- listens. With REQUESTS it ends after answering that many.
local port = tonumber(host.args[1]) or 0
local limit = tonumber(host.args[2])
local response = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 1024\r\n\r\n"
  .. string.rep("x", 1024)
local clients, served = {}, 0

local function forget(ep)
  if clients[ep] then
    clients[ep] = nil
    host.release(ep)
  end
end

local listener <close> = TCPListener{
  NewConnection = function(self, req)
    local request, answered = "", false
    local conn = TCPEndpoint{
      DataAvailable = function(ep)
        local data = ep:ReadAll()
        if answered then return end
        request = request .. data
        if request:find("\r\n\r\n", 1, true) then
          answered = true
          ep:Write(response)
        end
      end,
      -- Everything written has reached the socket: the answer is complete.
      SendComplete = function(ep)
        if answered then
          served = served + 1
          ep:Close()
          forget(ep)
        end
      end,
      Disconnected = forget,
      Error = forget,
    }
    if conn:Accept(req) then
      clients[conn] = true   -- the endpoint lives while the table holds it
    else
      host.release(conn)
    end
  end,
  Error = function(self, code) error("listener: " .. TSErrorToString(code)) end,
}

if not listener:Listen(port) then error("cannot listen on port " .. port) end
print("port " .. listener.Port)
io.stdout:flush()

while not limit or served < limit do
  host.poll(100)
end
