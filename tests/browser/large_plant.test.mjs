// The console on a 10,000-instrument plant with a host polling it: the
// figures a person feels (first rows, a scroll to the end, a filter), and
// every window width from a phone's to a wide screen's. The bounds checked
// are generous (a loaded 2-core CI machine must pass them); the figures are
// printed for the record beside their targets.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import {
  env, startSim, stopChild, pollInBackground, launchBrowser, openConsole, unexpected,
} from './support.mjs';

const COUNT = 10000;
const POLLED = [0, 1, 2, 3, 9999];
let sim;
let browser;
let host;

before(async () => {
  sim = await startSim({ count: COUNT, args: ['--seed', '7', '--fpm-wave', 'sine:20:20s'], readyMs: 60000 });
  host = pollInBackground(POLLED.map((index) => sim.address(index)), 0.2);
  browser = await launchBrowser();
});

after(async () => {
  if (host) await stopChild(host);
  if (browser) await browser.close();
  if (sim) await sim.stop();
});

const rowAt = (page, index) => page.locator(`#plant-rows tr[data-index="${index}"][data-address="${sim.address(index)}"]`);

// Runs in the page before its own script: the time, on the page's clock,
// of the first frame after the first row of the table was put in.
function watchFirstRows() {
  const observer = new MutationObserver(() => {
    if (!document.querySelector('#plant-rows tr[data-index]')) return;
    observer.disconnect();
    requestAnimationFrame(() => { window.firstRowsPainted = performance.now(); });
  });
  observer.observe(document, { childList: true, subtree: true });
}

async function oneTry() {
  const { context, page, problems, opening } = await openConsole(browser, sim,
    { viewport: { width: 1366, height: 768 }, initScript: watchFirstRows });
  try {
    await rowAt(page, 0).waitFor();
    // From the page's first byte to the frame that shows its first rows, as
    // the browser's own clock has them.
    await page.waitForFunction(() => window.firstRowsPainted !== undefined);
    const firstRender = Math.round(await page.evaluate(() =>
      window.firstRowsPainted - performance.getEntriesByType('navigation')[0].responseStart));
    // And from asking for the page, as the test's clock has it, with the
    // page's load event and the test's own round trips in it.
    const fromAsking = Date.now() - opening;
    const drawn = await page.locator('#plant-rows tr[data-index]').count();
    const scrolled = Date.now();
    await page.evaluate(() => {
      const scroller = document.getElementById('table-scroll');
      scroller.scrollTop = scroller.scrollHeight;
    });
    await rowAt(page, COUNT - 1).waitFor();
    const toEnd = Date.now() - scrolled;
    // A range typed and sent with Enter, to its rows drawn.
    await page.fill('#filter', `${sim.address(5000)}-${sim.address(5009)}`);
    const filtering = Date.now();
    await page.press('#filter', 'Enter');
    await page.locator('#plant-count', { hasText: '10 matching' }).waitFor();
    await page.locator(`#plant-rows tr[data-index="0"][data-address="${sim.address(5000)}"]`).waitFor();
    const filtered = Date.now() - filtering;
    return { firstRender, fromAsking, toEnd, filtered, drawn, problems };
  } finally {
    await context.close();
  }
}

test('first rows, a scroll to the end and a filter of 10,000 instruments at 1366×768', async () => {
  const targets = { firstRender: 300, toEnd: 100, filtered: 250 };
  const tries = [];
  for (let i = 0; i < 3; i += 1) {
    const result = await oneTry();
    tries.push(result);
    // Rows drawn stay a screenful, whatever the plant's size.
    assert.ok(result.drawn < 100, `${result.drawn} rows drawn`);
    assert.deepEqual(unexpected(result.problems, []), []);
    if (Object.keys(targets).every((key) => result[key] < targets[key])) break;
  }
  const best = Object.fromEntries(Object.keys(targets).map((key) => [key, Math.min(...tries.map((t) => t[key]))]));
  console.log(`10,000 instruments at 1366x768: first rows ${best.firstRender} ms (target ${targets.firstRender}), ` +
    `scroll to the end ${best.toEnd} ms (target ${targets.toEnd}), filter ${best.filtered} ms ` +
    `(target ${targets.filtered}); first rows from asking for the page ` +
    `${Math.min(...tries.map((t) => t.fromAsking))} ms; tries: ${tries.map((t) => `${t.firstRender}/${t.toEnd}/${t.filtered}`).join(', ')}`);
  assert.ok(best.firstRender < 4000, `first rows took ${best.firstRender} ms`);
  assert.ok(best.toEnd < 2000, `the scroll to the end took ${best.toEnd} ms`);
  assert.ok(best.filtered < 3000, `the filter took ${best.filtered} ms`);
});

// Window sizes from a phone to a wide screen; `scrollsSideways` is whether the
// plant table may scroll sideways inside its pane there (by design below the
// two-column width, never on a laptop screen).
const windows = [
  { width: 360, height: 740, scrollsSideways: true },
  { width: 768, height: 1024, scrollsSideways: true },
  { width: 900, height: 800, scrollsSideways: false },
  { width: 1024, height: 768, scrollsSideways: false },
  { width: 1366, height: 768, scrollsSideways: false },
  { width: 1920, height: 1080, scrollsSideways: false },
];

