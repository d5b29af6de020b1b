// The status board's page: readable from a few metres, no outside assets
// (a factory network may have no internet), kept current by Server-Sent
// Events.
#include "station/status_server.h"

namespace station {

// Builds the page once, on the first call: a function-local static is initialized exactly once
// even with several worker threads calling. The page opens an EventSource on the relative path
// events, so it works under any host and port, and it redraws everything from each message's JSON.
const std::string &status_page_html() {
  // The script tries every column count c from 1 to the slot count n. Tile height is min(W/c/1.5,
  // H/ceil(n/c))×0.92, and the largest height wins. On a 1920×1080 window with 8 slots (W≈1843,
  // H≈799), 4 columns win at about 283 px, with a font of max(12, 28.3) px. A state's space
  // becomes a hyphen, so "not started" forms one CSS class. A running tile with a percent shows
  // the number and a bar instead of a word. Failure times keep characters 11 to 19 of the ISO
  // stamp, the HH:MM:SS part.
  static const std::string page = R"HTML(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>tidewrite-station</title>
<style>
body{margin:0;background:#111;color:#eee;font-family:sans-serif}
header{display:flex;flex-wrap:wrap;gap:2.5vw;align-items:baseline;padding:1vh 2vw;background:#222;font-size:3.2vh}
header b{font-size:4.5vh}
#conn{margin-left:auto;font-size:2.4vh;color:#f80}
#tiles{display:grid;grid-template-columns:repeat(4,1fr);gap:1vw;padding:1vw 2vw}
.tile{border-radius:1vh;padding:.4em .6em;height:var(--th,18vh);box-sizing:border-box;background:#444;color:#fff;overflow:hidden;font-size:var(--fs,2.6vh)}
.tile .name{font-size:2em;font-weight:bold;line-height:1.1}
.tile .big{font-size:2.6em;font-weight:bold;line-height:1.1}
.tile .text{font-size:1em;word-break:break-word}
.tile.idle{background:#3a3a3a;color:#bbb}
.tile.waiting,.tile.running{background:#1456a8}
.tile.ok{background:#13812f}
.tile.failed,.tile.unplugged,.tile.interrupted{background:#c0161d}
.tile.unplug{outline:0.8vh dashed #ffd500;outline-offset:-0.8vh}
.bar{height:1.5vh;background:#0b2f5c;border-radius:1vh;margin-top:.5vh}
.bar div{height:100%;background:#7cc4ff;border-radius:1vh}
#failures{padding:0 2vw 2vh;font-size:2.6vh}
#failures li{margin:.3vh 0}
</style></head><body>
<header><span>boards <b id="boards">0</b></span><span>first pass <b id="fpy">&ndash;</b></span>
<span>per hour <b id="rate">&ndash;</b></span><span>ok <b id="ok">0</b></span><span>failed <b id="failed">0</b></span>
<span>running <b id="running">0</b></span><span id="conn">connecting&hellip;</span></header>
<main id="tiles"></main>
<section id="failures"><h2>Last failures</h2><ul id="faillist"><li>none</li></ul></section>
<script>
"use strict";
const words={idle:"idle",waiting:"waiting",running:"flashing",ok:"OK",failed:"FAILED",unplugged:"UNPLUGGED",
  interrupted:"STOPPED","not started":"not started"};
function el(tag,cls,text){const e=document.createElement(tag);if(cls)e.className=cls;if(text!==undefined)e.textContent=text;return e;}
function render(s){
  const c=s.counters;
  document.getElementById("boards").textContent=c.boards;
  document.getElementById("ok").textContent=c.ok;
  document.getElementById("failed").textContent=c.failed;
  document.getElementById("running").textContent=c.running;
  document.getElementById("fpy").textContent=c.first_pass_yield===null?"\u2013":c.first_pass_yield.toFixed(1)+" %";
  document.getElementById("rate").textContent=c.boards_per_hour===null?"\u2013":c.boards_per_hour.toFixed(1);
  const tiles=document.getElementById("tiles");
  // As many columns as make the tiles largest while all of them fit on the screen.
  const n=Math.max(s.slots.length,1),W=innerWidth*0.96,H=innerHeight*0.74;
  let cols=1,th=0;
  for(let c=1;c<=n;c++){const h=Math.min(W/c/1.5,H/Math.ceil(n/c))*0.92;if(h>th){th=h;cols=c;}}
  tiles.style.gridTemplateColumns="repeat("+cols+",1fr)";
  tiles.style.setProperty("--th",th+"px");
  tiles.style.setProperty("--fs",Math.max(12,th*0.1)+"px");
  tiles.replaceChildren(...s.slots.map(t=>{
    const d=el("div","tile "+t.state.replace(" ","-")+(t.waiting_for_unplug?" unplug":""));
    d.dataset.slot=t.slot;d.dataset.state=t.state;d.dataset.unplug=t.waiting_for_unplug;
    d.append(el("div","name",t.slot));
    let big=words[t.state]||t.state;
    if(t.state==="running"&&t.percent!==null)big=t.percent+" %";
    d.append(el("div","big",big));
    if(t.state==="running"&&t.percent!==null){const b=el("div","bar"),f=el("div");f.style.width=t.percent+"%";b.append(f);d.append(b);}
    let text=t.text;
    if(t.waiting_for_unplug)text=(text?text+" \u2014 ":"")+"take the board out";
    d.append(el("div","text reason",text));
    return d;}));
  const list=document.getElementById("faillist");
  list.replaceChildren(...(s.failures.length?s.failures.map(f=>el("li","",f.time.substring(11,19)+"  "+f.slot+": "+f.reason)):[el("li","","none")]));
}
const conn=document.getElementById("conn");
const events=new EventSource("events");
events.onmessage=e=>{render(JSON.parse(e.data));conn.textContent="";};
events.onerror=()=>{conn.textContent="station not reachable: retrying";};
</script></body></html>
)HTML";
  // Returns a reference to the static, which stays valid for the whole program, so callers need
  // not keep their own copy.
  return page;
}

}  // namespace station
