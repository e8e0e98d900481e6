// The console on a 1,000-instrument plant, in headless chromium: what the
// page changes, the library sees; what the API refuses, the page says and
// nothing changes; what the library sends, the page's log shows.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { readFileSync } from 'node:fs';
import {
  env, startSim, stopChild, api, readLibrary, pollInBackground, launchBrowser, openConsole, eventually,
} from './support.mjs';

const COUNT = 1000;
// A token in force, as on a shared machine: the page must pass it on every
// call it makes, the event stream's included.
// The seed is 2^53 + 1, which a JavaScript number cannot hold.
const SEED = '9007199254740993';
const SIM_ARGS = ['--fpm', '350', '--f', '50', '--seed', SEED, '--http-token', 'console-test-token'];
// Instruments a host polls all along, with moving values, for the charts and
// the screenshot; the cases below use other instruments.
const POLLED = [0, 1, 2, 3, 5, 8];
let sim;
let browser;
let page;
let problems;
let host;

// Shows one instrument: filters the table down to it and clicks its row.
async function chooseInstrument(address) {
  await page.fill('#filter', address);
  await page.press('#filter', 'Enter');
  const row = page.locator(`#plant-rows tr[data-address="${address}"]`);
  await row.waitFor();
  await row.click();
  await page.locator('#inst-address', { hasText: address }).waitFor();
  await eventually(async () => (await page.inputValue('#set-fpm')) !== '', { what: `${address}'s settings` });
}

async function applySetting(key, value) {
  await page.fill(`#set-${key}`, value);
  await page.click('#settings button[type="submit"]');
}

before(async () => {
  sim = await startSim({ count: COUNT, args: SIM_ARGS });
  assert.equal(sim.token, 'console-test-token');
  const moving = await api(sim, 'PATCH', `/api/instruments?filter=${sim.address(0)}-${sim.address(8)}`,
    { 'fpm-wave': 'sine:20:20s', 'fpm-noise': 'uniform:0.5', 'f-wave': 'triangle:2:15s' });
  assert.equal(moving.status, 200);
  assert.equal((await api(sim, 'PATCH', `/api/instruments/${sim.address(5)}`, { fault: 'first-exception' })).status, 200);
  host = pollInBackground(POLLED.map((index) => sim.address(index)), 0.5);
  browser = await launchBrowser();
  ({ page, problems } = await openConsole(browser, sim));
  await page.locator('#link-status', { hasText: 'live' }).waitFor();
});

after(async () => {
  if (host) await stopChild(host);
  if (browser) await browser.close();
  if (sim) await sim.stop();
});

test('the console lists the plant, pages through it and filters it', async () => {
  // The count is the plant's, and the first row is its first instrument.
  await page.locator('#plant-count', { hasText: `${COUNT} instruments` }).waitFor();
  // The seed is shown exactly, every digit, to repeat the run with.
  await page.locator('#plant-summary', { hasText: `${COUNT} instruments on port 502, seed ${SEED} ` }).waitFor();
  await page.locator(`#plant-rows tr[data-index="0"][data-address="${sim.address(0)}"]`).waitFor();
  // Only what is visible is drawn, not a row per instrument.
  const drawn = await page.locator('#plant-rows tr[data-index]').count();
  assert.ok(drawn < 100, `${drawn} rows drawn for ${COUNT} instruments`);
  // The end of the table is the plant's last instrument, fetched on the way.
  await page.evaluate(() => {
    const scroller = document.getElementById('table-scroll');
    scroller.scrollTop = scroller.scrollHeight;
  });
  await page.locator(`#plant-rows tr[data-index="${COUNT - 1}"][data-address="${sim.address(COUNT - 1)}"]`).waitFor();
  // A range keeps exactly its instruments, in the plant's order.
  await page.fill('#filter', `${sim.address(10)}-${sim.address(19)}`);
  await page.locator('#plant-count', { hasText: '10 matching' }).waitFor();
  await page.locator(`#plant-rows tr[data-index="0"][data-address="${sim.address(10)}"]`).waitFor();
  // A filter the API cannot read shows the API's reason.
  const backwards = `${sim.address(19)}-${sim.address(10)}`;
  await page.fill('#filter', backwards);
  const refused = await api(sim, 'GET', `/api/instruments?filter=${backwards}`);
  assert.equal(refused.status, 400);
  await page.locator('#plant-error', { hasText: refused.body.error }).waitFor();
  await page.fill('#filter', '');
  await page.locator('#plant-count', { hasText: `${COUNT} instruments` }).waitFor();
  // Sorted by activity, the instruments the host polls come first.
  const polled = new Set(POLLED.map((index) => sim.address(index)));
  await page.selectOption('#sort', 'activity');
  await eventually(async () => {
    const top = await page.locator('#plant-rows tr[data-index="0"]').getAttribute('data-address');
    return polled.has(top);
  }, { what: 'a polled instrument at the top' });
  await page.selectOption('#sort', '');
  await page.locator(`#plant-rows tr[data-index="0"][data-address="${sim.address(0)}"]`).waitFor();
});

