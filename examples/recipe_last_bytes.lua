-- Recipe: collecting the last bytes at Disconnected.
--   tavrel-host run examples/recipe_last_bytes.lua
-- A peer that writes and closes at once (an HTTP/1.0 server ending its
-- response, a client sending one line and leaving): its close drops the
-- DataAvailable still queued, so the last bytes are announced by nothing but
-- Disconnected. ReadAll there collects them; Read no longer answers.
local DEADLINE_MS = 10000
local message = ("last words "):rep(300) .. "THE END"

local received, disconnected = {}, false
local late = nil   -- what was still unread when Disconnected came
local server_side
local listener <close> = TCPListener{
  NewConnection = function(self, req)
    server_side = TCPEndpoint{
      DataAvailable = function(ep) received[#received + 1] = ep:ReadAll() end,
      Disconnected = function(ep)
        late = ep.Lookahead                            -- a copy; consumes nothing
        if #late > 0 then
          assert(ep:Read(#late) == "", "Read answers nothing once the peer closed")
        end
        received[#received + 1] = ep:ReadAll()         -- ReadAll still does
        disconnected = true
      end,
    }
    assert(server_side:Accept(req))
  end,
}
assert(listener:Listen(0), "cannot listen")

-- The peer: writes, makes sure every byte was handed to the system (Close
-- would leave unsent bytes in its output buffer), and closes, all without
-- polling in between, so the receiving side sees data and close together.
local connected, sent = false, false
local peer <close> = TCPEndpoint{
  Connected = function() connected = true end,
  SendComplete = function(self) sent = true end,
}
peer.Address, peer.Port = "127.0.0.1", listener.Port
peer:Write("dropped: written before the connection exists")
assert(peer:Connect())
assert(host.poll_until(function() return connected and server_side end, DEADLINE_MS), "no connection")
peer:Write(message)
if peer.OutputBufferSize > 0 then
  assert(host.poll_until(function() return sent end, DEADLINE_MS), "no SendComplete")
end
peer:Close()
peer:Write("dropped too: written after the close")

assert(host.poll_until(function() return disconnected end, DEADLINE_MS), "no Disconnected")
local all = table.concat(received)
assert(all == message, ("got %d of %d bytes"):format(#all, #message))
print(("received all %d bytes; %d of them were still unread at Disconnected"):format(#all, #late))
print("writes before Connect and after Close were dropped without an error")
host.release(server_side)
