// The dashboard's behaviour: reads the engine's /stats, /health and /config from
// the same origin every few seconds and writes what they say into the page, and
// sends the two runtime switches to POST /config. Every value from the engine goes
// into the document as text (textContent, attributes), never as markup: a model
// name in the ledger is whatever a client sent.
import { formatCompact, formatCount, formatPercent, formatTime, formatUsd } from './format.mjs';

const REFRESH_MS = 5000;
const SVG_NS = 'http://www.w3.org/2000/svg';
const SWITCHES = ['routing_enabled', 'cache_enabled'];
const MODEL_STATES = new Set(['idle', 'loading', 'ready', 'error']);

const $ = (id) => document.getElementById(id);
// What was last drawn from each answer, so that an unchanged answer leaves the
// document alone (no flicker under the pointer, no lost text selection).
const drawn = { stats: null, health: null, daily: null };
// Switch changes in flight, and how many were ever sent: a /config answer read
// before a change must not put the switch back.
let configPending = 0;
let configChanges = 0;

class EngineError extends Error {}

async function fetchJson(path, init = {}) {
  let res;
  try {
    res = await fetch(path, { cache: 'no-store', ...init });
  } catch {
    throw new EngineError('the engine does not answer');
  }
  let body = null;
  try {
    body = await res.json();
  } catch {
    // An answer that is not JSON is reported by its status below.
  }
  if (!res.ok) {
    const detail = body && typeof body.detail === 'string' ? body.detail : JSON.stringify(body?.detail ?? null);
    throw new EngineError(`${path}: ${res.status} ${detail}`);
  }
  return body;
}

function element(tag, text, className) {
  const node = document.createElement(tag);
  if (text !== undefined) node.textContent = text;
  if (className) node.className = className;
  return node;
}

function svg(tag, attributes = {}, text) {
  const node = document.createElementNS(SVG_NS, tag);
  for (const [name, value] of Object.entries(attributes)) node.setAttribute(name, String(value));
  if (text !== undefined) node.textContent = text;
  return node;
}

// A ledger value as table text: numbers through the formatter, text as stored
// (hand-edited ledgers may hold anything), nothing for the rest.
function cell(value, format) {
  if (typeof value === 'number') return format(value);
  if (typeof value === 'string') return value;
  return '';
}

function fillRows(tbody, rows) {
  tbody.replaceChildren(...rows.map((cells) => {
    const tr = document.createElement('tr');
    for (const [text, className] of cells) tr.append(element('td', text, className));
    return tr;
  }));
}

function drawTotals(totals) {
  $('total-usd').textContent = formatUsd(totals.estimated_savings_usd);
  $('total-tokens').textContent = formatCount(totals.tokens_saved);
  $('total-reduction').textContent = formatPercent(totals.reduction_pct);
  $('total-events').textContent = formatCount(totals.events);
}

// Two rows of bars over the same days, oldest left: dollars above, tokens below,
// each scaled to its own largest day. Every bar carries its exact figures as a title.
// The chart is drawn at the width of its box, so that its labels keep their size
// on any window (720 while the box is hidden).
const chartWidth = () => Math.round(Math.min(900, Math.max(300, $('daily-chart').clientWidth || 720)));

function drawDaily(days) {
  const box = $('daily-chart');
  const width = chartWidth();
  drawn.daily = { days, width };
  const left = 8;
  const plot = width - 2 * left;
  const panel = 96;
  const gap = 34;
  const top = 22;
  const height = top + 2 * panel + gap + 24;
  const chart = svg('svg', { viewBox: `0 0 ${width} ${height}`, role: 'img', 'aria-label': 'Savings per day' });
  const slot = plot / Math.max(days.length, 1);
  const barWidth = Math.max(1, Math.min(40, slot * 0.7));
  const series = [
    { key: 'usd_saved', name: 'dollars', className: 'bar-usd', format: formatUsd, y: top },
    { key: 'tokens_saved', name: 'tokens', className: 'bar-tokens', format: formatCompact, y: top + panel + gap },
  ];
  for (const s of series) {
    const values = days.map((day) => (typeof day[s.key] === 'number' && day[s.key] > 0 ? day[s.key] : 0));
    const max = Math.max(...values, 0);
    chart.append(svg('text', { x: left, y: s.y - 8, class: 'series' }, s.name));
    chart.append(svg('text', { x: width - left, y: s.y - 8, 'text-anchor': 'end' }, `max ${s.format(max)}`));
    chart.append(svg('line', { x1: left, x2: width - left, y1: s.y + panel, y2: s.y + panel }));
    days.forEach((day, i) => {
      const h = max > 0 ? Math.max(values[i] > 0 ? 1 : 0, (values[i] / max) * panel) : 0;
      const x = left + i * slot + (slot - barWidth) / 2;
      const bar = svg('rect', { x: x.toFixed(2), y: (s.y + panel - h).toFixed(2), width: barWidth.toFixed(2),
        height: h.toFixed(2), class: s.className });
      bar.append(svg('title', {}, `${day.date || 'no date'}: ${formatUsd(day.usd_saved)}, ` +
        `${formatCount(day.tokens_saved)} tokens`));
      chart.append(bar);
    });
  }
  // Date labels under the lower row, at least LABEL_SPACE apart: every step-th
  // day from the oldest, and the newest in place of a label too close to it.
  const LABEL_SPACE = 84;
  const step = Math.max(1, Math.ceil(LABEL_SPACE / slot));
  const shown = [];
  for (let i = 0; i < days.length; i += step) shown.push(i);
  const last = days.length - 1;
  if (shown.at(-1) !== last) {
    if ((last - shown.at(-1)) * slot < LABEL_SPACE) shown.pop();
    if (shown.length === 0 || (last - shown.at(-1)) * slot >= LABEL_SPACE) shown.push(last);
  }
  for (const i of shown) {
    const date = typeof days[i].date === 'string' && days[i].date ? days[i].date : 'no date';
    const x = left + i * slot + slot / 2;
    const anchor = days.length === 1 ? 'middle' : i === 0 ? 'start' : i === days.length - 1 ? 'end' : 'middle';
    const anchorX = anchor === 'start' ? Math.max(left, x - barWidth / 2) : anchor === 'end' ? Math.min(width - left, x + barWidth / 2) : x;
    chart.append(svg('text', { x: anchorX.toFixed(2), y: height - 6, 'text-anchor': anchor }, date));
  }
  box.replaceChildren(chart);
}