test('an FPM set in the page is what the library reads, and the log shows its request', async () => {
  const address = sim.address(42);
  await chooseInstrument(address);
  await applySetting('fpm', '12.5');
  await page.locator('#settings-result', { hasText: 'applied fpm' }).waitFor();
  // The library, as a host loads it, reads the new value.
  assert.equal(await readLibrary(address, 'fpm'), 12.5);
  // The request log shows that read: function 4, register 0, count 2,
  // the value decoded in the library's word order, served.
  const row = page.locator('#log-rows tr:not(.conn)', { hasText: '12.500' }).first();
  await row.waitFor();
  const cells = await row.locator('td').allTextContents();
  assert.deepEqual(cells.slice(2, 7), ['4', '0', '2', '12.500', 'serve']);
  // Its bytes on demand: 12.5 is 0x41480000, low-order word first.
  await page.check('#log-hex');
  assert.match(await row.locator('td.hex').innerText(), /^00 00 00 00 00 07 01 04 04 00 00 41 48$/);
  // The plant table shows the new value and that the instrument was polled.
  await page.fill('#filter', '');
  await page.fill('#filter', address);
  const tableRow = page.locator(`#plant-rows tr[data-address="${address}"]`);
  await eventually(async () => (await tableRow.locator('td').nth(2).innerText()) === '12.500', { what: 'FPM 12.500 in the table' });
  await eventually(async () => (await tableRow.getAttribute('class') || '').includes('recent'), { what: 'the row tinted as polled' });
});

test('a silent fault switched on in the page leaves the library without a reply', async () => {
  const address = sim.address(43);
  await chooseInstrument(address);
  await applySetting('fault', 'silent');
  await page.locator('#settings-result', { hasText: 'applied fault' }).waitFor();
  // 99998: no reply, after the library's own waits.
  assert.equal(await readLibrary(address, 'fpm'), 99998);
  // The log shows the requests that met the fault, with nothing sent.
  const row = page.locator('#log-rows tr.faulted', { hasText: 'fault:silent' }).first();
  await row.waitFor();
  assert.equal(await row.locator('td').nth(5).innerText(), 'no reply');
  await applySetting('fault', 'none');
  await page.locator('#settings-result', { hasText: 'applied fault' }).waitFor();
  assert.equal(await readLibrary(address, 'fpm'), 350);
});

// Values the API refuses: the page shows the API's own words, marks the field,
// and the instrument keeps every setting.
const refusedValues = [
  // a number beyond what a float holds
  { key: 'fpm', value: '1e40' },
  // a fault mode that does not exist
  { key: 'fault', value: 'sometimes' },
  // a probability above 1
  { key: 'fault-rate', value: '2' },
  // a wave whose amplitude is not a number
  { key: 'fpm-wave', value: 'sine:x:60s' },
];

test('a refused value shows the API error and changes nothing', async () => {
  const address = sim.address(44);
  await chooseInstrument(address);
  const before = await api(sim, 'GET', `/api/instruments/${address}`);
  for (const { key, value } of refusedValues) {
    const numeric = ['fpm', 'f', 'fault-rate'].includes(key) && Number.isFinite(Number(value));
    const direct = await api(sim, 'PATCH', `/api/instruments/${address}`, { [key]: numeric ? Number(value) : value });
    assert.equal(direct.status, 400, `${key}=${value} was not refused by the API`);
    await page.click('#settings-revert');
    await applySetting(key, value);
    await page.locator('#settings-result.error', { hasText: direct.body.error }).waitFor();
    assert.equal(await page.getAttribute(`#set-${key}`, 'aria-invalid'), 'true', `${key} not marked`);
    const now = await api(sim, 'GET', `/api/instruments/${address}`);
    assert.deepEqual(now.body.settings, before.body.settings, `${key}=${value} changed a setting`);
  }
  // And the library still reads the old value.
  assert.equal(await readLibrary(address, 'fpm'), 350);
  await page.click('#settings-revert');
});

