-- The binding end to end, against the fake plugin.
local g = Gadget{ Ping = function(self, n, s) self.Count = n; self.Label = s .. "!" end }
g.Label = "hi"
g:Fire(2)
assert(g.Count == 2 and g.Label == "hi!")
g:Later(3)
assert(host.poll_until(function() return g.Count == 3 end, 10000))
assert(g:Pick(1) == "Integer" and g:Pick(1.5) == "Double" and g:Pick("s") == "String")
assert(rawequal(g:Itself(), g))
assert(Twice(21) == 42 and System.Answer == 42)
local ok, e = pcall(g.Boom, g)
assert(not ok and e:find("OutOfBoundsException"))
do
  local w <close> = Widget()
  assert(w:Spin() == 1)
end
host.release(g)
local live = host.live()
assert(live.objects.Gadget == nil and live.objects.Widget == nil, tostring(live))
print("fake plugin: ok")
