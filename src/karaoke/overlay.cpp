/*
 * Serves a browser page that draws a singer's pitch, and the JSON state the page polls.
 * overlay_routes builds both request handlers around one token check; they hold weak pointers, so
 * they keep neither the hub nor the karaoke object alive. A state request runs overlay_snapshot,
 * which copies playback state and score under two mutexes, and to_value turns the copy into JSON.
 * Point times leave here relative to the present moment, negative in the past, and the page's
 * script relies on that and on the member names.
 */
#include "karaoke/overlay.hpp"

#include <nlohmann/json.hpp>

#include <cmath>

#include "karaoke/commands.hpp"
#include "karaoke/mod.hpp"
#include "remote/auth.hpp"
#include "remote/http.hpp"
#include "remote/hub.hpp"

namespace bnk::karaoke {

using nlohmann::json;

namespace {

// Rounds to the nearest multiple of step: 1.23456 with step 0.001 is 1235 steps, about 1.235. step
// must not be zero.
double round_to(double v, double step) { return std::round(v / step) * step; }

// JSON cannot write NaN or infinity, so they become null, which fails the page's "above 0" pitch
// test just as an unvoiced point does.
json finite_or_null(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }

json points_value(const std::vector<std::pair<double, double>>& pts) {
    json arr = json::array();
    for (const auto& [t, m] : pts) arr.push_back(json::array({finite_or_null(t), finite_or_null(m)}));
    return arr;
}

constexpr std::string_view kRefusedPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Brannock</title></head><body>"
    "<p style=\"color:#c33;font:14px sans-serif\">Wrong or missing token. Copy the overlay URL from Brannock › "
    "Karaoke.</p></body></html>";

}  // namespace

// Unset optionals are written as null rather than left out, so the page finds the same members in
// every snapshot.
json OverlaySnapshot::to_value() const {
    json v = json::object();
    v["running"] = running;
    v["hasStem"] = has_stem;
    v["now"] = finite_or_null(now);
    // Matches the 6.0 s of past that overlay_snapshot collects and the page's upper limit for its
    // width. Change them together.
    v["historyS"] = 6;
    v["aheadS"] = finite_or_null(ahead_s);
    v["user"] = points_value(user);
    v["melody"] = points_value(melody);
    v["score"] = score && std::isfinite(*score) ? json(static_cast<double>(*score)) : json(nullptr);
    v["streak"] = streak;
    v["bestStreak"] = best_streak;
    v["notesHit"] = notes_hit;
    v["notes"] = notes;
    v["note"] = note ? json(*note) : json(nullptr);
    v["target"] = target ? json(*target) : json(nullptr);
    v["key"] = key ? json(*key) : json(nullptr);
    v["transpose"] = transpose;
    return v;
}

// Holds state_m_ only for the first part and score_m_ from there to the return, so the two are not
// nested here, and the playback state and the score can be a moment apart.
OverlaySnapshot Karaoke::overlay_snapshot() const {
    const KaraokeSettings s = settings();
    OverlaySnapshot o;
    o.transpose = s.transpose;
    {
        std::lock_guard g(state_m_);
        o.running = on_;
        if (on_) {
            auto bus = kd::WorkerLink::bus_shared();
            // A block is 480 frames at 48 kHz, or 10 ms, so 1234 blocks put now at 12.34 s.
            // Without a shared bus the clock reads 0.
            o.now = bus ? static_cast<double>(bus->blocks.load()) * 480.0 / 48000.0 : 0.0;
            o.ahead_s = static_cast<double>(latency_ms_) / 1000.0;
            o.has_stem = source_kind_ == 1 || s.player.removeVocals;
        }
    }
    o.now = round_to(o.now, 0.001);
    std::lock_guard g(score_m_);
    // Keeps the last 6 s and rebases the times: with now at 12.34, a point at 10.0 is sent as
    // -2.34 and one at 6.0 is left out.
    for (const auto& [t, m] : score_.singer)
        if (t >= o.now - 6.0) o.user.emplace_back(round_to(t - o.now, 0.001), round_to(m, 0.01));
    if (o.has_stem)
        if (auto pts = melody_between(o.now - 6.0, o.now + o.ahead_s))
            for (const auto& [t, m] : *pts) o.melody.emplace_back(round_to(t - o.now, 0.001), round_to(m, 0.01));
    // Only the newest point counts, and a pitch of 0 or less gives no note. The empty test comes
    // first because back() on an empty container is undefined.
    if (!score_.singer.empty() && score_.singer.back().second > 0.0f) o.note = note_name(score_.singer.back().second);
    if (o.has_stem)
        if (auto pts = melody_between(o.now - 0.05, o.now + 0.05)) {
            // Points into *pts, which lives to the end of this if. The nearest point within 30 ms
            // wins, the first one on a tie. If it has no pitch the target stays unset, even with a
            // voiced point slightly further off.
            const std::pair<double, float>* best = nullptr;
            for (const auto& p : *pts)
                if (std::fabs(p.first - o.now) <= 0.03 && (!best || std::fabs(p.first - o.now) < std::fabs(best->first - o.now)))
                    best = &p;
            if (best && best->second > 0.0f) o.target = note_name(best->second);
        }
    if (auto key = followed_key(s.source)) {
        // The transpose moves the key when the source is an app or the key came from the file; any
        // other key is shown as it is. The double modulo below keeps the index within 0 to 11.
        const bool shift = s.source == "app" || key->from == "file";
        const int tonic = ((key->tonic + (shift ? s.transpose : 0)) % 12 + 12) % 12;
        o.key = std::string(KEY_NAMES[tonic]) + " " + key->scale;
    }
    // With nothing scored the score stays unset, which also avoids dividing by zero. 7 hits of 9
    // give 77.78, then 778 tenths, then 77.8.
    if (score_.scored > 0) {
        const float pct = static_cast<float>(static_cast<double>(score_.hit) * 100.0 / static_cast<double>(score_.scored));
        o.score = std::round(pct * 10.0f) / 10.0f;
    }
    o.streak = score_.streak;
    o.best_streak = score_.best_streak;
    o.notes_hit = score_.notes_hit;
    o.notes = score_.notes;
    return o;
}

// An exception, such as dump() throwing on text that is not valid UTF-8, ends in fixed text here
// instead of reaching the server. The page accepts the absent members and shows karaoke as off.
std::string overlay_state_text(const std::shared_ptr<Karaoke>& k) {
    if (!k) return R"({"hasStem":false,"running":false})";
    try {
        return k->overlay_snapshot().to_value().dump();
    } catch (const std::exception&) {
        return R"({"running":false})";
    }
}

// The handlers outlive this call, so the lambdas capture the weak pointers by value and lock them
// on each request. Without the hub a request is refused; without the karaoke object the state
// route still answers 200 with the short text.
automation::OverlayRoutes overlay_routes(std::weak_ptr<Karaoke> k, std::weak_ptr<remote::ApiHub> hub) {
    // The API token, or the overlay's own token derived from it.
    auto allowed = [hub](const remote::HttpRequest& req) {
        auto h = hub.lock();
        if (!h) return false;
        const auto presented = remote::extract_request_token(req.text_header("Authorization"), req.query);
        if (!presented) return false;
        if (remote::hub_token_matches(*h, *presented)) return true;
        // Derived again from the hub's current token on each request, so a changed hub token takes
        // effect on the next poll.
        return remote::same_token(*presented, overlay_token(h->token()));
    };
    automation::OverlayRoutes r;
    r.page = [allowed](remote::HttpRequest& req, remote::Router::Respond respond) {
        remote::HttpResponse out;
        out.content_type = "text/html; charset=utf-8";
        if (!allowed(req)) {
            out.status = 401;
            out.body = std::string(kRefusedPage);
        } else {
            out.body = std::string(kOverlayPage);
            out.headers.emplace_back("Cache-Control", "no-store");
        }
        respond(std::move(out));
    };
    r.state = [allowed, k](remote::HttpRequest& req, remote::Router::Respond respond) {
        if (!allowed(req)) return respond(remote::json_response(401, R"({"error":"Wrong or missing API token"})"));
        auto out = remote::json_response(200, overlay_state_text(k.lock()));
        out.headers.emplace_back("Cache-Control", "no-store");
        respond(std::move(out));
    };
    return r;
}

// The page is one raw string, so a comment inside it would be sent to the browser. The script
// takes t (token), w (seconds of past, 5 by default, held to 2 to 6) and theme from the URL. It
// polls again 50 ms after each answer or failure, so polls do not overlap, while drawing goes on
// with the last state. Now sits at 82 % of the width: with w=5 on 1000 px, t=-5 is at 0 and t=0 at
// 820. Pitches 60 to 62 give a scale of 54 to 68, the minimum span of 14.
const std::string_view kOverlayPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>Brannock singing</title>
<meta name="viewport" content="width=device-width,initial-scale=1">
<style>
html,body{margin:0;padding:0;width:100%;height:100%;overflow:hidden;background:transparent}
body{font-family:system-ui,-apple-system,"Segoe UI",sans-serif;color:var(--fg)}
#bar{position:absolute;left:12px;right:12px;top:8px;display:flex;align-items:baseline;gap:18px;white-space:nowrap}
#score{font-size:34px;font-weight:bold}
#streak{font-size:20px}
#notes{font-size:16px;color:var(--dim)}
#msg{font-size:14px;color:var(--dim);margin-left:auto}
#bar span{text-shadow:var(--shadow)}
canvas{position:absolute;left:0;top:56px;width:100%;height:calc(100% - 56px)}
</style></head>
<body>
<div id="bar"><span id="score"></span><span id="streak"></span><span id="notes"></span><span id="msg">Brannock</span></div>
<canvas id="c"></canvas>
<script>
(function(){
  var q = new URLSearchParams(location.search);
  var token = q.get('t') || '';
  var w = parseFloat(q.get('w'));
  if (!isFinite(w)) w = 5;
  var W = Math.min(6, Math.max(2, w));
  var light = q.get('theme') === 'light';
  var fg = light ? '#111' : '#fff';
  var dim = light ? 'rgba(0,0,0,0.55)' : 'rgba(255,255,255,0.55)';
  var melodyColour = '#e8a33d';
  var root = document.documentElement.style;
  root.setProperty('--fg', fg);
  root.setProperty('--dim', dim);
  root.setProperty('--shadow', light ? 'none' : '0 1px 3px rgba(0,0,0,0.8)');
  window.overlayHistoryS = W;
  var state = null;
  var el = function(id){ return document.getElementById(id); };
  var canvas = el('c'), ctx = canvas.getContext('2d');

  function poll(){
    fetch('/overlay/singing/state?t=' + encodeURIComponent(token), {cache: 'no-store'})
      .then(function(r){
        if (!r.ok) { state = {error: r.status}; return; }
        return r.json().then(function(j){ state = j; }, function(){ state = {error: 'off'}; });
      }, function(){ state = {error: 'off'}; })
      .then(function(){ setTimeout(poll, 50); });
  }

  function line(points, upto, width, colour, x, y){
    ctx.lineWidth = width; ctx.strokeStyle = colour; ctx.lineCap = 'round'; ctx.lineJoin = 'round';
    ctx.beginPath();
    var open = false, last = null;
    for (var i = 0; i < points.length; i++) {
      var p = points[i];
      if (p[0] > upto) break;
      if (!(p[1] > 0) || (last && p[0] - last[0] > 0.08)) { open = false; }
      if (p[1] > 0) {
        if (open) ctx.lineTo(x(p[0]), y(p[1])); else ctx.moveTo(x(p[0]), y(p[1]));
        open = true;
      }
      last = p;
    }
    ctx.stroke();
  }

  function draw(){
    var dpr = window.devicePixelRatio || 1;
    var cw = canvas.clientWidth, ch = canvas.clientHeight;
    if (canvas.width !== Math.round(cw * dpr) || canvas.height !== Math.round(ch * dpr)) {
      canvas.width = Math.round(cw * dpr); canvas.height = Math.round(ch * dpr);
    }
    ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    ctx.clearRect(0, 0, cw, ch);
    var s = state;
    if (!s || s.error !== undefined) {
      el('msg').textContent = s && s.error === 401 ? 'Wrong token: copy the URL from Brannock' : 'Brannock is not answering';
      el('score').textContent = ''; el('streak').textContent = ''; el('notes').textContent = '';
      requestAnimationFrame(draw);
      return;
    }
    var user = s.user || [], melody = s.melody || [];
    var pitched = user.concat(melody).filter(function(p){ return p[1] > 0; }).map(function(p){ return p[1]; });
    var lo = 48, hi = 72;
    if (pitched.length) {
      lo = Math.min.apply(null, pitched) - 3; hi = Math.max.apply(null, pitched) + 3;
      if (hi - lo < 14) { var mid = (hi + lo) / 2; lo = mid - 7; hi = mid + 7; }
    }
    var x = function(t){ return cw * 0.82 * (t + W) / W; };
    var y = function(m){ return ch - 8 - (m - lo) / (hi - lo) * (ch - 16); };
    ctx.lineWidth = 1; ctx.strokeStyle = dim; ctx.globalAlpha = 0.25;
    for (var n = Math.ceil(lo); n <= hi; n++) {
      if ([0, 2, 4, 5, 7, 9, 11].indexOf(((n % 12) + 12) % 12) < 0) continue;
      ctx.beginPath(); ctx.moveTo(0, y(n)); ctx.lineTo(cw, y(n)); ctx.stroke();
    }
    ctx.globalAlpha = 1;
    ctx.beginPath(); ctx.strokeStyle = dim; ctx.moveTo(x(0), 0); ctx.lineTo(x(0), ch); ctx.stroke();
    if (s.hasStem) line(melody, Math.min(1, s.aheadS || 0), 7, melodyColour, x, y);
    line(user, Infinity, 3, fg, x, y);
    el('score').textContent = s.score === null || s.score === undefined ? '' : Math.round(s.score) + '%';
    el('streak').textContent = s.streak > 0 ? 'streak ' + s.streak : '';
    var parts = [];
    if (s.hasStem) {
      if (s.target) parts.push('sing ' + s.target);
      if (s.note) parts.push('you ' + s.note);
    } else if (s.note) parts.push('you ' + s.note);
    el('notes').textContent = parts.join('  \u00b7  ');
    el('msg').textContent = !s.running ? 'Karaoke is off: your pitch only'
      : !s.hasStem ? 'No separated vocals: your pitch only' : (s.key || '');
    requestAnimationFrame(draw);
  }
  poll();
  requestAnimationFrame(draw);
})();
</script>
</body></html>
)HTML";

}  // namespace bnk::karaoke