test('a script of steps runs through the page: an exception, then the value on the retry', async () => {
  const address = sim.address(45);
  await chooseInstrument(address);
  await page.fill('#script-text', 'exception\nserve');
  await page.click('#script button[type="submit"]');
  await page.locator('#script-result', { hasText: '2 step(s)' }).waitFor();
  await page.locator('#inst-script-left', { hasText: '2' }).waitFor();
  assert.equal(await readLibrary(address, 'fpm'), 350);
  // Both requests of that call are in the log, each with the step it met.
  await page.locator('#log-rows tr', { hasText: 'step:exception' }).first().waitFor();
  await page.locator('#log-rows tr', { hasText: 'exception 04' }).first().waitFor();
  await page.locator('#log-rows tr', { hasText: 'step:serve' }).first().waitFor();
  // A step the API does not know is refused with its reason.
  await page.fill('#script-text', 'sometimes');
  await page.click('#script button[type="submit"]');
  await page.locator('#script-result.error').waitFor();
});

test('holding registers are written through the page, and a bad one is refused', async () => {
  const address = sim.address(46);
  await chooseInstrument(address);
  await page.click('#holding summary');
  await eventually(async () => (await page.inputValue('[aria-label="holding register 10"]')) === '0',
    { what: 'the registers read' });
  await page.fill('[aria-label="holding register 10"]', '300');
  await page.click('#holding-form button[type="submit"]');
  await page.locator('#holding-result', { hasText: 'written' }).waitFor();
  const after = await api(sim, 'GET', `/api/instruments/${address}/holding`);
  assert.equal(after.body.registers[10], 300);
  // 65536 does not fit a register: refused, and register 10 keeps 300.
  await page.fill('[aria-label="holding register 11"]', '65536');
  await page.click('#holding-form button[type="submit"]');
  await page.locator('#holding-result.error').waitFor();
  const kept = await api(sim, 'GET', `/api/instruments/${address}/holding`);
  assert.equal(kept.body.registers[11], 0);
  await page.fill('[aria-label="holding register 11"]', '0');
  await page.click('#holding summary');
});

test('a plant-wide change reaches a range, and a refused one reaches none', async () => {
  const range = `${sim.address(100)}-${sim.address(109)}`;
  await page.check('#bulk input[value="filter"]');
  await page.fill('#bulk-filter', range);
  await page.selectOption('#bulk-key', 'fpm');
  await page.fill('#bulk-value', '77.25');
  await page.click('#bulk button[type="submit"]');
  await page.locator('#bulk-result', { hasText: 'set on 10 instrument(s)' }).waitFor();
  const changed = await api(sim, 'GET', `/api/instruments?filter=${range}`);
  assert.deepEqual(changed.body.items.map((item) => item.settings.fpm), new Array(10).fill(77.25));
  assert.equal(await readLibrary(sim.address(105), 'fpm'), 77.25);
  // The neighbours outside the range keep their value.
  const outside = await api(sim, 'GET', `/api/instruments/${sim.address(110)}`);
  assert.equal(outside.body.settings.fpm, 350);
  // A bad fault for the range: the API's reason, and no instrument changed.
  await page.selectOption('#bulk-key', 'fault');
  await page.fill('#bulk-value', 'sometimes');
  await page.click('#bulk button[type="submit"]');
  await page.locator('#bulk-result.error').waitFor();
  const untouched = await api(sim, 'GET', `/api/instruments?filter=${range}`);
  assert.ok(untouched.body.items.every((item) => item.settings.fault === 'none'));
  // Ticked rows: two instruments, changed one by one.
  await page.fill('#filter', `${sim.address(200)}-${sim.address(201)}`);
  await page.locator('#plant-count', { hasText: '2 matching' }).waitFor();
  for (const index of [200, 201]) {
    await page.locator(`#plant-rows tr[data-address="${sim.address(index)}"] input[type="checkbox"]`).check();
  }
  await page.check('#bulk input[value="selected"]');
  await page.fill('#bulk-value', 'exception');
  await page.click('#bulk button[type="submit"]');
  await page.locator('#bulk-result', { hasText: 'set on 2 instrument(s)' }).waitFor();
  for (const index of [200, 201, 202]) {
    const item = await api(sim, 'GET', `/api/instruments/${sim.address(index)}`);
    assert.equal(item.body.settings.fault, index === 202 ? 'none' : 'exception', sim.address(index));
  }
  await page.click('#bulk-clear');
});

