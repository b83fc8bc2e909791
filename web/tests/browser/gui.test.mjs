// Drives the GUI in headless Chromium against the real service binary and the fake provider.
//   QV_QUORVANE, QV_FAKE_PROVIDER: the two programs; QV_GUI_SHOTS: folder for the screenshots.
// Exits with 77 (a skip for ctest) when Chromium cannot start.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { chromium } from 'playwright-core';
import { kAlphaVantageKey, kPolygonKey, startService } from './service.mjs';

const programs = { quorvane: process.env.QV_QUORVANE, fakeProvider: process.env.QV_FAKE_PROVIDER };
const shots = process.env.QV_GUI_SHOTS ?? 'gui-shots';
const chromiumPath = process.env.QV_CHROMIUM ?? '/usr/bin/chromium';
if (!programs.quorvane || !programs.fakeProvider) {
  console.error('set QV_QUORVANE and QV_FAKE_PROVIDER to the quorvane and fake_provider programs');
  process.exit(2);
}
mkdirSync(shots, { recursive: true });

let browser;
try {
  browser = await chromium.launch({ executablePath: chromiumPath, headless: true });
} catch (e) {
  console.log(`SKIP: Chromium cannot start (${chromiumPath}): ${e.message.split('\n')[0]}`);
  process.exit(77);
}

const kSlow = 120_000; // fetchers filling their tables, on a busy machine
const kUpColor = [0x26, 0xa6, 0x9a];
const kDownColor = [0xef, 0x53, 0x50];

async function openPage(url) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 860 } });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: url });
  const page = await context.newPage();
  page.setDefaultTimeout(30_000);
  // Uncaught exceptions of the page's scripts.
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(e.message));
  return { page, pageErrors };
}

const shot = (page, name) => page.screenshot({ path: join(shots, `${name}.png`) });
const card = (page, sourceId) => page.locator(`article.card[data-source-id="${sourceId}"]`);
const button = (scope, name) => scope.getByRole('button', { name, exact: true });
const sourceIdOf = (f) => f.type + f.provider_id;

// The approximate row count a card shows, or null while it shows none.
async function cardRows(page, sourceId) {
  const text = await card(page, sourceId).locator('.status .rows').innerText();
  return /^[\d,]+$/.test(text) ? Number(text.replaceAll(',', '')) : null;
}

// Opens the editor of a saved card (the Fetchers view shows its status row only).
async function openEditor(page, sourceId) {
  const edit = button(card(page, sourceId), 'Edit');
  if (await edit.isVisible()) await edit.click();
  await button(card(page, sourceId), 'Close').waitFor();
}

// Waits until a card shows `health` ("current", "stale", "failing", "paused", "waiting", "updating").
function waitForHealth(page, sourceId, health) {
  return page.locator(`article.card[data-source-id="${sourceId}"][data-health="${health}"]`).waitFor({ timeout: kSlow });
}

async function waitForRows(page, sourceId) {
  await page.waitForFunction(
    (id) => {
      const m = /^[\d,]+$/.exec(document.querySelector(`article.card[data-source-id="${id}"] .status .rows`)?.textContent ?? '');
      return m !== null && Number(m[0].replaceAll(',', '')) > 0;
    },
    sourceId,
    { timeout: kSlow, polling: 250 },
  );
}

// Punches a hole of three trading days into AAPL's day bars at the fake provider, about ten
// trading days back (the service's day bars reach 30 days back), on days that follow a trading day
// overnight; MSFT keeps its bars. Returns the first and the next kept bar of the hole, Unix ms.
async function dropThreeTradingDays(service) {
  const now = Date.now();
  const answer = await fetch(`${service.fakeUrl}/v2/aggs/ticker/MSFT/range/1/day/${now - 30 * 86_400_000}/${now}?apiKey=${kPolygonKey}`);
  const days = (await answer.json()).results.map((bar) => bar.t);
  let i = days.length - 9;
  while (i > 1 && days[i] - days[i - 1] > 25 * 3_600_000) --i;
  const hour = 3_600_000;
  await service.fakeFaults({ kind: 'drop_bars', ticker: 'AAPL', from: days[i] - hour, to: days[i + 3] - hour });
  return { start: days[i], end: days[i + 3] };
}

