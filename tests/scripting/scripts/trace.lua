local g = Gadget{ Ping = function() end }
g:Fire(1)
