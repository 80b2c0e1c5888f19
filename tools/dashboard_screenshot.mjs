// Writes the README's picture of the dashboard: the real engine, its embedding model loaded
// (the tests' tiny model, through TAVRIK_MODEL_DIR), over a ledger and a spend file shaped like
// a month of one developer's work with an agent: weekdays busy, weekends quiet, a week away;
// cache reads mostly on the agent's own markers, the engine's own savings beside them. The
// month is made up from a fixed seed, so the picture is the same on every run.
// Usage: node tools/dashboard_screenshot.mjs ENGINE_BINARY MODEL_DIR OUTPUT.png
import path from 'node:path';
import { BASE, launchBrowser, ledgerText, spendText, startEngine } from '../tests/e2e/dashboard_fixture.mjs';

const [engineBinary, modelDir, output] = process.argv.slice(2);
if (!output) {
  console.error('usage: node tools/dashboard_screenshot.mjs ENGINE_BINARY MODEL_DIR OUTPUT.png');
  process.exit(2);
}
process.env.TAVRIK_ENGINE = path.resolve(engineBinary);

let seed = 20261215;
const random = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
const between = (low, high) => Math.round(low + random() * (high - low));
const round6 = (value) => Math.round(value * 1e6) / 1e6;
const pad = (n) => String(n).padStart(2, '0');

const SONNET = { model: 'claude-sonnet-4-5', answered: 'claude-sonnet-4-5-20250929', input: 3, output: 15 };
const HAIKU = { model: 'claude-haiku-4-5', answered: 'claude-haiku-4-5-20251001', input: 1, output: 5 };
const MINI = { model: 'gpt-4o-mini', answered: 'gpt-4o-mini-2024-07-18', input: 0.15, output: 0.6 };

const events = [];
const spend = [];
const saving = (date, hour, source, tokens, usd, model, baseline, engineCaused) => events.push({
  time: `${date}T${pad(hour)}:${pad(between(0, 59))}:${pad(between(0, 59))}`, source, tokens_saved: tokens,
  usd_saved: round6(usd), model, baseline_tokens: baseline, engine_caused: engineCaused });

// 2026-11-16 (a Monday) to 2026-12-15, away from the 28th to the 6th.
for (let n = 0; n < 30; n++) {
  const day = new Date(Date.UTC(2026, 10, 16 + n));
  const date = day.toISOString().slice(0, 10);
  const weekday = day.getUTCDay() % 6 !== 0;
  if (date >= '2026-11-28' && date <= '2026-12-06') continue;
  const busy = weekday ? 1 : 0.15;
  const calls = Math.round(between(45, 80) * busy);
  if (calls === 0) continue;
  const spent = new Map();
  for (let i = 0; i < calls; i++) {
    const price = i % 4 === 3 ? HAIKU : SONNET;  // routed to the cheap model
    const input = between(2000, 14000);
    const writes = between(0, 8000);
    const reads = between(30000, 110000);
    const output = between(300, 2500);
    const row = spent.get(price) ?? { day: date, provider: 'anthropic', model: price.answered, calls: 0,
      input_tokens: 0, cache_write_tokens: 0, cache_read_tokens: 0, output_tokens: 0, usd: 0 };
    row.calls += 1;
    row.input_tokens += input;
    row.cache_write_tokens += writes;
    row.cache_read_tokens += reads;
    row.output_tokens += output;
    row.usd += ((input + writes * 1.25 + reads * 0.1) * price.input + output * price.output) / 1e6;
    spent.set(price, row);
    // The agent marks its prompts itself; some calls come from a script that does not.
    if (i % 3 === 0) {
      saving(date, 9 + (i % 9), 'prompt caching', reads, reads * price.input / 1e6 * 0.9, price.answered, reads,
        i % 15 === 0);
    }
  }
  for (const row of spent.values()) spend.push({ ...row, usd: round6(row.usd) });
  if (weekday) {
    const miniCalls = between(4, 12);
    const input = miniCalls * between(1500, 3000);
    const output = miniCalls * between(200, 600);
    spend.push({ day: date, provider: 'openai', model: MINI.answered, calls: miniCalls, input_tokens: input,
      cache_write_tokens: 0, cache_read_tokens: 0, output_tokens: output,
      usd: round6((input * MINI.input + output * MINI.output) / 1e6) });
    for (let k = 0; k < between(2, 5); k++) {
      const files = between(30000, 90000);
      const selected = between(4000, 12000);
      saving(date, 10 + k, 'context selection', files - selected, (files - selected) * 3 / 1e6, SONNET.model,
        files + 400, true);
      const squeezed = between(200, 900);
      saving(date, 10 + k, 'compression', squeezed, squeezed * 3 / 1e6, SONNET.model, 0, true);
    }
    const hit = between(3000, 9000);
    saving(date, 15, 'response cache', hit + 400, (hit * 3 + 400 * 15) / 1e6, SONNET.model, hit + 400, true);
    saving(date, 16, 'history trim', between(2000, 9000), 0, SONNET.model, 0, true);
    if (n % 5 === 1) {
      const pages = between(12, 40);
      const text = pages * between(350, 700);
      saving(date, 11, 'pdf', pages * 1600 - text, (pages * 1600 - text) * 3 / 1e6, SONNET.model, pages * 1600, true);
    }
  }
}
events.sort((a, b) => (a.time < b.time ? -1 : a.time > b.time ? 1 : 0));

const engine = await startEngine(ledgerText(events), { TAVRIK_MODEL_DIR: path.resolve(modelDir) }, spendText(spend));
const browser = await launchBrowser({ viewport: { width: 1200, height: 900 }, colorScheme: 'light' });
try {
  for (let i = 0; i < 300; i++) {
    const health = await (await fetch(`${BASE}/health`)).json();
    if (health.model_status === 'ready') break;
    if (health.model_status === 'error') throw new Error(`the model did not load: ${health.error}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  const page = await browser.context.newPage();
  await page.goto(`${BASE}/`);
  await page.waitForFunction(() => document.getElementById('model-state').textContent === 'ready');
  await page.mouse.move(0, 0);
  await page.screenshot({ path: output, fullPage: true });
  console.log(`${events.length} savings, ${spend.length} spend rows: ${output}`);
} finally {
  await browser.close();
  await engine.stop();
}