test('the request log pauses, filters and clears', async () => {
  // Polled all along, and its first request on each connection meets an exception.
  const address = sim.address(5);
  await chooseInstrument(address);
  await page.locator('#log-rows tr', { hasText: 'fault:first-exception' }).first().waitFor();
  // Filtered: only the requests that met the fault stay.
  await page.fill('#log-filter', 'fault');
  const applied = await page.locator('#log-rows tr td:nth-child(7)').allInnerTexts();
  assert.ok(applied.length > 0 && applied.every((text) => text === 'fault:first-exception'), applied.join(' | '));
  await page.fill('#log-filter', '');
  // Paused: the view holds still while the page counts what it holds back.
  await page.click('#log-pause');
  const newest = await page.locator('#log-rows tr').first().innerText();
  await page.locator('#log-state', { hasText: 'newer not shown' }).waitFor();
  assert.equal(await page.locator('#log-rows tr').first().innerText(), newest);
  // Resumed: the newer requests come in.
  await page.click('#log-pause');
  await eventually(async () => (await page.locator('#log-rows tr').first().innerText()) !== newest,
    { what: 'newer requests after resuming' });
  // Cleared: nothing left at that moment.
  const left = await page.evaluate(() => {
    document.getElementById('log-clear').click();
    return document.querySelectorAll('#log-rows tr').length;
  });
  assert.equal(left, 0);
});

test('the keyboard moves through the plant and opens an instrument', async () => {
  await page.fill('#filter', '');
  await page.locator('#plant-count', { hasText: `${COUNT} instruments` }).waitFor();
  await page.focus('#table-scroll');
  await page.keyboard.press('Home');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('ArrowDown');
  await page.locator('#inst-address', { hasText: sim.address(2) }).waitFor();
  await page.keyboard.press('End');
  await page.locator('#inst-address', { hasText: sim.address(COUNT - 1) }).waitFor();
  // "/" goes to the filter from anywhere but a field.
  await page.focus('#table-scroll');
  await page.keyboard.press('/');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'filter');
});

test('the session log exports as CSV with the library\'s requests', async () => {
  const address = sim.address(47);
  assert.equal(await readLibrary(address, 'f'), 50);
  await eventually(async () => {
    const text = await page.locator('#session-count').innerText();
    return Number.parseInt(text, 10) > 0;
  }, { what: 'events counted' });
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#export-csv')]);
  const file = path.join(env.artifacts, 'requests.csv');
  await download.saveAs(file);
  const lines = readFileSync(file, 'utf8').trim().split('\n');
  assert.equal(lines[0], 'time_ms,time,instrument,connection,event,function,address,count,value,applied,reply');
  // The library's read of F: register 4, count 2, value 50, served.
  const fields = lines.map((line) => line.split(','));
  assert.ok(fields.some((f) => f[2] === address && f[4] === 'request' && f[5] === '4' && f[6] === '4' && f[7] === '2'
    && f[8] === '50' && f[9] === 'serve'), `no read of F from ${address} in the CSV`);
});

test('a screenshot of the console with a live plant', async () => {
  await page.fill('#filter', '');
  await page.setViewportSize({ width: 1366, height: 768 });
  await page.uncheck('#log-hex');
  await page.fill('#script-text', '');
  await page.evaluate(() => { document.getElementById('table-scroll').scrollTop = 0; });
  await page.click(`#plant-rows tr[data-address="${sim.address(2)}"]`);
  await page.evaluate(() => { document.getElementById('instrument').scrollTop = 0; });
  await page.locator('#log-rows tr', { hasText: 'serve' }).first().waitFor();
  // The polled rows stand out and their charts hold values.
  for (const index of POLLED) {
    const row = page.locator(`#plant-rows tr[data-address="${sim.address(index)}"]`);
    await eventually(async () => (await row.getAttribute('class') || '').includes('recent'),
      { what: `${sim.address(index)} tinted as polled` });
    assert.match(await row.locator('canvas').getAttribute('aria-label'), /^FPM .* values; F .* values$/);
  }
  await page.waitForTimeout(1500);
  await page.screenshot({ path: path.join(env.artifacts, 'console.png') });
});

test('the page notices the simulator stop and reconnects by itself when it is back', async () => {
  const { block } = sim;
  await stopChild(host);
  host = null;
  await sim.stop();
  await page.locator('#link-status.lost', { hasText: 'lost the simulator' }).waitFor();
  sim = await startSim({ count: COUNT, block, args: SIM_ARGS });
  await page.locator('#link-status.live', { hasText: 'reconnected' }).waitFor({ timeout: 30000 });
  assert.match(await page.innerText('#link-status'), /the simulator had restarted/);
  assert.equal(await readLibrary(sim.address(42), 'fpm'), 350);
  await page.locator('#plant-count', { hasText: `${COUNT} instruments` }).waitFor();
});

test('nothing went wrong inside the page', () => {
  assert.deepEqual(problems.filter((p) => !/Failed to load resource|ERR_CONNECTION_REFUSED/.test(p)), []);
});