for (const { width, height, scrollsSideways } of windows) {
  test(`at ${width}×${height} the page draws only what is in view, loses no column and keeps answering`, async () => {
    const polled = sim.address(2);
    const { context, page, problems } = await openConsole(browser, sim,
      { viewport: { width, height }, hash: `#${polled}` });
    try {
      // The address after # opens its instrument.
      await page.locator('#inst-address', { hasText: polled }).waitFor();
      await rowAt(page, 0).waitFor();
      const drawn = await page.locator('#plant-rows tr[data-index]').count();
      assert.ok(drawn < 100, `${drawn} rows drawn`);
      // Every header shows whole: no column squeezed below its name.
      const cut = await page.locator('#plant-table th').evaluateAll((ths) => ths
        .filter((th) => th.scrollWidth > th.clientWidth + 1 || th.clientWidth < 16)
        .map((th) => `${th.textContent.trim() || 'tick'} ${th.clientWidth}/${th.scrollWidth}`));
      assert.deepEqual(cut, []);
      const sideways = await page.evaluate(() => {
        const scroller = document.getElementById('table-scroll');
        return { table: scroller.scrollWidth > scroller.clientWidth,
          page: document.documentElement.scrollWidth > window.innerWidth };
      });
      // The page itself never scrolls sideways; the table only where it may.
      assert.equal(sideways.page, false, 'the page scrolls sideways');
      if (!scrollsSideways) assert.equal(sideways.table, false, 'the plant table scrolls sideways');
      // A click on a row brings its instrument's pane into view, heading first.
      const third = rowAt(page, 3);
      await third.scrollIntoViewIfNeeded();
      await third.locator('td').nth(1).click();
      await page.locator('#inst-address', { hasText: sim.address(3) }).waitFor();
      await page.waitForTimeout(300);
      const heading = await page.locator('#instrument-title').boundingBox();
      assert.ok(heading.y >= -1 && heading.y + heading.height <= height + 1, `the pane's heading is at ${heading.y}`);
      // The settings fields are whole inside their pane.
      const pane = await page.locator('#instrument').boundingBox();
      const fields = await page.locator('#settings input').evaluateAll((inputs) => inputs.map((input) => {
        const r = input.getBoundingClientRect();
        return { name: input.name, left: r.left, right: r.right };
      }));
      for (const field of fields) {
        assert.ok(field.left >= pane.x - 1 && field.right <= pane.x + pane.width + 1, `${field.name} cut off`);
      }
      // The reply bytes, shown, stay inside the log (which, like the table,
      // may scroll sideways on a phone).
      await page.check('#log-hex');
      await page.locator('#log-rows td.hex').first().waitFor();
      const outside = await page.evaluate(() => {
        const box = document.querySelector('#instrument .log-scroll').getBoundingClientRect();
        return [...document.querySelectorAll('#log-rows td.hex')].filter((td) => td.getBoundingClientRect().right > box.right + 1).length;
      });
      if (!scrollsSideways) assert.equal(outside, 0, 'reply bytes run out of the log');
      // Five seconds of live updates, then a script call is answered at once.
      await page.waitForTimeout(5000);
      const asked = Date.now();
      await page.evaluate(() => document.querySelectorAll('#plant-rows tr').length);
      const answered = Date.now() - asked;
      const heap = await page.evaluate(() => performance.memory.usedJSHeapSize);
      console.log(`${width}x${height}: ${drawn} rows drawn, a script call answered in ${answered} ms (target 200), ` +
        `JS heap ${(heap / 1048576).toFixed(1)} MB (bound 150)`);
      assert.ok(answered < 1000, `a script call took ${answered} ms`);
      assert.ok(heap < 150 * 1048576, `the JS heap is ${heap} bytes`);
      if (width === 1366 || width === 1920) {
        await page.screenshot({ path: path.join(env.artifacts, `console-${width}.png`) });
      }
      assert.deepEqual(unexpected(problems, []), []);
    } finally {
      await context.close();
    }
  });
}

test('on a 1366×768 laptop at 125 % zoom the settings are whole and the table keeps every column', async () => {
  const { context, page, problems } = await openConsole(browser, sim,
    { viewport: { width: 1093, height: 614 }, deviceScaleFactor: 1.25, hash: `#${sim.address(1)}` });
  try {
    await page.locator('#inst-address', { hasText: sim.address(1) }).waitFor();
    await rowAt(page, 0).waitFor();
    const pane = await page.locator('#instrument').boundingBox();
    for (const input of await page.locator('#settings input').all()) {
      const box = await input.boundingBox();
      assert.ok(box.x >= pane.x - 1 && box.x + box.width <= pane.x + pane.width + 1, `${await input.getAttribute('name')} cut off`);
    }
    const cut = await page.locator('#plant-table th').evaluateAll((ths) => ths
      .filter((th) => th.scrollWidth > th.clientWidth + 1).map((th) => th.textContent.trim()));
    assert.deepEqual(cut, []);
    assert.deepEqual(unexpected(problems, []), []);
  } finally {
    await context.close();
  }
});
