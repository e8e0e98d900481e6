// The console on a 1,000-instrument plant, in headless chromium: what the
// page changes, the library sees; what the API refuses, the page says and
// nothing changes; what the library sends, the page's log shows.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { execFile } from 'node:child_process';
import { readFileSync } from 'node:fs';
import {
  env, startSim, stopChild, api, readLibrary, pollInBackground, launchBrowser, openConsole, eventually, unexpected,
  chooseInstrumentOn,
  pickInstrumentOn,
  axeScript,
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
// The failed loads the cases below provoke on purpose, each named where it is
// provoked; any other 4xx, or a failed request while the simulator runs, is a
// fault of the page.
const provoked = [];
// The problems' count when the simulator was stopped and when the page was
// back: refused connections count as expected only between the two.
const downtime = { from: Infinity, to: Infinity };

const chooseInstrument = (address) => chooseInstrumentOn(page, address);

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
  provoked.push(new RegExp(`^400 /api/instruments\\?.*filter=${backwards.replace(/\./g, '\\.')}`));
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
  const bytes = row.locator('xpath=following-sibling::tr[1]').locator('td.hex');
  assert.match(await bytes.innerText(), /^transaction 0, unit 1 · 00 00 00 00 00 07 01 04 04 00 00 41 48$/);
  // Beside "now", the value last served, as the host got it.
  await page.locator('#inst-fpm-served', { hasText: /^served 12\.500 at \d\d:\d\d:\d\d$/ }).waitFor();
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

test('a fault button sets the chosen instrument\'s fault, and "Clear all faults" clears the plant after asking', async () => {
  const address = sim.address(63);
  await chooseInstrument(address);
  await page.getByRole('button', { name: 'Exception', exact: true }).click();
  await page.locator('#settings-result', { hasText: `fault exception set on ${address}` }).waitFor();
  assert.equal(await page.getByLabel('Fault', { exact: true }).inputValue(), 'exception');
  assert.equal((await api(sim, 'GET', `/api/instruments/${address}`)).body.settings.fault, 'exception');
  // The plant-wide clear asks first, with the plant's count.
  const asked = nextDialog(true);
  await page.getByRole('button', { name: 'Clear all faults' }).click();
  assert.match(await asked, new RegExp(`on all ${COUNT} instruments`));
  await page.locator('#bulk-result', { hasText: `faults cleared on ${COUNT} instrument(s)` }).waitFor();
  assert.equal((await api(sim, 'GET', `/api/instruments/${address}`)).body.settings.fault, 'none');
  // The instrument the other cases rely on keeps its first-request fault.
  assert.equal((await api(sim, 'PATCH', `/api/instruments/${sim.address(5)}`, { fault: 'first-exception' })).status, 200);
});

test('the last change to an instrument is undone with one click, naming it', async () => {
  const address = sim.address(64);
  await chooseInstrument(address);
  await applySetting('fpm', '12');
  await page.locator('#settings-result', { hasText: `applied fpm on ${address}` }).waitFor();
  assert.equal((await api(sim, 'GET', `/api/instruments/${address}`)).body.settings.fpm, 12);
  await page.getByRole('button', { name: `Undo fpm on ${address}` }).click();
  await page.locator('#settings-result', { hasText: `undone on ${address}` }).waitFor();
  assert.equal((await api(sim, 'GET', `/api/instruments/${address}`)).body.settings.fpm, 350);
  assert.equal(await page.getByLabel('FPM', { exact: true }).inputValue(), '350');
  assert.equal(await page.isHidden('#undo'), true);
});

test('a newly chosen instrument\'s form shows nothing of the one before and takes no edit until its own settings are read', async () => {
  const first = sim.address(65);
  const second = sim.address(66);
  assert.equal((await api(sim, 'PATCH', `/api/instruments/${first}`, { fpm: 65 })).status, 200);
  await chooseInstrument(first);
  assert.equal(await page.inputValue('#set-fpm'), '65');
  // The second instrument's read is held, as on a slow network.
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  const secondPath = (url) => url.pathname.endsWith(`/api/instruments/${second}`);
  const hold = async (route) => { await held; await route.continue(); };
  await page.route(secondPath, hold);
  await pickInstrumentOn(page, second);
  assert.equal(await page.inputValue('#set-fpm'), '');
  assert.equal(await page.isDisabled('#set-fpm'), true);
  assert.equal(await page.isDisabled('#settings-apply'), true);
  release();
  await eventually(async () => (await page.inputValue('#set-fpm')) === '350', { what: `${second}'s own FPM` });
  assert.equal(await page.isEnabled('#set-fpm'), true);
  assert.equal(await page.isEnabled('#settings-apply'), true);
  await page.unroute(secondPath, hold);
});

test('a refused value shows the API error and changes nothing', async () => {
  const address = sim.address(44);
  await chooseInstrument(address);
  const before = await api(sim, 'GET', `/api/instruments/${address}`);
  provoked.push(new RegExp(`^400 /api/instruments/${address.replace(/\./g, '\\.')}$`));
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
  // A served step answers as usual, and is not marked as a fault.
  assert.equal(await page.locator('#log-rows tr.faulted', { hasText: 'step:serve' }).count(), 0);
  assert.equal(await page.locator('#log-rows tr.faulted', { hasText: 'step:exception' }).count() > 0, true);
  // A step the API does not know is refused with its reason, named by the
  // line it is on as an editor counts them (the blank line included).
  provoked.push(new RegExp(`^400 /api/instruments/${address.replace(/\./g, '\\.')}/script$`));
  await page.fill('#script-text', 'serve\n\nsometimes');
  await page.click('#script button[type="submit"]');
  await page.locator('#script-result.error', { hasText: "line 3: step: unknown step 'sometimes'" }).waitFor();
  await page.fill('#script-text', '');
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
  // As hex: 300 reads 0x012c, and 0xffff typed in writes 65535.
  await page.getByLabel('show as hex').check();
  assert.equal(await page.inputValue('[aria-label="holding register 10"]'), '0x012c');
  await page.fill('[aria-label="holding register 12"]', '0xffff');
  // While the second write is under way, the first one's "written" is no
  // longer shown: the outcome on the page is always the latest action's.
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  const holdingPath = (url) => url.pathname.endsWith('/holding');
  const hold = async (route) => {
    if (route.request().method() === 'PUT') await held;
    await route.continue();
  };
  await page.route(holdingPath, hold);
  await page.click('#holding-form button[type="submit"]');
  assert.equal(await page.innerText('#holding-result'), '');
  release();
  await page.locator('#holding-result', { hasText: 'written' }).waitFor();
  await page.unroute(holdingPath, hold);
  assert.equal((await api(sim, 'GET', `/api/instruments/${address}/holding`)).body.registers[12], 65535);
  await page.fill('[aria-label="holding register 12"]', '0');
  await page.getByLabel('show as hex').uncheck();
  assert.equal(await page.inputValue('[aria-label="holding register 10"]'), '300');
  // 65536 does not fit a register: refused, and register 10 keeps 300.
  provoked.push(new RegExp(`^400 /api/instruments/${address.replace(/\./g, '\\.')}/holding$`));
  await page.fill('[aria-label="holding register 11"]', '65536');
  await page.click('#holding-form button[type="submit"]');
  await page.locator('#holding-result.error', { hasText: 'register 11' }).waitFor();
  // The field at fault is marked, and only it.
  assert.equal(await page.getAttribute('[aria-label="holding register 11"]', 'aria-invalid'), 'true');
  assert.equal(await page.locator('#holding-grid input[aria-invalid="true"]').count(), 1);
  // The grid says which register a field is: rows of ten, columns +0 to +9.
  assert.deepEqual(await page.locator('#holding-grid .col').allInnerTexts(),
    ['+0', '+1', '+2', '+3', '+4', '+5', '+6', '+7', '+8', '+9']);
  const kept = await api(sim, 'GET', `/api/instruments/${address}/holding`);
  assert.equal(kept.body.registers[11], 0);
  await page.fill('[aria-label="holding register 11"]', '0');
  await page.click('#holding summary');
});

// Answers the next confirmation the page asks for; resolves to its question.
function nextDialog(accept) {
  return new Promise((resolve) => {
    page.once('dialog', async (dialog) => {
      const question = dialog.message();
      if (accept) await dialog.accept();
      else await dialog.dismiss();
      resolve(question);
    });
  });
}

test('a plant-wide change reaches a range, and a refused one reaches none', async () => {
  const range = `${sim.address(100)}-${sim.address(109)}`;
  await page.check('#bulk input[value="filter"]');
  await page.fill('#bulk-filter', range);
  await page.selectOption('#bulk-key', 'fpm');
  // A setting that takes a number suggests no fault modes.
  assert.equal(await page.getAttribute('#bulk-value', 'list'), null);
  await page.fill('#bulk-value', '77.25');
  // Declined, the change reaches no instrument; the question gave the count.
  const declined = nextDialog(false);
  await page.click('#bulk button[type="submit"]');
  assert.match(await declined, /on 10 instruments/);
  await page.locator('#bulk-result', { hasText: 'nothing changed' }).waitFor();
  assert.equal((await api(sim, 'GET', `/api/instruments/${sim.address(105)}`)).body.settings.fpm, 350);
  // Accepted, it reaches all ten.
  const accepted = nextDialog(true);
  await page.click('#bulk button[type="submit"]');
  assert.match(await accepted, /Set fpm = 77.25 on 10 instruments/);
  await page.locator('#bulk-result', { hasText: 'set on 10 instrument(s)' }).waitFor();
  // The choice does not stay aimed at the range for the next change.
  assert.equal(await page.inputValue('#bulk-filter'), '');
  assert.ok(await page.isChecked('#bulk input[value="selected"]'));
  const changed = await api(sim, 'GET', `/api/instruments?filter=${range}`);
  assert.deepEqual(changed.body.items.map((item) => item.settings.fpm), new Array(10).fill(77.25));
  assert.equal(await readLibrary(sim.address(105), 'fpm'), 77.25);
  // The neighbours outside the range keep their value.
  const outside = await api(sim, 'GET', `/api/instruments/${sim.address(110)}`);
  assert.equal(outside.body.settings.fpm, 350);
  // A bad fault for the range: the API's reason, and no instrument changed.
  await page.selectOption('#bulk-key', 'fault');
  assert.equal(await page.getAttribute('#bulk-value', 'list'), 'fault-modes');
  await page.check('#bulk input[value="filter"]');
  await page.fill('#bulk-filter', range);
  await page.fill('#bulk-value', 'sometimes');
  provoked.push(/^400 \/api\/instruments\?filter=/);
  const refusedOne = nextDialog(true);
  await page.click('#bulk button[type="submit"]');
  await refusedOne;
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
  const ticked = nextDialog(true);
  await page.click('#bulk button[type="submit"]');
  assert.match(await ticked, /on 2 instruments/);
  await page.locator('#bulk-result', { hasText: 'set on 2 instrument(s)' }).waitFor();
  for (const index of [200, 201, 202]) {
    const item = await api(sim, 'GET', `/api/instruments/${sim.address(index)}`);
    assert.equal(item.body.settings.fault, index === 202 ? 'none' : 'exception', sim.address(index));
  }
  // Done, the ticks are gone: the next change does not reach them unasked.
  assert.equal(await page.innerText('#bulk-selected'), '0');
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

test('the plant\'s traffic shows every instrument\'s requests, filtered by instrument or outcome', async () => {
  await page.click('#traffic summary');
  // The host polls six instruments; all of them are in the one view.
  for (const index of POLLED) {
    await page.locator('#traffic-rows tr td:nth-child(2)', { hasText: new RegExp(`^${sim.address(index).replace(/\./g, '\\.')}$`) })
      .first().waitFor();
  }
  await page.getByLabel('Show', { exact: true }).nth(0).fill(sim.address(1));
  await eventually(async () => {
    const shown = await page.locator('#traffic-rows tr:not(.bytes) td:nth-child(2)').allInnerTexts();
    return shown.length > 0 && shown.every((text) => text === sim.address(1));
  }, { what: `only ${sim.address(1)} in the traffic` });
  await page.fill('#traffic-filter', 'fault:');
  await eventually(async () => {
    const applied = await page.locator('#traffic-rows tr:not(.bytes):not(.conn) td.applied').allInnerTexts();
    return applied.length > 0 && applied.every((text) => text.startsWith('fault:'));
  }, { what: 'only faulted requests in the traffic' });
  await page.fill('#traffic-filter', '');
  await page.click('#traffic summary');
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
  assert.equal(lines[0], 'time_ms,time,instrument,connection,event,function,address,count,value,applied,reply,client,latency_ms');
  // The library's read of F: register 4, count 2, value 50, served.
  const fields = lines.map((line) => line.split(','));
  assert.ok(fields.some((f) => f[2] === address && f[4] === 'request' && f[5] === '4' && f[6] === '4' && f[7] === '2'
    && f[8] === '50' && f[9] === 'serve'), `no read of F from ${address} in the CSV`);
  // The CSV says what the page says: "connection opened", and the exception
  // the script's first step sent, not an empty value.
  assert.ok(fields.some((f) => f[2] === address && f[4] === 'connection opened'), 'no "connection opened"');
  assert.ok(!fields.some((f) => f[4] === 'connection open'));
  assert.ok(fields.some((f) => f[2] === sim.address(45) && f[9] === 'step:exception' && f[8] === 'exception 04'),
    'the exception has no value in the CSV');
});

test('a click on a row that moves under a polling host opens the instrument under the pointer', async () => {
  // Eight instruments read back to back all along: sorted by the latest
  // request, their rows trade places several times a second.
  const busy = [300, 301, 302, 303, 304, 305, 306, 307].map((index) => sim.address(index));
  const fast = pollInBackground(busy, 0.05);
  try {
    await page.fill('#filter', `${busy[0]}-${busy[7]}`);
    await page.locator('#plant-count', { hasText: '8 matching' }).waitFor();
    await page.getByRole('button', { name: 'Last polled' }).click();
    assert.equal(await page.inputValue('#sort'), 'activity');
    for (let i = 0; i < 12; i += 1) {
      const row = page.locator(`#plant-rows tr[data-index="${i % 6}"]`);
      // The pointer enters the table first, as a person's does on its way
      // to a row; outside it the rows are redrawn and may be between two
      // drawings when measured.
      await page.locator('#plant-rows').hover();
      const box = await row.boundingBox();
      await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      const seen = await row.getAttribute('data-address');
      // A person's reaction time and more than one refresh of the rows.
      await page.waitForTimeout(1300);
      await page.mouse.down();
      await page.mouse.up();
      await page.locator('#inst-address', { hasText: seen }).waitFor({ timeout: 5000 });
      // Where a change is made, the instrument it is made on is named.
      await page.getByRole('button', { name: `Apply changes to ${seen}` }).waitFor();
      await page.locator('#settings h3', { hasText: `Settings of ${seen}` }).waitFor();
      await page.mouse.move(1, 1);
      await page.waitForTimeout(100);
    }
  } finally {
    await stopChild(fast);
    await page.getByRole('button', { name: 'Address' }).click();
    await page.fill('#filter', '');
  }
});

test('choosing another instrument shows it from its heading, and edits not applied are kept per instrument', async () => {
  const first = sim.address(60);
  const second = sim.address(61);
  await chooseInstrument(first);
  await page.fill('#script-text', 'late 100\nserve');
  await page.getByLabel('FPM', { exact: true }).fill('99');
  await page.evaluate(() => { const pane = document.getElementById('instrument'); pane.scrollTop = pane.scrollHeight; });
  await chooseInstrument(second);
  // The pane is back at its heading, with nothing of the first instrument.
  assert.equal(await page.evaluate(() => document.getElementById('instrument').scrollTop), 0);
  assert.equal(await page.inputValue('#script-text'), '');
  assert.equal(await page.innerText('#script-result'), '');
  assert.equal(await page.getByLabel('FPM', { exact: true }).inputValue(), '350');
  await page.locator('#drafts', { hasText: `Changes not applied yet on ${first}` }).waitFor();
  // Back on the first, its edits are there as they were, still not applied.
  await chooseInstrument(first);
  assert.equal(await page.inputValue('#script-text'), 'late 100\nserve');
  await eventually(async () => (await page.getByLabel('FPM', { exact: true }).inputValue()) === '99',
    { what: 'the kept FPM edit' });
  await page.locator('#settings-result', { hasText: `kept your changes not applied yet on ${first}` }).waitFor();
  assert.equal((await api(sim, 'GET', `/api/instruments/${first}`)).body.settings.fpm, 350);
  await page.getByRole('button', { name: 'Revert' }).click();
  await page.fill('#script-text', '');
});

test('the fault field takes "late 1500" as the script does', async () => {
  const address = sim.address(62);
  await chooseInstrument(address);
  await applySetting('fault', 'late 1500');
  await page.locator('#settings-result', { hasText: `applied fault on ${address}` }).waitFor();
  assert.equal((await api(sim, 'GET', `/api/instruments/${address}`)).body.settings.fault, 'late:1500');
  await applySetting('fault', 'none');
  await page.locator('#settings-result', { hasText: `applied fault on ${address}` }).waitFor();
});

// Filters that cannot match any address, each said as such rather than "0 matching".
const impossibleFilters = ['127.0.1.300', 'abc', '127..1'];

test('a filter that is no address says so', async () => {
  for (const filter of impossibleFilters) {
    await page.fill('#filter', filter);
    await page.locator('#plant-error', { hasText: `'${filter}' is not an address` }).waitFor();
    assert.equal(await page.getAttribute('#filter', 'aria-invalid'), 'true');
  }
  await page.fill('#filter', '');
  await page.locator('#plant-count', { hasText: `${COUNT} instruments` }).waitFor();
  assert.equal(await page.isHidden('#plant-error'), true);
});

test('the rows the count names are the rows in view', async () => {
  await page.fill('#filter', '');
  await page.locator('#plant-count', { hasText: `${COUNT} instruments` }).waitFor();
  for (const scrollTop of [0, 28 * 40 + 13, 28 * 500]) {
    await page.evaluate((top) => { document.getElementById('table-scroll').scrollTop = top; }, scrollTop);
    await eventually(async () => {
      const [from, to] = (await page.innerText('#plant-count')).match(/rows (\d+)–(\d+)/).slice(1).map(Number);
      // A row is in view when 4 px of it or more show between the header and the bottom edge.
      const inView = await page.evaluate(() => {
        const scroller = document.getElementById('table-scroll');
        const box = scroller.getBoundingClientRect();
        const header = document.querySelector('#plant-table th').getBoundingClientRect().bottom;
        const bottom = box.top + scroller.clientTop + scroller.clientHeight;
        return [...document.querySelectorAll('#plant-rows tr[data-index]')].filter((tr) => {
          const r = tr.getBoundingClientRect();
          return !tr.hidden && r.bottom >= header + 4 && r.top <= bottom - 4;
        }).map((tr) => Number(tr.dataset.index) + 1);
      });
      if (from === Math.min(...inView) && to === Math.max(...inView)) return true;
      throw new Error(`the count says rows ${from}–${to}, the rows in view are ${inView}`);
    }, { what: `the count's rows matching the rows in view at scrollTop ${scrollTop}` });
  }
  await page.evaluate(() => { document.getElementById('table-scroll').scrollTop = 0; });
});

// Each sortable header asks the API for its order and says which it is to a
// screen reader, and the orders the page offers are the ones the API
// describes.
test('each sortable column header sorts the table by its column', async () => {
  const openapi = (await api(sim, 'GET', '/api/openapi.json')).body;
  const param = openapi.paths['/api/instruments'].get.parameters.find((p) => p.name === 'sort');
  const options = await page.locator('#sort option').evaluateAll((all) => all.map((o) => o.value || 'plant'));
  assert.deepEqual([...options].sort(), [...param.schema.enum].sort());
  const headers = await page.locator('#plant-table th[data-sort]').evaluateAll((all) =>
    all.map((th) => [th.dataset.sort, th.querySelector('button').textContent.trim()]));
  assert.deepEqual(headers.map(([order]) => order || 'plant').sort(), [...param.schema.enum].sort());
  for (const [order, name] of [...headers.slice(1), headers[0]]) {
    const asked = page.waitForRequest((request) => {
      const url = new URL(request.url());
      return url.pathname === '/api/instruments' && url.searchParams.get('sort') === (order || null);
    });
    await page.locator('#plant-table thead').getByRole('button', { name, exact: true }).click();
    await asked;
    assert.equal(await page.inputValue('#sort'), order);
    const sorted = page.locator('#plant-table th[aria-sort]');
    assert.equal(await sorted.count(), 1);
    assert.equal(await sorted.getAttribute('data-sort'), order);
  }
  await page.locator(`#plant-rows tr[data-index="0"][data-address="${sim.address(0)}"]`).waitFor();
});

test('the page\'s settings, fault modes and step names are the simulator\'s', async () => {
  // The API describes its settings and steps in its OpenAPI document.
  const openapi = (await api(sim, 'GET', '/api/openapi.json')).body;
  const settings = Object.keys(openapi.components.schemas.Settings.properties).sort();
  const fields = await page.locator('#settings input[name]').evaluateAll((inputs) => inputs.map((i) => i.name));
  assert.deepEqual(fields.sort(), settings);
  const bulkKeys = await page.locator('#bulk-key option').allInnerTexts();
  assert.deepEqual(bulkKeys.sort(), settings);
  const steps = openapi.components.schemas.Step.properties.step.enum;
  const scriptHint = await page.innerText('label[for="script-text"]');
  for (const step of steps) assert.match(scriptHint, new RegExp(`\\b${step}\\b`), `step ${step} not offered`);
  // The fault modes are listed by marvok-sim --help; every one is offered.
  const help = await new Promise((resolve) => {
    execFile(env.sim, ['--help'], (error, stdout) => resolve(stdout));
  });
  const block = help.slice(help.indexOf('--fault MODE'), help.indexOf('--fault-rate P'));
  const modes = [...block.matchAll(/^\s{20,}([a-z]+)(?::MS|\[:MS\])?\s{2,}\S/gm)].map((m) => m[1]);
  assert.ok(modes.length >= 7, `modes read from --help: ${modes}`);
  const offered = await page.locator('#fault-modes option').evaluateAll((options) => options.map((o) => o.value));
  const hint = await page.innerText('#settings .hint');
  for (const mode of modes) {
    assert.ok(offered.some((value) => value.split(':')[0] === mode), `fault ${mode} not in the suggestions`);
    assert.match(hint, new RegExp(`\\b${mode}\\b`), `fault ${mode} not in the hint`);
  }
});

test('the chosen instrument\'s chart has the values it served, on axes, and marks its faults', async () => {
  await chooseInstrument(sim.address(1));
  const chart = page.getByRole('img', { name: /^the last 5 minutes:/ });
  // A moving FPM and F, several values of each, read from the replies.
  await eventually(async () => {
    const label = await chart.getAttribute('aria-label');
    const counts = [...label.matchAll(/(\d+) values/g)].map((m) => Number(m[1]));
    return counts.length === 2 && counts.every((n) => n >= 3) && /FPM (\S+) to (\S+)/.exec(label).slice(1, 3)
      .reduce((low, high) => low !== high);
  }, { what: 'FPM and F in the chart' });
  // Chart.js drew it, with its axes: the page's Chart holds this canvas.
  assert.ok(await page.evaluate(() => Boolean(window.Chart && window.Chart.getChart(document.getElementById('trend')))));
  // The instrument whose first request on each connection meets a fault has marks.
  await chooseInstrument(sim.address(5));
  await eventually(async () => {
    const match = /(\d+) fault or step marks/.exec(await chart.getAttribute('aria-label'));
    return match && Number(match[1]) > 0;
  }, { what: 'fault marks in the chart' });
});

test('the page and the instrument pane pass axe-core with no serious or critical violation', async () => {
  await chooseInstrument(sim.address(3));
  await page.click('#holding summary');
  await page.check('#log-hex');
  await page.locator('#log-rows tr').first().waitFor();
  await page.addScriptTag({ path: axeScript });
  const found = await page.evaluate(async () => {
    const result = await window.axe.run(document, { resultTypes: ['violations'] });
    return result.violations.map((v) => ({ id: v.id, impact: v.impact, nodes: v.nodes.slice(0, 3).map((n) => n.target.join(' ')) }));
  });
  const grave = found.filter((v) => v.impact === 'serious' || v.impact === 'critical');
  console.log(`axe-core: ${found.length} kind(s) of violation, ${grave.length} serious or critical: ${JSON.stringify(found)}`);
  assert.deepEqual(grave, []);
  await page.click('#holding summary');
  await page.uncheck('#log-hex');
});

test('the plant downloads as a plant file that marvok-sim reads back as the same plant', async () => {
  const [download] = await Promise.all([page.waitForEvent('download'),
    page.getByRole('button', { name: 'Download the plant (plant file)' }).click()]);
  const file = path.join(env.artifacts, 'plant.json');
  await download.saveAs(file);
  await page.locator('#session-result', { hasText: `plant file of ${COUNT} instruments` }).waitFor();
  // --dump prints the plant --config read: the seed to the last digit, and
  // the settings the cases above changed, as the API has them now.
  const dumped = await new Promise((resolve, reject) => {
    execFile(env.sim, ['--config', file, '--dump'], { maxBuffer: 16 << 20 }, (error, stdout, stderr) => {
      if (error) reject(new Error(`${error.message} ${stderr}`));
      else resolve(stdout);
    });
  });
  assert.match(dumped, new RegExp(`"seed": ${SEED}\\b`));
  const plantFile = JSON.parse(dumped.replace(/"seed": \d+/, '"seed": 0'));
  assert.equal(plantFile.instruments.length, COUNT);
  for (const index of [0, 105, 200, 999]) {
    const address = sim.address(index);
    const { listen, ...settings } = plantFile.instruments.find((item) => item.listen === address);
    assert.deepEqual(settings, (await api(sim, 'GET', `/api/instruments/${address}`)).body.settings, address);
  }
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
  // The instrument's pane scrolled down to its chart and its request log,
  // whose Latency and Client columns the table's Last client goes with.
  await page.evaluate(() => {
    const pane = document.getElementById('instrument');
    pane.scrollTop = document.querySelector('#instrument .trend').offsetTop - pane.offsetTop - 8;
  });
  await page.screenshot({ path: path.join(env.artifacts, 'console.png') });
});

test('the page notices the simulator stop, greys what it shows, and starts afresh when a new run is back', async () => {
  const { block } = sim;
  const polled = sim.address(2);
  await page.setViewportSize({ width: 1440, height: 900 });
  await page.fill('#filter', '');
  await chooseInstrument(polled);
  await page.locator('#log-rows tr', { hasText: 'serve' }).first().waitFor();
  const row = page.locator(`#plant-rows tr[data-address="${polled}"]`);
  const colour = () => row.locator('td').nth(2).evaluate((td) => getComputedStyle(td).color);
  const live = await colour();
  await stopChild(host);
  host = null;
  downtime.from = problems.length;
  await sim.stop();
  await page.locator('#link-status.lost', { hasText: 'lost the simulator' }).waitFor();
  // What is shown is greyed, and "Last polled" keeps counting.
  assert.notEqual(await colour(), live);
  const ago = await row.locator('td').nth(8).innerText();
  await eventually(async () => (await row.locator('td').nth(8).innerText()) !== ago,
    { ms: 5000, what: `"Last polled" moving on from ${ago}` });
  // The long status line does not make the page taller than the window.
  assert.ok(await page.evaluate(() => document.documentElement.scrollHeight <= window.innerHeight),
    'the page grew beyond the window');
  const restartedAt = Date.now();
  sim = await startSim({ count: COUNT, block, args: SIM_ARGS });
  await page.locator('#link-status.live', { hasText: 'reconnected' }).waitFor({ timeout: 30000 });
  downtime.to = problems.length;
  assert.match(await page.innerText('#link-status'), /the simulator had restarted/);
  // The log starts afresh after a marked break: no row of the old run.
  await page.locator('#log-rows tr.break', { hasText: 'the simulator restarted' }).waitFor();
  assert.equal(await readLibrary(polled, 'fpm'), 350);
  await page.locator('#log-rows tr:not(.break)', { hasText: 'serve' }).first().waitFor();
  const times = await page.locator('#log-rows tr:not(.break):not(.bytes) td:first-child').allInnerTexts();
  const clock = (text) => { const d = new Date(restartedAt); const [h, m, sec] = text.split(':'); d.setHours(h, m, sec); return d.getTime(); };
  assert.ok(times.every((text) => clock(text) >= restartedAt - 1000), `old rows after the break: ${times}`);
  await page.locator('#plant-count', { hasText: '1 matching' }).waitFor();
  // "reconnected" is said for a while, then the page is plainly live.
  await page.locator('#link-status.live', { hasText: /^live$/ }).waitFor({ timeout: 20000 });
  assert.equal(await colour(), live);
});

test('nothing went wrong inside the page', () => {
  // While the simulator was down: refused connections and the cut stream.
  const down = problems.slice(downtime.from, downtime.to)
    .filter((p) => !/^failed \S+: net::ERR_(CONNECTION_REFUSED|INCOMPLETE_CHUNKED_ENCODING|EMPTY_RESPONSE|CONNECTION_RESET)/.test(p));
  const outside = [...problems.slice(0, downtime.from), ...problems.slice(downtime.to)];
  assert.deepEqual([...unexpected(outside, provoked), ...down], []);
});
