/*
 * Holds the status page as one string and hands it out without copying it. In the browser, refresh
 * fetches /status, replaces the list of streams, adds each one's p50 to its history, forgets
 * streams that are gone and calls draw. The next fetch is scheduled only when the current one has
 * ended, well or not, so fetches do not overlap and a failed one is tried again. draw filters and
 * sorts what was read last, so typing in the filter redraws without a fetch. Names, states,
 * reasons and casters pass through esc, since the rows are set as HTML.
 */
#include "chain/kvtstatuspage.h"

namespace {

// Rows are made as one string and set at once: 2,000 streams are drawn in one pass. The
// latency history is the page's own, gathered from the readings it made.
const char page[] = R"KVTPAGE(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>KVT status</title>
<style>
body { font: 13px/1.35 system-ui, sans-serif; margin: 0; color: #222; background: #fafafa; }
header { position: sticky; top: 0; background: #fff; border-bottom: 1px solid #ccc; padding: 8px 12px;
         display: flex; flex-wrap: wrap; gap: 12px; align-items: center; z-index: 1; }
h1 { font-size: 16px; margin: 0; }
#filter { width: 22em; padding: 3px 6px; }
#summary span { margin-right: 10px; }
#updated { color: #666; }
#problem { color: #b00; font-weight: bold; }
table { border-collapse: collapse; width: 100%; }
th, td { text-align: left; padding: 2px 8px; border-bottom: 1px solid #e4e4e4; white-space: nowrap; }
th { background: #f0f0f0; position: sticky; top: 44px; }
td.reason { white-space: normal; max-width: 34em; }
td.num { text-align: right; font-variant-numeric: tabular-nums; }
.state { font-weight: bold; border-radius: 3px; }
.s-streaming { background: #d8f5d8; color: #14591a; }
.s-connecting { background: #dde8fb; color: #1d3f80; }
.s-no-data { background: #fff0c2; color: #7a5600; }
.s-backing-off { background: #ffe0c7; color: #8a3c00; }
.s-failed { background: #f9d0d0; color: #8f1010; }
svg { vertical-align: middle; }
polyline { fill: none; stroke: #2f6fd0; stroke-width: 1.2; }
</style>
</head>
<body>
<header>
  <h1><span id="version">KVT</span> status</h1>
  <input id="filter" type="search" placeholder="Filter: stream, state, reason, caster" autofocus>
  <span id="summary"></span>
  <span id="updated"></span>
  <span id="problem"></span>
</header>
<table>
<thead><tr>
  <th>Stream</th><th>State</th><th>Reason</th><th>Since</th><th>Satellites</th>
  <th>Latency p50 / p99</th><th>Latency, last minutes</th><th>Bytes</th><th>Records</th>
  <th>Connect failures</th><th>Reconnects</th><th>Caster</th>
</tr></thead>
<tbody id="rows"><tr><td colspan="12">Reading /status ...</td></tr></tbody>
</table>
<script>
"use strict";
const refreshMs = 3000;
const historyLength = 100;  // readings kept per stream: five minutes
const rank = {"failed": 0, "backing off": 1, "no data": 2, "connecting": 3, "streaming": 4};
const history = new Map();
let streams = [];

function esc(text) {
  return String(text).replace(/[&<>"']/g, c => ({"&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;"})[c]);
}
function bytes(n) {
  if (n < 1000) return n + " B";
  if (n < 1e6) return (n / 1e3).toFixed(1) + " kB";
  if (n < 1e9) return (n / 1e6).toFixed(1) + " MB";
  return (n / 1e9).toFixed(2) + " GB";
}
function ago(iso) {
  if (!iso) return "";
  const s = Math.max(0, Math.round((Date.now() - Date.parse(iso)) / 1000));
  if (s < 120) return s + " s ago";
  if (s < 7200) return Math.round(s / 60) + " min ago";
  return Math.round(s / 3600) + " h ago";
}
function plot(values) {
  const known = values.filter(v => v !== null);
  if (known.length === 0) return "";
  const top = Math.max(1, ...known);
  const w = 100, h = 18;
  const step = w / (historyLength - 1);
  const start = historyLength - values.length;
  let pts = "";
  values.forEach((v, i) => {
    if (v !== null) pts += ((start + i) * step).toFixed(1) + "," + (h - Math.max(0, v) / top * h).toFixed(1) + " ";
  });
  return '<svg width="' + w + '" height="' + h + '"><title>max ' + top.toFixed(2) + ' s</title><polyline points="' +
         pts + '"/></svg>';
}
function row(s) {
  const sats = Object.entries(s.satellites || {}).map(([k, v]) => k + v).join(" ");
  const lat = s.latency ? s.latency.p50.toFixed(2) + " / " + s.latency.p99.toFixed(2) + " s" : "";
  let reason = s.reason || "";
  if (s.nextAttempt) reason += (reason ? "; " : "") + "next attempt " + new Date(s.nextAttempt).toLocaleTimeString();
  const cls = "s-" + s.state.replace(/ /g, "-");
  return '<tr data-stream="' + esc(s.name) + '" data-state="' + esc(s.state) + '"><td>' + esc(s.name) +
         '</td><td class="state ' + cls + '">' + esc(s.state) + '</td><td class="reason">' + esc(reason) +
         '</td><td title="' + esc(s.since || "") + '">' + ago(s.since) + '</td><td>' + esc(sats) + '</td><td class="num">' +
         lat + '</td><td>' + plot(history.get(s.name) || []) + '</td><td class="num">' + bytes(s.receivedBytes) +
         '</td><td class="num">' + s.records + '</td><td class="num">' + s.connectFailures + '</td><td class="num">' +
         s.reconnects + '</td><td>' + esc(s.source || "") + '</td></tr>';
}
function draw() {
  const words = document.getElementById("filter").value.trim().toLowerCase().split(/\s+/).filter(w => w);
  const shown = streams.filter(s => {
    const text = (s.name + " " + s.state + " " + (s.reason || "") + " " + (s.source || "")).toLowerCase();
    return words.every(w => text.includes(w));
  });
  shown.sort((a, b) => (rank[a.state] - rank[b.state]) || (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
  document.getElementById("rows").innerHTML =
      shown.length ? shown.map(row).join("") : '<tr><td colspan="12">No stream matches.</td></tr>';
  const counts = {};
  streams.forEach(s => { counts[s.state] = (counts[s.state] || 0) + 1; });
  document.getElementById("summary").innerHTML = Object.keys(rank).filter(k => counts[k])
      .map(k => '<span class="state s-' + k.replace(/ /g, "-") + '">' + counts[k] + " " + esc(k) + "</span>").join("") +
      "<span>" + shown.length + " of " + streams.length + " shown</span>";
}
async function refresh() {
  try {
    const answer = await fetch("/status", {cache: "no-store"});
    if (!answer.ok) throw new Error("/status answered " + answer.status);
    const status = await answer.json();
    streams = status.streams || [];
    document.getElementById("version").textContent = status.version || "KVT";
    const names = new Set();
    streams.forEach(s => {
      names.add(s.name);
      const h = history.get(s.name) || [];
      h.push(s.latency ? s.latency.p50 : null);
      if (h.length > historyLength) h.shift();
      history.set(s.name, h);
    });
    for (const name of history.keys()) if (!names.has(name)) history.delete(name);
    document.getElementById("problem").textContent = "";
    document.getElementById("updated").textContent = "updated " + new Date().toLocaleTimeString();
    draw();
  } catch (e) {
    document.getElementById("problem").textContent = "KVT does not answer: " + e.message;
  }
  setTimeout(refresh, refreshMs);
}
document.getElementById("filter").addEventListener("input", draw);
refresh();
</script>
</body>
</html>
)KVTPAGE";

}  // namespace

// The script depends on kvtStatusServer at two points. It reads the keys that statusJson writes,
// such as "latency" with "p50" and "p99", so a key renamed there must be renamed here. State texts
// serve as keys of rank and, with hyphens for blanks, as style classes: "no data" has rank 2 and
// class s-no-data. A state missing from rank would be left out of the summary. Script and style
// must also stay inline, because the Content-Security-Policy sent with the page forbids loading
// them from elsewhere and lets the script fetch only from its own server.
const QByteArray& kvtStatusPage() {
  // The array wraps the characters of page in place. That holds because page is a constant with
  // static storage and so outlives each use. sizeof counts the zero that ends a string literal, so
  // 1 is taken off: for "ab" it gives 3, and 2 bytes are wrapped. Otherwise a zero byte would be
  // sent behind the closing tag and counted in Content-Length. page must stay an array, since for
  // a pointer sizeof would give the size of the pointer. Being a local static, the wrapper is made
  // once, on the first call.
  static const QByteArray bytes = QByteArray::fromRawData(page, sizeof(page) - 1);
  // The reference stays good for later calls, and each call gives the same object. answer appends
  // these bytes to its own output, so serving the page does not change them.
  return bytes;
}
