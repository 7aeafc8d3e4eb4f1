return {id = "fuzz.lua", version = "1", api_version = 1.5, capabilities = {"observer", 3, "action", "processor"},
  actions = {{id = 1, accepts = {"text", 2}, post_actions = {"paste"}, cue = {}}, {accepts = {"image"}}},
  process = function(ctx) ctx:set_persist("x") end,
}
