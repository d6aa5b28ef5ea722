// The live savings page: polls "/_vq9/stats" every two seconds.
#include "gateways/portico.h"

namespace portico {

// A self-contained page whose script fetches the statistics as JSON on loading and then every 2000
// ms, and writes the figures into six tiles found by their ids, so ids and script must change
// together. A failed fetch or unreadable answer is swallowed: the tiles keep their last text until
// a later poll succeeds. Sizes use decimal units with strict limits, so 1000 shows as "1000 B" and
// 1500 as "1.5 KB"; negative savings show as "0 B", and an uptime of 125 seconds as "2m 5s". The
// raw string ends at its HTML delimiter, so quotes inside need no escapes.
const char* const TICKER_HTML = R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>VQ-9 savings ticker</title>
<style>
body{background:#0d1117;color:#e8edf2;font:15px/1.5 system-ui,-apple-system,"Segoe UI",sans-serif;max-width:760px;margin:2rem auto;padding:0 1rem}
h1{font-size:1.2rem;color:#9aa7b4;font-weight:normal}
.grid{display:grid;grid-template-columns:1fr 1fr;gap:12px}
.tile{background:#161b22;border:1px solid #30363d;border-radius:10px;padding:1rem}
.num{font-size:1.9rem;font-weight:bold;color:#3fb950}
.label{font-size:0.85rem;color:#9aa7b4}
</style>
</head>
<body>
<h1>VQ-9 gateway — live (refreshes every 2s; every number measured, none estimated)</h1>
<div class="grid">
<div class="tile"><div class="num" id="rest">-</div><div class="label">bytes at rest (compressed .vq9)</div></div>
<div class="tile"><div class="num" id="served">-</div><div class="label">bytes served (objects)</div></div>
<div class="tile"><div class="num" id="sel">-</div><div class="label">pushdown selects answered</div></div>
<div class="tile"><div class="num" id="saved">-</div><div class="label">bytes NOT read thanks to pushdown</div></div>
<div class="tile"><div class="num" id="rows">-</div><div class="label">rows returned by selects</div></div>
<div class="tile"><div class="num" id="up">-</div><div class="label">uptime</div></div>
</div>
<script>
function size(n){if(n>1e9)return (n/1e9).toFixed(2)+" GB";if(n>1e6)return (n/1e6).toFixed(1)+" MB";if(n>1e3)return (n/1e3).toFixed(1)+" KB";return n+" B";}
function set(id,t){document.getElementById(id).textContent=t;}
async function tick(){
  try{
    const r=await fetch("/_vq9/stats");const s=await r.json();
    set("rest",size(s.at_rest_bytes));set("served",size(s.bytes_served));
    set("sel",s.selects.toLocaleString());set("saved",size(Math.max(0,s.pushdown_bytes_saved)));
    set("rows",s.select_rows.toLocaleString());
    set("up",Math.floor(s.uptime_s/60)+"m "+(s.uptime_s%60)+"s");
  }catch(e){}
}
tick();setInterval(tick,2000);
</script>
</body>
</html>
)HTML";

}  // namespace portico
