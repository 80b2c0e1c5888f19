// Dashboard measurements against the real engine holding the seeded ledger of the
// browser tests, in headless Chromium (Debian's):
//  1. page weight: every byte on the wire for one load of the page (its files,
//     headers included, and the first answers of /stats, /spend, /health and /config);
//  2. time to first render: first contentful paint, and the moment the first
//     answers are drawn, median of fresh loads;
//  3. the engine's resident memory (VmRSS) before the page is opened and after it
//     has been open for a minute of refreshes.
// (The README's screenshot comes from tools/dashboard_screenshot.mjs.)
// Usage: node bench/dashboard_bench.mjs ENGINE_BINARY [loads=15] [seconds=60]
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { BASE, SEED_EVENTS, SEED_SPEND, launchBrowser, ledgerText, spendText, startEngine } from
  '../tests/e2e/dashboard_fixture.mjs';

const [engineBinary, loadsArg, secondsArg] = process.argv.slice(2);
if (!engineBinary) {
  console.error('usage: node bench/dashboard_bench.mjs ENGINE_BINARY [loads] [seconds]');
  process.exit(2);
}
process.env.TAVRIK_ENGINE = path.resolve(engineBinary);
const LOADS = Number(loadsArg ?? 15);
const SECONDS = Number(secondsArg ?? 60);

const rssKb = (pid) => Number(/VmRSS:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

// Notes when the first answers are drawn (the page counts its refreshes on <html>).
const markFirstData = () => {
  new MutationObserver((_, observer) => {
    if (document.documentElement?.dataset.refreshes) {
      window.__firstData = performance.now();
      observer.disconnect();
    }
  }).observe(document, { subtree: true, attributes: true, attributeFilter: ['data-refreshes'] });
};

const engine = await startEngine(ledgerText(SEED_EVENTS), {}, spendText(SEED_SPEND));
const browser = await launchBrowser({ viewport: { width: 1200, height: 900 }, colorScheme: 'light' });
try {
  await fetch(`${BASE}/stats`);  // the ledger read once, as any client would
  const rssBefore = rssKb(engine.pid);

  // 1. Page weight of one load, from the browser's own accounting of each exchange.
  const weighed = await browser.context.newPage();
  const exchanges = [];
  weighed.on('requestfinished', (request) => exchanges.push(request));
  await weighed.goto(`${BASE}/`);
  await weighed.waitForFunction(() => document.documentElement.dataset.refreshes === '1');
  await weighed.waitForTimeout(500);
  const rows = [];
  for (const request of exchanges) {
    const sizes = await request.sizes();
    const bytes = sizes.responseHeadersSize + sizes.responseBodySize;
    rows.push({ path: new URL(request.url()).pathname, bytes, body: sizes.responseBodySize });
  }
  await weighed.close();

  // 2. Time to first render over fresh pages (no-cache: every file is fetched again).
  const paints = [];
  const firstData = [];
  for (let i = 0; i < LOADS; i++) {
    const page = await browser.context.newPage();
    await page.addInitScript(markFirstData);
    await page.goto(`${BASE}/`);
    await page.waitForFunction(() => window.__firstData !== undefined);
    // The paint entry may be recorded after the data is drawn: wait for it.
    const [fcp, data] = await page.evaluate(() => new Promise((resolve) => {
      new PerformanceObserver((list, observer) => {
        const entry = list.getEntriesByName('first-contentful-paint')[0];
        if (entry) {
          observer.disconnect();
          resolve([entry.startTime, window.__firstData]);
        }
      }).observe({ type: 'paint', buffered: true });
    }));
    paints.push(fcp);
    firstData.push(data);
    await page.close();
  }

  // 3. A minute of refreshes.
  const page = await browser.context.newPage();
  await page.goto(`${BASE}/`);
  await page.waitForFunction(() => document.documentElement.dataset.refreshes === '1');
  await page.waitForTimeout(SECONDS * 1000);
  const refreshes = await page.evaluate(() => document.documentElement.dataset.refreshes);
  const rssAfter = rssKb(engine.pid);
  await page.close();

  const total = rows.reduce((sum, row) => sum + row.bytes, 0);
  console.log('| exchange | bytes on the wire (headers + body) | body |\n|---|---:|---:|');
  for (const row of rows) console.log(`| ${row.path} | ${row.bytes} | ${row.body} |`);
  console.log(`| **all** | **${total}** | ${rows.reduce((sum, row) => sum + row.body, 0)} |`);
  console.log(`\nfresh loads: ${LOADS}`);
  console.log(`first contentful paint: median ${median(paints).toFixed(1)} ms ` +
    `(min ${Math.min(...paints).toFixed(1)}, max ${Math.max(...paints).toFixed(1)})`);
  console.log(`first answers drawn: median ${median(firstData).toFixed(1)} ms ` +
    `(min ${Math.min(...firstData).toFixed(1)}, max ${Math.max(...firstData).toFixed(1)})`);
  console.log(`\nengine VmRSS before the page: ${rssBefore} kB`);
  console.log(`engine VmRSS after ${SECONDS} s open (${refreshes} refreshes): ${rssAfter} kB ` +
    `(${rssAfter - rssBefore >= 0 ? '+' : ''}${rssAfter - rssBefore} kB)`);
} finally {
  await browser.close();
  await engine.stop();
}
