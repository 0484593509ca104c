// The monitor page: a self-refreshing view of request rate, latency, statuses, memory,
// threads, the database pool and the audit trail's counters. The page polls the same path for JSON.
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "platform/middleware/middleware.h"

namespace middleware {
namespace {

// The script asks its own path for JSON every 2 seconds and works out the rates from the
// difference between two replies, so the first reply fills only the tables. With 40 more requests
// and 200000 us more latency after 2 s it shows 20.0 req/s and 5.00 ms. A chart keeps 60 points,
// about two minutes. When a fetch fails, the last good reply stays the base, and the next
// difference covers the longer span. The names read from the reply must match the keys that
// Monitor writes below.
constexpr std::string_view kPage = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Server monitor</title>
<style>
  :root { --bg:#f4f6f9; --card:#fff; --ink:#1d2733; --muted:#6b7785; --accent:#2f6fde; --ok:#2e9d5b; --warn:#d98c1a; --bad:#d2423b; }
  * { box-sizing:border-box; }
  body { margin:0; font:14px/1.45 system-ui,-apple-system,"Segoe UI",Roboto,sans-serif; background:var(--bg); color:var(--ink); }
  header { display:flex; align-items:baseline; gap:16px; padding:18px 28px; background:#1d2733; color:#fff; }
  header h1 { margin:0; font-size:20px; font-weight:600; }
  header span { color:#aab6c4; font-size:13px; }
  main { display:grid; grid-template-columns:repeat(auto-fill,minmax(260px,1fr)); gap:16px; padding:22px 28px; }
  .card { background:var(--card); border-radius:10px; padding:16px 18px; box-shadow:0 1px 3px rgba(0,0,0,.08); }
  .card.wide { grid-column:span 2; }
  .card h2 { margin:0 0 6px; font-size:12px; letter-spacing:.06em; text-transform:uppercase; color:var(--muted); font-weight:600; }
  .big { font-size:30px; font-weight:600; }
  .unit { font-size:14px; color:var(--muted); margin-left:4px; }
  canvas { width:100%; height:70px; display:block; margin-top:8px; }
  table { width:100%; border-collapse:collapse; margin-top:4px; }
  td { padding:3px 0; } td:last-child { text-align:right; font-variant-numeric:tabular-nums; }
  .bar { height:8px; border-radius:4px; background:#e5e9ef; overflow:hidden; margin-top:10px; }
  .bar div { height:100%; background:var(--accent); width:0; transition:width .4s; }
  .s2 { color:var(--ok); } .s3 { color:var(--accent); } .s4 { color:var(--warn); } .s5 { color:var(--bad); }
  #state { margin-left:auto; }
  @media (max-width:640px) { .card.wide { grid-column:span 1; } }
</style>
</head>
<body>
<header><h1>Server monitor</h1><span id="proc"></span><span id="state">connecting…</span></header>
<main>
  <section class="card wide"><h2>Requests per second</h2><div><span class="big" id="rps">–</span><span class="unit">req/s</span></div><canvas id="rpsChart"></canvas></section>
  <section class="card wide"><h2>Average latency</h2><div><span class="big" id="lat">–</span><span class="unit">ms</span></div><canvas id="latChart"></canvas></section>
  <section class="card"><h2>Latency</h2><table>
    <tr><td>p50 (at most)</td><td id="p50">–</td></tr><tr><td>p90 (at most)</td><td id="p90">–</td></tr>
    <tr><td>p99 (at most)</td><td id="p99">–</td></tr><tr><td>slowest</td><td id="max">–</td></tr></table></section>
  <section class="card"><h2>Statuses</h2><table>
    <tr><td class="s2">2xx</td><td id="c2">–</td></tr><tr><td class="s3">3xx</td><td id="c3">–</td></tr>
    <tr><td class="s4">4xx</td><td id="c4">–</td></tr><tr><td class="s5">5xx</td><td id="c5">–</td></tr>
    <tr><td>rate limited</td><td id="limited">–</td></tr><tr><td>total</td><td id="total">–</td></tr></table></section>
  <section class="card"><h2>Memory</h2><div><span class="big" id="rss">–</span><span class="unit">MiB resident</span></div><table>
    <tr><td>heap in use</td><td id="heap">–</td></tr><tr><td>heap held free</td><td id="heapFree">–</td></tr>
    <tr><td>peak resident</td><td id="peak">–</td></tr></table></section>
  <section class="card"><h2>Process</h2><table>
    <tr><td>CPU</td><td id="cpu">–</td></tr><tr><td>threads</td><td id="threads">–</td></tr>
    <tr><td>open files</td><td id="files">–</td></tr><tr><td>in flight</td><td id="inflight">–</td></tr>
    <tr><td>uptime</td><td id="uptime">–</td></tr></table></section>
  <section class="card"><h2>Database pool</h2><div><span class="big" id="dbUse">–</span><span class="unit" id="dbMax"></span></div>
    <div class="bar"><div id="dbBar"></div></div><table>
    <tr><td>open connections</td><td id="dbOpen">–</td></tr><tr><td>statements</td><td id="dbStmts">–</td></tr></table></section>
  <section class="card" id="audit" hidden><h2>Audit trail</h2><div><span class="big" id="auditRecorded">–</span><span class="unit">rows recorded</span></div><table>
    <tr><td>dropped</td><td id="auditDropped">–</td></tr><tr><td>failed to write</td><td id="auditFailed">–</td></tr>
    <tr><td>queued</td><td id="auditQueued">–</td></tr></table></section>
</main>
<script>
(function () {
  const url = location.pathname + '?format=json';
  const keep = 60, rps = [], lat = [];
  let last = null;
  const $ = (id) => document.getElementById(id);
  const mib = (b) => (b / 1048576).toFixed(1);
  const ms = (us) => (us / 1000).toFixed(us < 10000 ? 2 : 1) + ' ms';
  const num = (n) => n.toLocaleString();
  function ago(s) {
    const d = Math.floor(s / 86400), h = Math.floor(s % 86400 / 3600), m = Math.floor(s % 3600 / 60);
    return (d ? d + 'd ' : '') + (d || h ? h + 'h ' : '') + m + 'm ' + Math.floor(s % 60) + 's';
  }
  function chart(id, values, color) {
    const c = $(id), r = window.devicePixelRatio || 1, w = c.clientWidth, h = c.clientHeight;
    c.width = w * r; c.height = h * r;
    const g = c.getContext('2d'); g.scale(r, r); g.clearRect(0, 0, w, h);
    if (values.length < 2) return;
    const top = Math.max(...values) * 1.15 || 1, step = w / (keep - 1), x0 = w - (values.length - 1) * step;
    g.beginPath();
    values.forEach((v, i) => { const x = x0 + i * step, y = h - (v / top) * (h - 4) - 2; i ? g.lineTo(x, y) : g.moveTo(x, y); });
    g.strokeStyle = color; g.lineWidth = 2; g.stroke();
    g.lineTo(w, h); g.lineTo(x0, h); g.closePath(); g.globalAlpha = .12; g.fillStyle = color; g.fill();
  }
  function push(list, v) { list.push(v); if (list.length > keep) list.shift(); }
  async function tick() {
    try {
      const res = await fetch(url, { headers: { Accept: 'application/json' }, cache: 'no-store' });
      const d = await res.json(), now = performance.now(), q = d.requests;
      if (last) {
        const secs = (now - last.at) / 1000, n = q.total - last.total;
        push(rps, n / secs);
        push(lat, n > 0 ? (q.latency_sum_us - last.sum) / n / 1000 : 0);
        $('rps').textContent = rps[rps.length - 1].toFixed(1);
        $('lat').textContent = lat[lat.length - 1].toFixed(2);
        $('cpu').textContent = ((d.cpu_seconds - last.cpu) / secs * 100).toFixed(1) + ' %';
        chart('rpsChart', rps, '#2f6fde'); chart('latChart', lat, '#d98c1a');
      }
      last = { at: now, total: q.total, sum: q.latency_sum_us, cpu: d.cpu_seconds };
      $('p50').textContent = ms(q.latency_p50_us); $('p90').textContent = ms(q.latency_p90_us);
      $('p99').textContent = ms(q.latency_p99_us); $('max').textContent = ms(q.latency_max_us);
      ['2', '3', '4', '5'].forEach((k) => $('c' + k).textContent = num(q.status[k + 'xx']));
      $('limited').textContent = num(q.rate_limited); $('total').textContent = num(q.total);
      $('rss').textContent = mib(d.memory.resident_bytes);
      $('heap').textContent = mib(d.memory.heap_in_use_bytes) + ' MiB';
      $('heapFree').textContent = mib(d.memory.heap_free_bytes) + ' MiB';
      $('peak').textContent = mib(d.memory.peak_resident_bytes) + ' MiB';
      $('threads').textContent = d.threads; $('files').textContent = d.open_files;
      $('inflight').textContent = q.in_flight; $('uptime').textContent = ago(d.uptime_seconds);
      const p = d.database;
      $('dbUse').textContent = p.in_use; $('dbMax').textContent = 'of ' + p.max + ' in use';
      $('dbBar').style.width = (p.max ? p.in_use / p.max * 100 : 0) + '%';
      $('dbOpen').textContent = p.open; $('dbStmts').textContent = num(p.statements);
      const a = d.audit_trail;
      if (a) {
        $('audit').hidden = false;
        $('auditRecorded').textContent = num(a.recorded);
        $('auditDropped').textContent = num(a.dropped); $('auditFailed').textContent = num(a.failed);
        $('auditQueued').textContent = num(a.queued);
      }
      $('proc').textContent = 'pid ' + d.pid;
      $('state').textContent = 'updated ' + new Date().toLocaleTimeString();
    } catch (e) {
      $('state').textContent = 'unreachable: ' + e.message;
    }
  }
  tick(); setInterval(tick, 2000);
})();
</script>
</body>
</html>
)html";

// The query value must be exactly "json", while Accept is only searched for the media type. A
// header such as "text/html, application/json;q=0.5" therefore gets JSON too, as weights and order
// are not looked at. The page's script sends both signs.
bool WantsJson(const http::Ctx& c) {
  return c.Query("format") == "json" || c.Header("Accept").find("application/json") != std::string_view::npos;
}

}  // namespace

// One path serves two replies: the HTML page on a plain visit, and the figures when the page's
// script asks for JSON. The checks run from cheapest to dearest, and no figures are gathered
// before it is certain that the caller wants them and may have them.
void Middleware::Monitor(http::Ctx& c) {
  // This comes before the address check, so with the monitor off a caller gets whatever the next
  // handler answers and not a 403 from here.
  if (!cfg_.middleware.monitor.enable) return c.Next();
  // Set ahead of the branches so that the refusal, the page and the JSON all carry it. A cached
  // JSON reply would repeat old totals, and the script would draw a rate of zero from them.
  c.Set("Cache-Control", "no-store");
  // The metrics' readers only: the page tells how the process and its database fare.
  if (!metrics_allow_.Contains(c.Ip())) {
    // Polls pass the same check as the page. A page whose address is no longer on the list gets
    // this plain text, fails to parse it as JSON and shows "unreachable" in its header.
    c.Status(403);
    return c.Send("Forbidden: this address may not read the monitor\n",
                  "text/plain; charset=utf-8");
  }
  // The page is constant text with no figures in it, so a plain visit ends here without reading
  // the process, the counters or the pool.
  if (!WantsJson(c)) return c.Send(std::string(kPage), "text/html; charset=utf-8");

  // The process figures and the request counters come from two separate reads, a moment apart, so
  // small differences between them are normal.
  const ProcessInfo p = ReadProcessInfo();
  // Every request figure below comes from this one snapshot. Reading the counters again for each
  // key could give a total and a latency sum from different moments, and the script divides one by
  // the other.
  const RequestStats::Snapshot s = stats_.Read();
  // The index into by_class is the first digit of the status: a 404 counts in slot 4. Slot 0,
  // which the runtime report prints as status_other, is not sent here.
  boost::json::object status;
  status["1xx"] = s.by_class[1];
  status["2xx"] = s.by_class[2];
  status["3xx"] = s.by_class[3];
  status["4xx"] = s.by_class[4];
  status["5xx"] = s.by_class[5];
  // Totals go out as running sums and not as rates. The handler thus keeps nothing between polls,
  // and several open pages can each poll at their own pace without disturbing one another.
  boost::json::object requests;
  requests["total"] = s.total;
  requests["in_flight"] = s.in_flight;
  requests["rate_limited"] = s.limited;
  // Moved in, not copied, here and for the other nested objects below: each must be filled
  // completely before this step and not used after it.
  requests["status"] = std::move(status);
  requests["latency_sum_us"] = s.latency_sum_us;
  requests["latency_max_us"] = s.latency_max_us;
  // The argument is a fraction, so 0.9 asks for the time that 90 of 100 requests stayed within.
  // The page labels these values "at most": they are upper bounds, not exact times.
  requests["latency_p50_us"] = s.Percentile(0.5);
  requests["latency_p90_us"] = s.Percentile(0.9);
  requests["latency_p99_us"] = s.Percentile(0.99);
  // Plain bytes; the script divides by 1048576, so 52428800 shows as 50.0 MiB. virtual_bytes is
  // sent for other readers of the JSON, as the page has no cell for it.
  boost::json::object memory;
  memory["resident_bytes"] = p.rss_bytes;
  memory["peak_resident_bytes"] = p.peak_rss_bytes;
  memory["virtual_bytes"] = p.virtual_bytes;
  memory["heap_in_use_bytes"] = p.heap_in_use_bytes;
  memory["heap_free_bytes"] = p.heap_free_bytes;
  boost::json::object database;
  // db_ starts out null, and a default PoolStats then stands in. The "database" object must be
  // present in either case because the script reads its members unchecked; a max of 0 it handles
  // by drawing an empty bar.
  const db::PoolStats pool = db_ ? db_->Stats() : db::PoolStats{};
  database["open"] = pool.open;
  database["in_use"] = pool.in_use;
  database["max"] = pool.max;
  database["statements"] = pool.statements;
  database["prepared"] = pool.prepared;
  database["prepared_peak"] = pool.prepared_peak;
  // The script relies on "requests", "memory" and "database" being there. If one were renamed or
  // left out, reading a member of it would throw in the browser, and the page would report the
  // server as unreachable although it had answered.
  boost::json::object body;
  body["pid"] = p.pid;
  body["uptime_seconds"] = p.uptime_seconds;
  // A running sum of CPU time, from which the script makes a percentage: 0.5 s more over a span of
  // 2 s shows as 25.0 %. Several busy threads can take it past 100 %.
  body["cpu_seconds"] = p.cpu_seconds;
  body["threads"] = p.threads;
  body["open_files"] = p.open_files;
  body["requests"] = std::move(requests);
  body["memory"] = std::move(memory);
  body["database"] = std::move(database);
  // audit_ is null while the trail is off. The key is then left out altogether, and that absence
  // is what keeps the page's audit card hidden; sending zeros instead would show the card.
  if (audit_) {
    const AuditTrail::Counters trail = audit_->Read();
    boost::json::object audit;
    audit["recorded"] = trail.recorded;
    audit["dropped"] = trail.dropped;
    audit["failed"] = trail.failed;
    audit["queued"] = trail.queued;
    body["audit_trail"] = std::move(audit);
  }
  // The request is answered here without c.Next(), so no later handler sees it.
  c.Send(boost::json::serialize(body), "application/json");
}

}  // namespace middleware