function drawStats(stats) {
  const key = JSON.stringify(stats);
  if (key === drawn.stats) return;
  drawn.stats = key;
  const totals = stats.totals ?? {};
  drawTotals(totals);
  const empty = !(totals.events > 0);
  $('empty').hidden = !empty;
  for (const part of document.querySelectorAll('.ledger-part')) part.hidden = empty;
  if (empty) return;
  drawDaily(Array.isArray(stats.daily) ? stats.daily : []);
  fillRows($('by-source').tBodies[0], (stats.by_source ?? []).map((group) => [
    [cell(group.source, String)],
    [cell(group.tokens_saved, formatCount), 'num'],
    [cell(group.usd_saved, formatUsd), 'num'],
  ]));
  fillRows($('recent').tBodies[0], (stats.recent ?? []).map((event) => [
    [formatTime(event.time), 'time'],
    [cell(event.source, String)],
    [cell(event.model, String)],
    [cell(event.tokens_saved, formatCount), 'num'],
    [cell(event.usd_saved, formatUsd), 'num'],
  ]));
}

function drawHealth(health) {
  const key = JSON.stringify(health);
  if (key === drawn.health) return;
  drawn.health = key;
  const state = health ? String(health.model_status) : 'unknown';
  const badge = $('model-state');
  badge.textContent = state;
  badge.className = `badge ${MODEL_STATES.has(state) ? state : 'error'}`;
  $('model-name').textContent = health && typeof health.embed_model === 'string' ? health.embed_model : '';
  const error = health && typeof health.error === 'string' ? health.error : '';
  $('model-error').textContent = error;
  $('model-error').hidden = $('model-error-label').hidden = !error;
}

function drawConfig(config) {
  for (const name of SWITCHES) {
    const input = $(name);
    if (typeof config?.[name] === 'boolean') input.checked = config[name];
    input.disabled = typeof config?.[name] !== 'boolean';
  }
}

function describeConfig(config) {
  return Object.entries(config ?? {}).map(([name, value]) => `${name} ${JSON.stringify(value)}`).join(', ');
}

async function changeSetting(event) {
  const input = event.target;
  const answer = $('config-answer');
  configPending++;
  configChanges++;
  input.disabled = true;
  try {
    const config = await fetchJson('/config', {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ [input.id]: input.checked }),
    });
    drawConfig(config);
    answer.className = 'answer';
    answer.textContent = `engine answered: ${describeConfig(config)}`;
  } catch (error) {
    // The switch goes back to what the engine last said.
    input.checked = !input.checked;
    input.disabled = false;
    answer.className = 'answer bad';
    answer.textContent = `not changed: ${error.message}`;
  } finally {
    configPending--;
  }
}

function showStatus(problems) {
  const status = $('status');
  const now = new Date().toTimeString().slice(0, 8);
  status.className = problems.length ? 'status bad' : 'status';
  status.textContent = problems.length
    ? `${problems.join('; ')} (last try ${now})`
    : `updated ${now} · every ${REFRESH_MS / 1000} s`;
}

async function refresh() {
  const changesBefore = configChanges;
  const [stats, health, config] = await Promise.allSettled([
    fetchJson('/stats'), fetchJson('/health'), fetchJson('/config')]);
  const problems = [];
  if (stats.status === 'fulfilled') drawStats(stats.value);
  else problems.push(stats.reason.message);
  drawHealth(health.status === 'fulfilled' ? health.value : null);
  if (health.status === 'rejected') problems.push(health.reason.message);
  if (config.status === 'fulfilled') {
    if (configPending === 0 && configChanges === changesBefore) drawConfig(config.value);
  } else {
    problems.push(config.reason.message);
  }
  showStatus([...new Set(problems)]);
  const root = document.documentElement;
  root.dataset.refreshes = String(Number(root.dataset.refreshes ?? 0) + 1);
}

async function loop() {
  try {
    await refresh();
  } finally {
    setTimeout(loop, REFRESH_MS);
  }
}

for (const name of SWITCHES) $(name).addEventListener('change', changeSetting);
new ResizeObserver(() => {
  if (drawn.daily && drawn.daily.width !== chartWidth()) drawDaily(drawn.daily.days);
}).observe($('daily-chart'));
loop();
