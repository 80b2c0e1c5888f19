// The dashboard in a real browser: headless Chromium loads the page from the real
// engine holding a seeded ledger and must show what /stats, /health and /config
// say, write ledger text as text, change the runtime settings through its switches,
// and leave every other route as it was.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { rmSync, writeFileSync } from 'node:fs';
import { BASE, HOSTILE_MODEL, SEED_EVENTS, launchBrowser, ledgerText, startEngine } from './dashboard_fixture.mjs';
import { formatCount, formatPercent, formatUsd } from '../../src/service/dashboard/format.mjs';

let engine;
let browser;
let page;
const dialogs = [];
const pageErrors = [];
const violations = [];

const getJson = async (path) => (await fetch(BASE + path)).json();
const text = (selector) => page.locator(selector).innerText();
const cellTexts = (selector) =>
  page.locator(`${selector} tbody tr`).evaluateAll((rows) =>
    rows.map((row) => Array.from(row.cells, (c) => c.textContent)));

// Waits for one more refresh of the page than it had done when called.
async function nextRefresh() {
  const seen = Number(await page.evaluate(() => document.documentElement.dataset.refreshes ?? 0));
  await page.waitForFunction((n) => Number(document.documentElement.dataset.refreshes ?? 0) > n, seen,
    { timeout: 20000 });
}

before(async () => {
  engine = await startEngine(ledgerText(SEED_EVENTS));
  browser = await launchBrowser({ viewport: { width: 1200, height: 900 } });
  page = await browser.context.newPage();
  page.on('dialog', (dialog) => { dialogs.push(dialog.message()); dialog.dismiss(); });
  page.on('pageerror', (error) => pageErrors.push(error.message));
  await page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      window.__violations = [...(window.__violations ?? []), `${e.violatedDirective} ${e.blockedURI}`];
    });
  });
  await page.goto(`${BASE}/`);
  await page.waitForFunction(() => Number(document.documentElement.dataset.refreshes ?? 0) > 0);
});

after(async () => {
  await browser?.close();
  await engine?.stop();
});

test('the totals, sources, days and recent savings are the ledger summary', async () => {
  const stats = await getJson('/stats');
  assert.equal(stats.totals.events, SEED_EVENTS.length);
  assert.deepEqual(
    [await text('#total-usd'), await text('#total-tokens'), await text('#total-reduction'), await text('#total-events')],
    [formatUsd(stats.totals.estimated_savings_usd), formatCount(stats.totals.tokens_saved),
      formatPercent(stats.totals.reduction_pct), formatCount(stats.totals.events)]);

  assert.deepEqual(await cellTexts('#by-source'), stats.by_source.map((group) =>
    [group.source, formatCount(group.tokens_saved), formatUsd(group.usd_saved)]));

  // Newest first, as many as the summary gives (fewer than the ledger holds).
  assert.equal(stats.recent.length, 10);
  assert.deepEqual(await cellTexts('#recent'), stats.recent.map((event) =>
    [event.time.replace('T', ' '), event.source, event.model, formatCount(event.tokens_saved),
      formatUsd(event.usd_saved)]));

  // One dollars bar and one tokens bar per day of the ledger, oldest left.
  const bars = await page.locator('#daily-chart svg rect').evaluateAll((rects) =>
    rects.map((r) => ({ x: Number(r.getAttribute('x')), height: Number(r.getAttribute('height')),
      cls: r.getAttribute('class'), title: r.querySelector('title').textContent })));
  assert.equal(stats.daily.length, 4);
  for (const [cls, key] of [['bar-usd', 'usd_saved'], ['bar-tokens', 'tokens_saved']]) {
    const row = bars.filter((bar) => bar.cls === cls);
    assert.deepEqual(row.map((bar) => bar.title.slice(0, 10)), stats.daily.map((day) => day.date));
    assert.deepEqual(row.map((bar) => bar.x), [...row.map((bar) => bar.x)].sort((a, b) => a - b));
    // The tallest bar is the day with the most, and the heights keep the days' order of size.
    const bySize = (list, value) => list.map((_, i) => i).sort((a, b) => value(b) - value(a));
    assert.deepEqual(bySize(row, (i) => row[i].height), bySize(stats.daily, (i) => stats.daily[i][key]));
  }
  assert.equal(await page.locator('#empty').isVisible(), false);
});

test('ledger text is written as text and runs no script', async () => {
  const hostileRows = (await cellTexts('#recent')).filter((cells) => cells[2] === HOSTILE_MODEL);
  assert.equal(hostileRows.length, 1);
  assert.equal(await page.locator('main img').count(), 0);
  // A hover over every cell would fire any handler that had made it into the page.
  for (const cell of await page.locator('#recent td').all()) await cell.hover();
  await nextRefresh();
  assert.deepEqual(dialogs, []);
  assert.deepEqual(pageErrors, []);
  assert.equal(await page.evaluate(() => window.__violations), undefined);
});

