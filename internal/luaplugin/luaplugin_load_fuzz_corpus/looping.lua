return {id = "fuzz.lua", version = "1", api_version = 1, capabilities = {"processor", "action", "observer"},
  process = function(ctx) while true do ctx.item.text = ctx.item.text .. "x" end end,
  on_event = function() error({}) end,
}
