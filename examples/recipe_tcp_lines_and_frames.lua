-- Recipe: reading lines and length-prefixed frames from a TCPEndpoint.
--   tavrel-host run examples/recipe_tcp_lines_and_frames.lua
-- A client sends text lines, then frames of a 4-byte big-endian length and
-- that many bytes, in pieces that do not match the messages (one frame is
-- larger than the input buffer). The receiving side keeps what arrived in a
-- Lua string and cuts complete messages off its front.
local DEADLINE_MS = 10000

-- What has arrived and is not yet a whole message; what was cut out.
local pending, lines, frames = "", {}, {}
local phase = "lines"

-- Cuts every complete line ("\n"-terminated, a "\r" before it dropped).
local function take_lines()
  while true do
    local at = pending:find("\n", 1, true)
    if not at then return end
    lines[#lines + 1] = pending:sub(1, at - 1):gsub("\r$", "")
    pending = pending:sub(at + 1)
  end
end

-- Cuts every complete frame: a 4-byte big-endian length, then the payload.
local function take_frames()
  while #pending >= 4 do
    local length = string.unpack(">I4", pending)
    if #pending < 4 + length then return end
    frames[#frames + 1] = pending:sub(5, 4 + length)
    pending = pending:sub(5 + length)
  end
end

local function collect(ep)
  pending = pending .. ep:ReadAll()   -- take everything: one DataAvailable may stand for many chunks
  if phase == "lines" then take_lines() else take_frames() end
end

local server_side
local listener <close> = TCPListener{
  NewConnection = function(self, req)
    server_side = TCPEndpoint{
      DataAvailable = collect,
      Disconnected = collect,         -- the last bytes come with no DataAvailable
    }
    assert(server_side:Accept(req))
  end,
}
assert(listener:Listen(0), "cannot listen")

local connected, sent = false, false
local client <close> = TCPEndpoint{
  Connected = function() connected = true end,
  SendComplete = function() sent = true end,
  Error = function(self, code) error("client: " .. TSErrorToString(code)) end,
}
client.Address, client.Port = "127.0.0.1", listener.Port
assert(client:Connect())
assert(host.poll_until(function() return connected and server_side end, DEADLINE_MS), "no connection")

-- Writes in pieces that split messages, waiting until each is handed over.
local function send_in_pieces(bytes, piece)
  for at = 1, #bytes, piece do
    sent = false
    client:Write(bytes:sub(at, at + piece - 1))
    assert(host.poll_until(function() return sent end, DEADLINE_MS), "no SendComplete")
  end
end

send_in_pieces("GET one\r\nsecond line\nthird", 5)
send_in_pieces(" and last\n", 3)
assert(host.poll_until(function() return #lines == 3 end, DEADLINE_MS), "lines missing")
assert(lines[1] == "GET one" and lines[2] == "second line" and lines[3] == "third and last")
print(("lines: %q, %q, %q"):format(lines[1], lines[2], lines[3]))

phase = "frames"
local big = ("0123456789"):rep(4000)   -- 40000 bytes: more than InputBufferCapacity
local payloads = { "hello", "", big, "bytes\0kept" }
local wire = {}
for i, payload in ipairs(payloads) do wire[i] = string.pack(">I4", #payload) .. payload end
send_in_pieces(table.concat(wire), 7000)
assert(host.poll_until(function() return #frames == #payloads end, DEADLINE_MS), "frames missing")
for i, payload in ipairs(payloads) do assert(frames[i] == payload, "frame " .. i .. " differs") end
print(("frames: %d, of %s bytes"):format(#frames, table.concat({ #frames[1], #frames[2], #frames[3], #frames[4] }, ", ")))
print(("input buffer capacity %d: the 40000-byte frame came through because every byte was read at once")
  :format(server_side.InputBufferCapacity))

client:Close()
assert(host.poll_until(function() return not server_side.Connected end, DEADLINE_MS), "no close")
assert(pending == "", "bytes left over")
host.release(server_side)
