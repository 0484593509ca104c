-- The request mix of bench/soak.sh, for wrk: public reads, the caller's own record and writes
-- of provinces, at random in fixed shares; or, with SOAK_MIX=peers, small uploads and sign-ins
-- in equal shares. Those two wait on the object store and the identity server (each a single
-- Node process here), far slower than the rest: in one closed loop they would soon hold every
-- connection, so they get connections of their own. Writes and uploads carry the bearer token of
-- the soak's account; every sign-in's reply brings a fresh one (the first run signs in now and
-- then for that alone), so the token never expires during a long run.
--
-- Environment: SOAK_USERNAME, SOAK_PASSWORD, SOAK_TOKEN (a first token), SOAK_MIX.
-- At the end it prints, for the shell to read:
--   status <code> <count>       every status seen
--   created <n>                 provinces whose creation was answered with success
--   uploaded <n>                uploads answered with success
--   signed-in <n>               sign-ins answered with a token

local username = os.getenv("SOAK_USERNAME")
local password = os.getenv("SOAK_PASSWORD")
local peers = os.getenv("SOAK_MIX") == "peers"
local threads = {}

function setup(thread)
  thread:set("id", #threads + 1)
  table.insert(threads, thread)
end

function init(args)
  token = os.getenv("SOAK_TOKEN")
  statuses = {}
  created = 0
  uploaded = 0
  signed_in = 0
  made = 0
  math.randomseed(os.time() * 100 + id)
  boundary = "soak-boundary-" .. id
  local picture = string.rep("soak picture bytes ", 400)  -- about 7.6 KB
  upload_body = "--" .. boundary .. "\r\n" ..
      'Content-Disposition: form-data; name="files"; filename="Soak Picture.jpg"\r\n' ..
      "Content-Type: image/jpeg\r\n\r\n" .. picture .. "\r\n--" .. boundary .. "--\r\n"
  login_body = string.format('{"username":"%s","password":"%s"}', username, password)
end

local function bearer(extra)
  local headers = extra or {}
  headers["Authorization"] = "Bearer " .. token
  return headers
end

function request()
  local r = math.random(1000)
  if peers then
    if r <= 500 then
      return wrk.format("POST", "/article-files/1",
                        bearer({["Content-Type"] = "multipart/form-data; boundary=" .. boundary}), upload_body)
    end
    return wrk.format("POST", "/users/login", {["Content-Type"] = "application/json"}, login_body)
  end
  if r <= 300 then
    return wrk.format("GET", "/provinces?limit=10&page=" .. math.random(5))
  elseif r <= 450 then
    return wrk.format("GET", "/provinces/" .. math.random(50))
  elseif r <= 550 then
    return wrk.format("GET", "/article-files?limit=5")
  elseif r <= 650 then
    return wrk.format("GET", "/users/info", bearer())
  elseif r <= 700 then
    return wrk.format("GET", "/ping")
  elseif r <= 998 then
    made = made + 1
    local body = string.format('{"provName":"Soak %d-%d","locationId":%d,"status":1,"timezone":"WIB"}',
                               id, made, math.random(9))
    return wrk.format("POST", "/provinces", bearer({["Content-Type"] = "application/json"}), body)
  else
    return wrk.format("POST", "/users/login", {["Content-Type"] = "application/json"}, login_body)
  end
end

function response(status, headers, body)
  statuses[status] = (statuses[status] or 0) + 1
  if status ~= 200 then return end
  if body:find("Provinces successfully created", 1, true) then
    created = created + 1
  elseif body:find("ArticleFiles successfully upload", 1, true) then
    uploaded = uploaded + 1
  else
    local fresh = body:match('"access_token":"([^"]+)"')
    if fresh then
      token = fresh
      signed_in = signed_in + 1
    end
  end
end

function done(summary, latency, requests)
  local totals = {}
  local sums = {created = 0, uploaded = 0, signed_in = 0}
  for _, thread in ipairs(threads) do
    for code, n in pairs(thread:get("statuses")) do totals[code] = (totals[code] or 0) + n end
    for key in pairs(sums) do sums[key] = sums[key] + thread:get(key) end
  end
  for code, n in pairs(totals) do io.write(string.format("status %d %d\n", code, n)) end
  io.write(string.format("created %d\nuploaded %d\nsigned-in %d\n", sums.created, sums.uploaded, sums.signed_in))
end
