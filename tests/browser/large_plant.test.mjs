// The console on a 10,000-instrument plant: the first rows and a scroll to
// the very end each come well inside a second on a quiet machine. The bound
// checked is generous (a loaded 2-core CI machine must pass it), the best of
// three tries is judged, and the figures are printed for the record.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startSim, launchBrowser, openConsole } from './support.mjs';

const COUNT = 10000;
const TARGET_MS = 1000;
const BOUND_MS = 4000;
let sim;
let browser;

before(async () => {
  sim = await startSim({ count: COUNT, args: ['--seed', '7'], readyMs: 60000 });
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (sim) await sim.stop();
});

async function oneTry() {
  const { context, page, problems, opening } = await openConsole(browser, sim);
  try {
    await page.locator(`#plant-rows tr[data-index="0"][data-address="${sim.address(0)}"]`).waitFor();
    // From asking for the page to its first rows drawn.
    const firstRender = Date.now() - opening;
    const drawn = await page.locator('#plant-rows tr[data-index]').count();
    const scrolled = Date.now();
    await page.evaluate(() => {
      const scroller = document.getElementById('table-scroll');
      scroller.scrollTop = scroller.scrollHeight;
    });
    await page.locator(`#plant-rows tr[data-index="${COUNT - 1}"][data-address="${sim.address(COUNT - 1)}"]`).waitFor();
    const toEnd = Date.now() - scrolled;
    return { firstRender, toEnd, drawn, problems };
  } finally {
    await context.close();
  }
}

test('first render and a scroll to the end of 10,000 instruments', async () => {
  const tries = [];
  for (let i = 0; i < 3; i += 1) {
    const result = await oneTry();
    tries.push(result);
    // Rows drawn stay a screenful, whatever the plant's size.
    assert.ok(result.drawn < 100, `${result.drawn} rows drawn`);
    assert.deepEqual(result.problems, []);
    if (result.firstRender < TARGET_MS && result.toEnd < TARGET_MS) break;
  }
  const firstRender = Math.min(...tries.map((t) => t.firstRender));
  const toEnd = Math.min(...tries.map((t) => t.toEnd));
  console.log(`10,000 instruments: first render ${firstRender} ms, scroll to the end ${toEnd} ms ` +
    `(target ${TARGET_MS} ms; tries: ${tries.map((t) => `${t.firstRender}/${t.toEnd}`).join(', ')})`);
  assert.ok(firstRender < BOUND_MS, `first render took ${firstRender} ms`);
  assert.ok(toEnd < BOUND_MS, `scroll to the end took ${toEnd} ms`);
});
