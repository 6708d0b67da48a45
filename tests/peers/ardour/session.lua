-- Debian's Ardour, headless (ardour7-lua), as the workstation of the
-- Mackie Control end-to-end test, on the JACK server named in the
-- environment (JACK_DEFAULT_SERVER). usage:
--   ardour7-lua session.lua create DIR NAME TRACK...
--     makes the session DIR/NAME.ardour with one mono audio track per name
--     (the first at -6 dB, the others at 0 dB), saves it and ends (a
--     track it could not make ends it with an error instead); the
--     session's Mackie Control surface is still off (the test turns it on
--     in the session file, as Ardour's own preferences would).
--   ardour7-lua session.lua run DIR NAME COMMANDS
--     loads the session and, every 50 ms, writes what its tracks are, when
--     that changed, as one line '@@{"ev":"tracks","tracks":[...]}' (name,
--     gain in dB, mute, solo, rec, selected), and runs the lines appended
--     to the file COMMANDS: "gain TRACK DB" sets a track's gain, "save"
--     saves the session, "quit" closes the session and ends.
local mode, dir, name = arg[1], arg[2], arg[3]

local function out(s)
  io.stdout:write("@@" .. s .. "\n")
  io.stdout:flush()
end

local function fail(what)
  out('{"ev":"error","what":"' .. what .. '"}')
  os.exit(2)
end

if not AudioEngine:set_backend("JACK", "", "") then fail("no JACK backend") end
if AudioEngine:start(false) ~= 0 then fail("the JACK server did not take Ardour") end

local function db(g)
  if g <= 0 then return -200 end
  return 20 * math.log(g, 10)
end

if mode == "create" then
  if not create_session(dir, name, 48000) then fail("create_session") end
  for i = 4, #arg do
    local tl = Session:new_audio_track(1, 2, nil, 1, arg[i], ARDOUR.PresentationInfo.max_order,
      ARDOUR.TrackMode.Normal, true)
    for t in tl:iter() do
      t:set_name(arg[i])
      t:gain_control():set_value(i == 4 and 10 ^ (-6 / 20) or 1, PBD.GroupControlDisposition.NoGroup)
    end
  end
  -- Under load Ardour now and then makes no track of a name, and says so
  -- only on its standard error: a session is saved only with every track.
  for i = 4, #arg do
    if Session:route_by_name(arg[i]):isnil() then fail("no track " .. arg[i]) end
  end
  Session:save_state("", false, false, false, false, false)
  close_session()
  out('{"ev":"created"}')
  os.exit(0)
end

if mode ~= "run" then fail("mode") end
local commands = arg[4]
if not load_session(dir, name) then fail("load_session") end
out('{"ev":"loaded"}')

local function tracks()
  local parts = {}
  for r in Session:get_routes():iter() do
    local t = r:to_track()
    if not t:isnil() then
      parts[#parts + 1] = string.format(
        '{"gain":%.3f,"mute":%s,"name":"%s","rec":%s,"sel":%s,"solo":%s}',
        db(r:gain_control():get_value()), tostring(r:mute_control():get_value() > 0), r:name(),
        tostring(t:rec_enable_control():get_value() > 0), tostring(r:is_selected()),
        tostring(r:solo_control():get_value() > 0))
    end
  end
  return "[" .. table.concat(parts, ",") .. "]"
end

local offset = 0
local last = nil
while true do
  local now = tracks()
  if now ~= last then
    out('{"ev":"tracks","tracks":' .. now .. '}')
    last = now
  end
  local f = io.open(commands, "r")
  if f then
    f:seek("set", offset)
    for line in f:lines() do
      offset = offset + #line + 1
      local track, value = line:match("^gain (.+) (%-?[%d.]+)$")
      if track then
        local r = Session:route_by_name(track)
        if not r:isnil() then
          r:gain_control():set_value(10 ^ (tonumber(value) / 20), PBD.GroupControlDisposition.NoGroup)
        end
      elseif line == "save" then
        Session:save_state("", false, false, false, false, false)
        out('{"ev":"saved"}')
      elseif line == "quit" then
        close_session()
        out('{"ev":"closed"}')
        os.exit(0)
      end
    end
    f:close()
  end
  ARDOUR.LuaAPI.usleep(50000)
end