describe('GUI against the running service', () => {
  let service;
  let page;
  let pageErrors;
  let hole;

  before(async () => {
    service = await startService(programs);
    hole = await dropThreeTradingDays(service);
    ({ page, pageErrors } = await openPage(service.url));
  });

  after(async () => {
    await page?.context().close();
    await service?.close();
  });

  it('opens the main view with the configuration in force, and reports the first render', async () => {
    // Render timings of a page load from the Performance API, in ms since navigation start: the
    // first contentful paint (the connection screen or the main view, whichever paints first) and
    // the first frame with the main view (after the configuration came over the live channel).
    const renderTimes = async () => {
      const mainView = await page.waitForFunction(() => document.querySelector('header nav') !== null && performance.now(), null, {
        polling: 'raf',
      });
      const paint = await page.evaluate(() => performance.getEntriesByName('first-contentful-paint')[0]?.startTime ?? NaN);
      return `first contentful paint ${paint.toFixed(0)} ms, main view ${(await mainView.jsonValue()).toFixed(0)} ms`;
    };
    await page.goto(`${service.url}/app/`);
    const cold = await renderTimes();
    await page.reload();
    console.log(`first render: new browser context: ${cold}; reloaded: ${await renderTimes()}`);
    await page.getByRole('heading', { name: 'No fetchers added' }).waitFor();
    assert.equal(await page.getByText('HTTP-port:').locator('strong').innerText(), String(new URL(service.url).port));
    assert.equal(await button(page, 'Saved').isDisabled(), true);
    // Without a Polygon API key nothing can be added for it, and the button says why.
    assert.equal(await button(page, 'Add Polygon.io Fetcher').isDisabled(), true);
    assert.match(await button(page, 'Add Polygon.io Fetcher').getAttribute('title'), /^Set the Polygon\.io API-key first/);
  });

  it('sets a key, adds a tickers list and stock bars, saves, and both fill', async () => {
    await button(page, 'Set API-keys').click();
    const sheet = page.getByRole('dialog', { name: 'API-keys' });
    await sheet.locator('label', { hasText: 'Polygon.io' }).locator('input').fill(kPolygonKey);
    // Alpha Vantage is served, so its key is editable; providers the service cannot serve are not shown.
    await sheet.locator('label', { hasText: 'Alpha Vantage' }).locator('input').fill(kAlphaVantageKey);
    assert.equal(await sheet.locator('label').count(), 2);
    await button(sheet, 'Close').click();

    const addAlphaVantage = button(page, 'Add Alpha Vantage Fetcher');
    await addAlphaVantage.click();
    assert.deepEqual(await page.getByRole('menuitem').allInnerTexts(), ['Tickers', 'Stock bar history (OHLCV)']);
    // The keyboard walks the menu: it opens on the first item, the arrows move, Enter adds.
    const focused = () => page.evaluate(() => document.activeElement?.textContent?.trim());
    assert.equal(await focused(), 'Tickers');
    await page.keyboard.press('ArrowDown');
    assert.equal(await focused(), 'Stock bar history (OHLCV)');
    await page.keyboard.press('ArrowDown');
    assert.equal(await focused(), 'Tickers');
    await page.keyboard.press('Enter');
    await card(page, 'tickerslistalphavantage').waitFor();

    const add = button(page, 'Add Polygon.io Fetcher');
    await add.click();
    await page.getByRole('menuitem', { name: 'Tickers' }).click();
    await add.click();
    const used = page.getByRole('menuitem', { name: /^Tickers/ });
    assert.equal(await used.isDisabled(), true);
    assert.match(await used.innerText(), /Already used/);
    await page.getByRole('menuitem', { name: 'Stock bar history (OHLCV)' }).click();

    // The list field splits at commas and drops empty parts once it is left.
    const tickers = card(page, 'tickerslistpolygon').getByLabel('Specific tickers (comma-separated)');
    await tickers.fill('aapl, ,  msft');
    await tickers.blur();
    assert.equal(await tickers.inputValue(), 'aapl, msft');
    await tickers.fill('AAPL, MSFT');
    await tickers.blur();

    await button(page, 'Save').click();
    await button(page, 'Saved').waitFor();
    await waitForRows(page, 'tickerslistpolygon');
    await waitForRows(page, 'stockbarspolygon');
    await waitForRows(page, 'tickerslistalphavantage');

    const saved = service.savedConfig();
    // The key sheet sends no plan; the service writes its file with an empty one.
    assert.deepEqual(
      saved.providers.map(({ id, apiKey, plan }) => ({ id, apiKey, plan: plan ?? '' })),
      [
        { id: 'polygon', apiKey: kPolygonKey, plan: '' },
        { id: 'alphavantage', apiKey: kAlphaVantageKey, plan: '' },
      ],
    );
    const byType = Object.fromEntries(saved.fetchers.map((f) => [f.type, f]));
    assert.deepEqual(byType.tickerslist.metadata.specific_tickers, ['AAPL', 'MSFT']);
    assert.equal(byType.stockbars.metadata.interval, '1Day');
    assert.equal(byType.stockbars.metadata.duration, 2_592_000_000);
    // The footer's size uses the size display: a number and a unit.
    const size = await page.getByText('Total database size:').locator('strong').innerText();
    const m = /^(\d+(?:\.\d{1,2})?) (Bytes|KB|MB|GB)$/.exec(size);
    assert.ok(m, size);
    // The rows just written sit in the write-ahead log: the size counts it with the main file.
    const bytes = Number(m[1]) * { Bytes: 1, KB: 1024, MB: 1024 ** 2, GB: 1024 ** 3 }[m[2]];
    assert.ok(bytes > 16 * 1024, size);
  });

  it('leads with one status row per saved fetcher: health, rows, last success, newest bar', async () => {
    for (const id of ['tickerslistpolygon', 'stockbarspolygon', 'tickerslistalphavantage']) {
      await waitForHealth(page, id, 'current');
      // Saved fetchers show their status; the editor opens on demand.
      assert.equal(await button(card(page, id), 'Edit').getAttribute('aria-expanded'), 'false');
      assert.match(await card(page, id).locator('.facts').innerText(), /(Updated|Refreshed) (just now|\d+ min ago)/);
    }
    const newest = await card(page, 'stockbarspolygon').locator('.newest').innerText();
    const m = /^(\d{4}-\d\d-\d\d \d\d:\d\d) UTC$/.exec(newest);
    assert.ok(m, newest);
    // The newest daily bar is at most a long weekend old.
    assert.ok(Date.now() - Date.parse(m[1].replace(' ', 'T') + 'Z') < 5 * 86_400_000, newest);
    // On a laptop and on a phone; on the phone the rows stay readable without scrolling sideways.
    const desktop = page.viewportSize();
    try {
      await page.setViewportSize({ width: 1440, height: 900 });
      await shot(page, 'main-view');
      await page.setViewportSize({ width: 390, height: 844 });
      assert.equal(await page.evaluate(() => document.scrollingElement.scrollWidth <= window.innerWidth), true);
      await shot(page, 'main-view-phone');
    } finally {
      await page.setViewportSize(desktop);
    }

    await openEditor(page, 'stockbarspolygon');
    await card(page, 'stockbarspolygon').getByLabel('Bar interval').waitFor();
    await button(card(page, 'stockbarspolygon'), 'Close').click();
    assert.equal(await card(page, 'stockbarspolygon').getByLabel('Bar interval').count(), 0);

    // A bars row opens the chart on its fetcher.
    await card(page, 'stockbarspolygon').getByRole('button', { name: 'Chart its bars' }).click();
    await page.locator('.chart-view').waitFor();
    await button(page, 'Fetchers').click();
  });

  it('leaves Save disabled when an edit is set back to the saved value', async () => {
    await openEditor(page, 'tickerslistpolygon');
    const maxItems = card(page, 'tickerslistpolygon').getByLabel('Max items');
    const before = await maxItems.inputValue();
    await maxItems.fill('5');
    await button(page, 'Save').waitFor();
    await maxItems.fill(before);
    await maxItems.blur();
    await button(page, 'Saved').waitFor();
    assert.equal(await button(page, 'Saved').isDisabled(), true);
  });

  it('keeps "All" items, and every value that tabbing through the number fields leaves unedited', async () => {
    const list = card(page, 'tickerslistpolygon');
    await list.getByRole('checkbox', { name: 'All', exact: true }).check();
    const maxItems = list.getByLabel('Max items');
    assert.equal(await maxItems.inputValue(), '');
    assert.equal(await maxItems.getAttribute('placeholder'), 'All');
    await button(page, 'Save').click();
    await button(page, 'Saved').waitFor();
    const listOf = (config) => config.fetchers.find((f) => sourceIdOf(f) === 'tickerslistpolygon');
    for (let tries = 0; listOf(service.savedConfig()).metadata.maxItems !== 0 && tries < 100; ++tries) {
      await page.waitForTimeout(100);
    }
    assert.equal(listOf(service.savedConfig()).metadata.maxItems, 0);
    await waitForRows(page, 'tickerslistpolygon');
    const rows = { list: await cardRows(page, 'tickerslistpolygon'), bars: await cardRows(page, 'stockbarspolygon') };

    for (const id of ['tickerslistpolygon', 'stockbarspolygon', 'tickerslistalphavantage']) await openEditor(page, id);
    const fields = page.locator('article.card input[inputmode="numeric"]');
    const count = await fields.count();
    assert.ok(count >= 3, `${count} number fields`);
    for (let i = 0; i < count; ++i) {
      await fields.nth(i).focus();
      await page.keyboard.press('Tab');
    }
    assert.equal(await button(page, 'Saved').isDisabled(), true);
    assert.equal(await maxItems.inputValue(), '');
    assert.equal(listOf(service.savedConfig()).metadata.maxItems, 0);
    assert.ok((await cardRows(page, 'tickerslistpolygon')) >= rows.list);
    assert.ok((await cardRows(page, 'stockbarspolygon')) >= rows.bars);
  });

  it('asks before a save that deletes stored bars, and saves nothing when declined', async () => {
    await openEditor(page, 'stockbarspolygon');
    const interval = card(page, 'stockbarspolygon').getByLabel('Bar interval');
    await interval.selectOption('1Hour');
    await button(page, 'Save').click();
    const asked = page.getByRole('dialog', { name: 'This save deletes stored data' });
    await asked.waitFor();
    assert.match(
      await asked.locator('li').innerText(),
      /^Stock bar history \(OHLCV\) · Polygon\.io: new bar interval, (about [\d,]+ rows|its stored rows) deleted and fetched again$/,
    );
    // Declining is the default: Enter on the opened question saves nothing.
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'Cancel');
    await shot(page, 'save-confirmation');
    await page.keyboard.press('Enter');
    await asked.waitFor({ state: 'detached' });
    assert.equal(await button(page, 'Save').isDisabled(), false);
    assert.equal(service.savedConfig().fetchers.find((f) => f.type === 'stockbars').metadata.interval, '1Day');
    await interval.selectOption('1Day');
    await button(page, 'Saved').waitFor();
  });

  it('shows the candles of a stored series in the chart', async () => {
    await button(page, 'Chart').click();
    await page.getByPlaceholder('AAPL').fill('AAPL');
    const barsAnswer = () =>
      page.waitForResponse((r) => r.url().endsWith('/query') && /polygon_stock_bars/.test(r.request().postData() ?? '') && r.ok());
    const answered = barsAnswer();
    await button(page, 'Show').click();
    await answered;
    // Candles are drawn on canvases in the two bar colours.
    await page.waitForFunction(
      ([up, down]) => {
        const near = (d, i, c) => Math.abs(d[i] - c[0]) < 8 && Math.abs(d[i + 1] - c[1]) < 8 && Math.abs(d[i + 2] - c[2]) < 8;
        let ups = 0;
        let downs = 0;
        for (const canvas of document.querySelectorAll('.chart canvas')) {
          if (canvas.width === 0 || canvas.height === 0) continue;
          const d = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
          for (let i = 0; i < d.length; i += 4) {
            if (d[i + 3] < 200) continue;
            if (near(d, i, up)) ups++;
            else if (near(d, i, down)) downs++;
          }
        }
        return ups > 50 && downs > 50;
      },
      [kUpColor, kDownColor],
      { polling: 250 },
    );
    await page.locator('.chart-view').getByText('Loading…').waitFor({ state: 'hidden' });
    assert.equal(await page.locator('.chart-view .message').count(), 0);
    assert.equal(await page.locator('.chart-view .legend .title').innerText(), 'AAPL · 1Day · UTC');
    await shot(page, 'chart');
    // The choice stays while another view is shown, and the chart comes back with it.
    await button(page, 'Fetchers').click();
    const again = barsAnswer();
    await button(page, 'Chart').click();
    assert.equal(await page.getByPlaceholder('AAPL').inputValue(), 'AAPL');
    await again;
    await button(page, 'Fetchers').click();
  });

  it('loads a range in one query, draws coarser bars, and reads out the bar under the crosshair', async () => {
    const view = page.locator('.chart-view');
    const readout = view.locator('.readout');
    const range = (name) => view.getByRole('group', { name: 'Range' }).getByRole('button', { name, exact: true });
    const zone = (name) => view.getByRole('group', { name: 'Time zone' }).getByRole('button', { name, exact: true });
    // The bars queries sent, and a step that sends exactly one and draws its answer.
    const sent = [];
    const isBarsQuery = (r) => r.url().endsWith('/query') && /polygon_stock_bars/.test(r.postData() ?? '');
    const onRequest = (r) => isBarsQuery(r) && sent.push(r);
    page.on('request', onRequest);
    const loadsOnce = async (action) => {
      const before = sent.length;
      const answer = page.waitForResponse((r) => isBarsQuery(r.request()) && r.ok());
      await action();
      const rows = await (await answer).json();
      await page.waitForFunction((n) => document.querySelector('.chart-box')?.dataset.bars === String(n), rows.length);
      assert.equal(sent.length, before + 1);
      return rows;
    };
    const { n: stored, newest, ...all } = await page.evaluate(async () => {
      const sql =
        'SELECT COUNT(*) AS n, MAX(timestamp_ms) AS newest, MAX(high) AS high, MIN(low) AS low, SUM(volume) AS volume ' +
        "FROM polygon_stock_bars WHERE ticker = 'AAPL'";
      const r = await fetch('/query', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ format: 'json', sql }) });
      return (await r.json())[0];
    });
    assert.ok(stored > 10, `${stored} stored bars`);

    await loadsOnce(() => button(page, 'Chart').click());
    assert.equal((await loadsOnce(() => range('All').click())).length, stored);
    // A week back from the newest stored bar, whatever the date today.
    const week = await loadsOnce(() => range('1W').click());
    assert.ok(week.length >= 1 && week.length <= 5, `${week.length} bars in a week`);
    assert.equal(week[0].time_ms, newest);
    assert.equal(await range('1W').getAttribute('aria-pressed'), 'true');

    // Week bars of the day bars, made by the service: fewer bars, each a whole week's.
    await loadsOnce(() => range('All').click());
    const weeks = await loadsOnce(() => view.getByLabel('Interval').selectOption('1W'));
    assert.ok(weeks.length >= 2 && weeks.length < stored, `${weeks.length} week bars of ${stored}`);
    assert.equal(Math.max(...weeks.map((w) => w.high)), all.high);
    assert.equal(Math.min(...weeks.map((w) => w.low)), all.low);
    assert.ok(Math.abs(weeks.reduce((sum, w) => sum + w.volume, 0) - all.volume) <= 1e-6 * all.volume);
    assert.equal(await view.locator('.legend .title').innerText(), 'AAPL · 1W (from 1Day) · UTC');

    // The readout shows the last bar, the hovered one under the crosshair, and the last again.
    const numbers = async () => {
      const text = (await readout.textContent()).replace(/\s+/g, ' ').trim();
      const m = /^(\S+(?: \d\d:\d\d)?) O ([\d.]+) H ([\d.]+) L ([\d.]+) C ([\d.]+) V ([\d.]+[KMBT]?)$/.exec(text);
      assert.ok(m, text);
      return { time: m[1], ohlc: m.slice(2, 6).map(Number), volume: m[6] };
    };
    const near = (shown, row) =>
      shown.time === new Date(row.time_ms).toISOString().slice(0, 10) &&
      [row.open, row.high, row.low, row.close].every((v, i) => Math.abs(v - shown.ohlc[i]) < 0.01);
    const last = await numbers();
    assert.ok(near(last, weeks[0]), JSON.stringify([last, weeks[0]]));
    const viewport = page.viewportSize();
    await page.setViewportSize({ width: 1440, height: 900 });
    const box = await view.locator('.chart').boundingBox();
    await page.mouse.move(box.x + box.width * 0.3, box.y + box.height * 0.5);
    await page.waitForFunction((t) => !document.querySelector('.readout').textContent.includes(t), last.time);
    const hovered = await numbers();
    assert.ok(weeks.slice(1).some((w) => near(hovered, w)), JSON.stringify(hovered));
    await shot(page, 'chart-range-interval');
    await page.mouse.move(box.x + box.width * 0.5, box.y - 40);
    await page.waitForFunction((t) => document.querySelector('.readout').textContent.includes(t), last.time);
    assert.deepEqual(await numbers(), last);
    await page.setViewportSize(viewport);

    // The switch to New York time moves the readout's time to New York's clock.
    await loadsOnce(() => view.getByLabel('Interval').selectOption({ label: 'as stored (1Day)' }));
    // Midnight shows as the date alone.
    const inZone = (timeZone) => new Date(newest).toLocaleString('sv-SE', { timeZone }).slice(0, 16).replace(/ 00:00$/, '');
    const utc = (await numbers()).time;
    assert.equal(utc, inZone('UTC'));
    await loadsOnce(() => zone('New York').click());
    const newYork = (await numbers()).time;
    assert.notEqual(newYork, utc);
    assert.equal(newYork, inZone('America/New_York'));
    assert.equal(await view.locator('.legend .title').innerText(), 'AAPL · 1Day · New York');
    await loadsOnce(() => zone('UTC').click());
    page.off('request', onRequest);
    await button(page, 'Fetchers').click();
  });

  it("marks the series' largest hole on the chart", async () => {
    const view = page.locator('.chart-view');
    const asked = page.waitForResponse((r) => r.url().includes('/coverage/stockbarspolygon?') && r.ok());
    await button(page, 'Chart').click();
    const url = new URL((await asked).url());
    assert.equal(url.searchParams.get('ticker'), 'AAPL');
    assert.equal(url.searchParams.get('gaps'), '1');
    const note = view.locator('.legend .gap-note');
    await note.waitFor();
    assert.equal(Number(await note.getAttribute('data-gap-start')), hole.start);
    // Day bars stamped at New York midnight show with their UTC time.
    const from = new Date(hole.start).toISOString().slice(0, 16).replace('T', ' ');
    assert.match(await note.innerText(), new RegExp(`^largest gap: \\d+ h \\d+ m of trading time from ${from}$`));
    // The marks around it are drawn in their own colour.
    await page.waitForFunction(
      () => {
        for (const canvas of document.querySelectorAll('.chart canvas')) {
          if (canvas.width === 0 || canvas.height === 0) continue;
          const d = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
          let marked = 0;
          for (let i = 0; i < d.length; i += 4) {
            if (d[i + 3] > 200 && Math.abs(d[i] - 0xe8) < 10 && Math.abs(d[i + 1] - 0x89) < 10 && Math.abs(d[i + 2] - 0x0c) < 10) marked++;
          }
          if (marked > 20) return true;
        }
        return false;
      },
      null,
      { polling: 250 },
    );
    await shot(page, 'chart-gap');
    // MSFT has no hole: no mark.
    await page.getByPlaceholder('AAPL').fill('MSFT');
    const msft = page.waitForResponse((r) => r.url().includes('ticker=MSFT') && r.ok());
    await button(page, 'Show').click();
    await msft;
    await view.locator('.legend .title').filter({ hasText: /^MSFT/ }).waitFor();
    assert.equal(await note.count(), 0);
    await page.getByPlaceholder('AAPL').fill('AAPL');
    await button(page, 'Fetchers').click();
  });

  it('browses a table without SQL: its newest rows, with readable times', async () => {
    await button(page, 'Tables').click();
    await page.getByRole('list', { name: 'Tables' }).getByRole('button', { name: /^Stock bar history \(OHLCV\) · Polygon\.io/ }).click();
    await page.locator('.tables .meta').filter({ hasText: /^newest [\d,]+ rows of stockbarspolygon$/ }).waitFor();
    const heads = await page.locator('.tables .row.head span').allInnerTexts();
    assert.equal(heads[heads.indexOf('timestamp_ms') + 1], 'time (UTC)');
    await shot(page, 'tables');
    await button(page, 'Fetchers').click();
  });

  it('keeps Pause and Force reload off on an unsaved card, and shows a refusal on the card', async () => {
    await button(page, 'Add Polygon.io Fetcher').click();
    await page.getByRole('menuitem', { name: 'Indices', exact: true }).click();
    const unsaved = card(page, 'indiceslistpolygon');
    for (const name of ['Pause', 'Force reload']) {
      assert.equal(await button(unsaved, name).isDisabled(), true, name);
      assert.match(await button(unsaved, name).getAttribute('title'), /^Save first/);
    }
    await button(unsaved, 'Remove').click();
    await button(page, 'Saved').waitFor();

    const bars = card(page, 'stockbarspolygon');
    await page.route('**/toggle_pause_fetcher?*', (route) => route.fulfill({ status: 400, body: 'unknown fetcher\n' }), { times: 1 });
    await button(bars, 'Pause').click();
    const refusal = bars.getByRole('alert');
    await refusal.waitFor();
    assert.equal(await refusal.innerText(), 'Pause refused: unknown fetcher');
  });

  it('pauses and plays a card, and force-reloads it', async () => {
    const bars = card(page, 'stockbarspolygon');
    await button(bars, 'Pause').click();
    await waitForHealth(page, 'stockbarspolygon', 'paused');
    await button(bars, 'Play').waitFor();
    await button(bars, 'Play').click();
    await button(bars, 'Pause').waitFor({ timeout: kSlow });

    await openEditor(page, 'stockbarspolygon');
    const reloaded = page.waitForResponse((r) => r.url().includes('/reload_fetcher?fetcher_source_id=stockbarspolygon'));
    await button(bars, 'Force reload').click();
    assert.equal((await reloaded).status(), 200);
    await button(bars, 'Force reload').waitFor();
    await waitForRows(page, 'stockbarspolygon');
    await shot(page, 'pause-reload');
  });

  it('says why a refused key stops a list, offers the key sheet, and shows its bars waiting', async () => {
    await service.fakeFaults({ path: '/v3/reference/tickers', kind: 'status', status: 401, times: 0 });
    const list = card(page, 'tickerslistpolygon');
    await openEditor(page, 'tickerslistpolygon');
    await button(list, 'Force reload').click();
    await waitForHealth(page, 'tickerslistpolygon', 'failing');
    await list.getByText(/^Last error: Polygon refused the API key \(HTTP 401\): /).waitFor({ timeout: kSlow });
    await button(list, 'Set API-keys').click();
    const sheet = page.getByRole('dialog', { name: 'API-keys' });
    await sheet.waitFor();
    await button(sheet, 'Close').click();
    await card(page, 'stockbarspolygon')
      .locator('.status .waiting')
      .filter({ hasText: /^waiting for Tickers \(failed: Polygon refused the API key/ })
      .waitFor({ timeout: kSlow });
    await waitForHealth(page, 'stockbarspolygon', 'waiting');
    await shot(page, 'key-refused');

    await service.fakeFaults(null);
    await button(list, 'Force reload').click();
    await list.getByText('Last error:').waitFor({ state: 'detached', timeout: kSlow });
  });

  it('vacuums the database and writes its duration to the console', async () => {
    const logged = page.waitForEvent('console', { predicate: (m) => m.text().startsWith('vacuum duration_ms:'), timeout: kSlow });
    await button(page, 'Vacuum Database').click();
    assert.match((await logged).text(), /duration_ms: \d+/);
    await button(page, 'Vacuum Database').waitFor();
    await shot(page, 'vacuum');
  });

  it('opens the documentation and copies it', async () => {
    await button(page, 'Get generated documentation for chatbots').click();
    // Drawn as Markdown (headings, code, tables); copied as the service's own text.
    const doc = page.locator('dialog article.markdown');
    await doc.getByRole('heading', { name: /^Quorvane: documentation/ }).waitFor();
    assert.match(await doc.innerText(), /stock_bars/);
    assert.ok((await doc.locator('table, pre, code').count()) > 0);
    await button(page, 'Copy Documentation').click();
    await page.getByRole('status').filter({ hasText: 'Documentation has been copied' }).waitFor();
    const copied = await page.evaluate(() => navigator.clipboard.readText());
    const served = await page.evaluate(() => fetch('/get_documentation').then((r) => r.text()));
    assert.equal(copied, served);
    await shot(page, 'documentation');
    await page.keyboard.press('Escape');
  });

  it('runs a query and shows its rows, and the error of a refused one', async () => {
    await button(page, 'Query').click();
    const sql = page.getByLabel(/^SQL/);
    await sql.fill("SELECT ticker, count(*) AS bars FROM polygon_stock_bars WHERE ticker IN ('AAPL', 'MSFT') GROUP BY ticker ORDER BY ticker");
    await button(page, 'Run').click();
    await page.locator('.meta').filter({ hasText: '2 rows' }).waitFor();
    assert.match(await page.locator('section.query').innerText(), /AAPL[\s\S]*MSFT/);
    await shot(page, 'query');

    // An answer the cap cut says so; an emptied cap is no cap.
    const cap = page.getByLabel('Row cap');
    await cap.fill('2');
    await sql.fill('SELECT ticker FROM polygon_stock_bars');
    await button(page, 'Run').click();
    await page.locator('.meta').filter({ hasText: 'first 2 rows (cap reached)' }).waitFor();
    await cap.fill('');
    await sql.fill("SELECT ticker FROM polygon_stock_bars WHERE ticker = 'AAPL' LIMIT 3");
    await button(page, 'Run').click();
    await page.locator('.meta').filter({ hasText: /^3 rows/ }).waitFor();
    await cap.fill('100000');

    // The SQL and the result stay while another view is shown.
    await button(page, 'Fetchers').click();
    await button(page, 'Query').click();
    assert.match(await sql.inputValue(), /LIMIT 3$/);
    await page.locator('.meta').filter({ hasText: /^3 rows/ }).waitFor();

    // A long query shows its time and can be cancelled.
    await sql.fill('WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n) SELECT count(*) FROM n');
    await button(page, 'Run').click();
    await page.locator('.elapsed').waitFor();
    await button(page, 'Cancel').click();
    await page.getByRole('alert').filter({ hasText: 'Query cancelled.' }).waitFor();
    assert.equal(await button(page, 'Run').isDisabled(), false);

    await sql.fill('DELETE FROM polygon_stock_bars');
    await button(page, 'Run').click();
    const error = page.getByRole('alert');
    await error.filter({ hasNotText: 'Query cancelled.' }).waitFor();
    assert.notEqual((await error.innerText()).trim(), '');
    await shot(page, 'query-refused');
    await button(page, 'Fetchers').click();
  });

  it('shows the service log in the log sheet', async () => {
    await page.getByRole('button', { name: /^See logs/ }).click();
    const sheet = page.getByRole('dialog', { name: 'Logs' });
    await sheet.locator('.log pre').filter({ hasText: '[JOB]' }).first().waitFor();
    assert.equal(await sheet.getByLabel('Log level').inputValue(), 'info');
    await shot(page, 'logs');
    await button(sheet, 'Close').click();
  });

  it('keeps the SQL text across a reload', async () => {
    await button(page, 'Query').click();
    const before = await page.getByLabel(/^SQL/).inputValue();
    assert.notEqual(before, '');
    await page.reload();
    await button(page, 'Query').click();
    assert.equal(await page.getByLabel(/^SQL/).inputValue(), before);
    await button(page, 'Fetchers').click();
  });

  it('tells a tab displaced by a newer one, which can take the service back', async () => {
    const other = await openPage(service.url);
    await other.page.goto(`${service.url}/app/`);
    await other.page.locator('header nav').waitFor();
    await page.getByRole('heading', { name: 'Quorvane is open in another tab' }).waitFor();
    assert.equal(await page.getByText('Run the Quorvane binary').count(), 0);
    await shot(page, 'displaced');
    await button(page, 'Use it in this tab').click();
    await page.locator('header nav').waitFor();
    await other.page.getByRole('heading', { name: 'Quorvane is open in another tab' }).waitFor();
    assert.deepEqual(other.pageErrors, []);
    await other.page.context().close();
  });

  it('raised no uncaught script error along the way', () => {
    assert.deepEqual(pageErrors, []);
  });

  it('shows the connection screen when the service stops, and reconnects by itself', async () => {
    await service.stopService();
    await page.getByRole('heading', { name: 'Connection is not open' }).waitFor();
    await page.getByText('Run the Quorvane binary').waitFor();
    await page.getByRole('status').filter({ hasText: /^Reconnecting in \d+ s$/ }).waitFor();
    await shot(page, 'connection-screen');
    await button(page, 'Reconnect now').click();
    await page.getByRole('status').filter({ hasText: /^Reconnecting in \d+ s$/ }).waitFor();

    await service.startServiceAgain();
    await page.locator('header nav').waitFor({ timeout: kSlow });
    await card(page, 'stockbarspolygon').waitFor();
  });
});

after(() => browser.close());