test('the embedding model state is the one /health gives', async () => {
  // The model address is a closed port: the load ends in an error with its reason.
  let health;
  for (let i = 0; i < 100; i++) {
    health = await getJson('/health');
    if (health.model_status === 'error') break;
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.equal(health.model_status, 'error');
  await nextRefresh();
  assert.equal(await text('#model-state'), 'error');
  assert.equal(await page.locator('#model-error').textContent(), health.error);
  assert.equal(await page.locator('#model-error').isVisible(), true);
  assert.equal(await page.locator('#model-name').textContent(), health.embed_model);
});

test('each switch changes GET /config and shows the engine answer', async () => {
  for (const name of ['routing_enabled', 'cache_enabled']) {
    for (let flip = 0; flip < 2; flip++) {
      const before = await getJson('/config');
      assert.equal(await page.locator(`#${name}`).isChecked(), before[name], name);
      await page.locator(`label:has(#${name})`).click();
      const answer = page.locator('#config-answer');
      await page.waitForFunction(([id, want]) => document.getElementById(id).checked === want &&
        !document.getElementById(id).disabled, [name, !before[name]]);
      const after = await getJson('/config');
      assert.deepEqual(after, { ...before, [name]: !before[name] });
      assert.equal(await answer.textContent(),
        `engine answered: routing_enabled ${after.routing_enabled}, cache_enabled ${after.cache_enabled}`);
    }
  }
});

test('narrow and dark windows', async () => {
  for (const [width, scheme] of [[360, 'light'], [360, 'dark'], [1200, 'dark']]) {
    await page.setViewportSize({ width, height: 800 });
    await page.emulateMedia({ colorScheme: scheme });
    // Nothing wider than the window: no sideways scrolling of the page itself.
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), `${width}`);
    const background = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    const [r, g, b] = background.match(/\d+/g).map(Number);
    assert.equal((r + g + b) / 3 < 128, scheme === 'dark', `${scheme}: ${background}`);
  }
  await page.setViewportSize({ width: 1200, height: 900 });
});

test('an empty ledger shows how to point a tool at the proxy', async () => {
  rmSync(engine.ledgerFile);
  await page.locator('#empty').waitFor({ state: 'visible', timeout: 20000 });
  assert.match(await text('#empty'), /Nothing saved yet/);
  assert.equal(await text('#empty pre'), 'http://127.0.0.1:8765/proxy');
  assert.equal(await page.locator('.ledger-part:visible').count(), 0);
  assert.deepEqual([await text('#total-usd'), await text('#total-tokens'), await text('#total-events')],
    ['$0.00', '0', '0']);
  // Savings arriving while the page is open show without a reload.
  writeFileSync(engine.ledgerFile, ledgerText(SEED_EVENTS.slice(0, 3)));
  await page.locator('#empty').waitFor({ state: 'hidden', timeout: 20000 });
  assert.equal(await text('#total-events'), '3');
  assert.equal((await cellTexts('#recent')).length, 3);
});

test('security headers on the page files; other routes unchanged', async () => {
  for (const [path, type] of [['/', 'text/html; charset=utf-8'],
    ['/dashboard/dashboard.js', 'text/javascript; charset=utf-8'],
    ['/dashboard/format.mjs', 'text/javascript; charset=utf-8'],
    ['/dashboard/dashboard.css', 'text/css; charset=utf-8'],
    ['/dashboard/icon.svg', 'image/svg+xml']]) {
    const res = await fetch(BASE + path);
    assert.equal(res.status, 200, path);
    assert.equal(res.headers.get('content-type'), type, path);
    assert.equal(res.headers.get('content-security-policy'),
      "default-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'", path);
    assert.equal(res.headers.get('x-content-type-options'), 'nosniff', path);
    assert.equal(res.headers.get('x-frame-options'), 'DENY', path);
    assert.ok((await res.arrayBuffer()).byteLength > 0, path);
  }
  for (const [method, path, status, body] of [['HEAD', '/', 404, ''], ['GET', '/nope', 404, '{"detail":"Not Found"}'],
    ['GET', '/dashboard/nope.js', 404, '{"detail":"Not Found"}'], ['GET', '/dashboard/', 404, '{"detail":"Not Found"}'],
    ['POST', '/', 405, '{"detail":"Method Not Allowed"}'], ['HEAD', '/nope', 404, '']]) {
    const res = await fetch(BASE + path, { method });
    assert.equal(res.status, status, `${method} ${path}`);
    assert.equal(await res.text(), body, `${method} ${path}`);
    assert.equal(res.headers.get('content-security-policy'), null, `${method} ${path}`);
  }
  const health = await fetch(`${BASE}/health`);
  assert.equal(health.headers.get('content-type'), 'application/json');
  assert.equal(health.headers.get('content-security-policy'), null);
});
