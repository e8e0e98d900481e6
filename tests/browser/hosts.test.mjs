// The console with hosts of the test's own, each on a loopback address of
// its own, talking Modbus/TCP to a small plant: which host is talking, when
// a request arrived and how long its reply took, the input registers a read
// was served, the quick filters, a restart on the same seed, and a plant
// file loaded into the running simulator.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { readFileSync, writeFileSync } from 'node:fs';
import {
  env, startSim, api, launchBrowser, openConsole, eventually, unexpected, readInput, axeScript, chooseInstrumentOn,
} from './support.mjs';

const COUNT = 40;
const SIM_ARGS = ['--fpm', '350', '--f', '50', '--seed', '11'];
let sim;
let browser;
let context;
let page;
let problems;
// The failed loads the cases provoke on purpose, and the simulator's downtime.
const provoked = [];
const downtime = { from: Infinity, to: Infinity };
// Two hosts, one loopback address each.
const hostA = () => `127.${sim.block}.250.2`;
const hostB = () => `127.${sim.block}.250.3`;

const chooseInstrument = (address) => chooseInstrumentOn(page, address);

const cellsOf = (row) => row.locator('td').allInnerTexts();
// A log's time of day (HH:MM:SS.mmm) as unix ms, on the day of `near`.
function clock(text, near) {
  const d = new Date(near);
  const [h, m, s] = text.split(':');
  d.setHours(Number(h), Number(m), Math.floor(Number(s)), Math.round((Number(s) % 1) * 1000));
  return d.getTime();
}

before(async () => {
  sim = await startSim({ count: COUNT, args: SIM_ARGS });
  browser = await launchBrowser();
  ({ context, page, problems } = await openConsole(browser, sim, { viewport: { width: 1366, height: 900 } }));
  page.on('dialog', (dialog) => dialog.accept());
  await page.locator(`#plant-rows tr[data-address="${sim.address(0)}"]`).waitFor();
});

after(async () => {
  if (context) await context.close();
  if (browser) await browser.close();
  if (sim) await sim.stop();
});

// Runs first, before any request: the counters of the new run are those of
// the old one (none), the seed the same, and only the run tells them apart.
test('a restart under an open page starts the log afresh on the new run, even with the same seed and counters', async () => {
  await chooseInstrument(sim.address(1));
  await page.locator('#link-status.live').waitFor();
  downtime.from = problems.length;
  await sim.stop();
  await page.locator('#link-status.lost').waitFor();
  sim = await startSim({ count: COUNT, block: sim.block, args: SIM_ARGS });
  await page.locator('#link-status.live', { hasText: 'reconnected' }).waitFor({ timeout: 30000 });
  downtime.to = problems.length;
  assert.match(await page.innerText('#link-status'), /the simulator had restarted/);
  await page.locator('#log-rows tr.break', { hasText: 'the simulator restarted' }).waitFor();
});

// Each quick filter, and both at once, keeps exactly the instruments it names.
test('the quick filters keep the faulted instruments, and those polled in the last minute', async () => {
  await page.fill('#filter', '');
  await page.press('#filter', 'Enter');
  await page.locator('#plant-count', { hasText: `${COUNT} instruments` }).waitFor();
  assert.equal((await api(sim, 'PATCH', `/api/instruments/${sim.address(10)}`, { fault: 'silent' })).status, 200);
  // Steps waiting count as a fault too.
  assert.equal((await api(sim, 'PUT', `/api/instruments/${sim.address(11)}/script`, [{ step: 'exception' }])).status, 200);
  const shown = () => page.locator('#plant-rows tr[data-address]').evaluateAll((rows) => rows.map((row) => row.dataset.address));
  await page.getByLabel('Faulted').check();
  await page.locator('#plant-count', { hasText: '2 matching' }).waitFor();
  assert.deepEqual(await shown(), [sim.address(10), sim.address(11)]);
  await page.getByLabel('Faulted').uncheck();
  await page.locator('#plant-count', { hasText: `${COUNT} instruments` }).waitFor();

  for (const index of [20, 21]) assert.ok((await readInput(sim.address(index), { from: hostA() })).words);
  await page.getByLabel('Polled in the last minute').check();
  await page.locator('#plant-count', { hasText: '2 matching' }).waitFor();
  assert.deepEqual(await shown(), [sim.address(20), sim.address(21)]);
  // Both at once: polled and faulted.
  assert.equal((await api(sim, 'PATCH', `/api/instruments/${sim.address(21)}`, { fault: 'close' })).status, 200);
  await page.getByLabel('Faulted').check();
  await page.locator('#plant-count', { hasText: '1 matching' }).waitFor();
  assert.deepEqual(await shown(), [sim.address(21)]);
  await page.getByLabel('Faulted').uncheck();
  await page.getByLabel('Polled in the last minute').uncheck();
  await page.locator('#plant-count', { hasText: `${COUNT} instruments` }).waitFor();
  assert.equal((await api(sim, 'PATCH', '/api/instruments?filter=all', { fault: 'none' })).status, 200);
  assert.equal((await api(sim, 'PUT', `/api/instruments/${sim.address(11)}/script`, [])).status, 200);
});

// Every place the client is shown names the host that sent the request.
test('two hosts on two loopback addresses are each named as the client: table, log, traffic and CSV', async () => {
  const address = sim.address(1);
  const a = await readInput(address, { from: hostA() });
  assert.ok(a.client.startsWith(`${hostA()}:`));
  const row = page.locator(`#plant-rows tr[data-address="${address}"]`);
  await eventually(async () => (await row.locator('td').nth(9).innerText()) === a.client, { what: `${a.client} in the table` });
  await chooseInstrument(address);
  const logRow = (client) => page.locator('#log-rows tr:not(.bytes):not(.conn):not(.break)', { hasText: client }).first();
  await logRow(a.client).waitFor();
  assert.equal((await cellsOf(logRow(a.client)))[8], a.client);
  // The other host reads it next: the table's last client is now that one,
  // and the log holds both.
  const b = await readInput(address, { from: hostB() });
  await eventually(async () => (await row.locator('td').nth(9).innerText()) === b.client, { what: `${b.client} in the table` });
  await page.locator('#inst-client', { hasText: b.client }).waitFor();
  await logRow(b.client).waitFor();
  assert.equal((await cellsOf(logRow(b.client)))[8], b.client);
  await logRow(a.client).waitFor();
  // The plant's traffic, filtered by one host, shows that host only.
  await page.click('#traffic summary');
  await page.fill('#traffic-filter', hostB());
  await eventually(async () => {
    const clients = await page.locator('#traffic-rows tr:not(.bytes) td:last-child').allInnerTexts();
    return clients.length > 0 && clients.every((client) => client.startsWith(`${hostB()}:`));
  }, { what: `only ${hostB()} in the traffic` });
  await page.fill('#traffic-filter', '');
  await page.click('#traffic summary');
  // The CSV names each request's client.
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#export-csv')]);
  const file = path.join(env.artifacts, 'hosts.csv');
  await download.saveAs(file);
  const rows = readFileSync(file, 'utf8').trim().split('\n').map((line) => line.split(','));
  for (const client of [a.client, b.client]) {
    assert.ok(rows.some((f) => f[2] === address && f[4] === 'request' && f[11] === client), `no request of ${client} in the CSV`);
  }
});

// Time is the arrival and latency the reply's delay, also when nothing is sent.
test('a late reply shows its latency, its time is when the request arrived, and silence shows no latency', async () => {
  const address = sim.address(4);
  assert.equal((await api(sim, 'PATCH', `/api/instruments/${address}`, { fault: 'late:700' })).status, 200);
  await chooseInstrument(address);
  const late = await readInput(address, { from: hostA() });
  assert.ok(late.words && late.answeredAt - late.sentAt >= 650, `the reply came after ${late.answeredAt - late.sentAt} ms`);
  const row = page.locator('#log-rows tr.faulted', { hasText: 'fault:late:700' }).first();
  await row.waitFor();
  const cells = await cellsOf(row);
  const latency = Number(cells[7]);
  assert.ok(latency >= 700 && latency < 1500, `latency ${cells[7]} ms`);
  // Time: the request's arrival, not the reply's departure 700 ms later (a
  // loaded machine may take a while to read the request, never that long).
  const at = clock(cells[0], late.sentAt);
  assert.ok(at >= late.sentAt - 200 && at <= late.sentAt + 500, `time ${cells[0]}, sent at ${new Date(late.sentAt).toISOString()}`);
  // Nothing sent: no latency.
  assert.equal((await api(sim, 'PATCH', `/api/instruments/${address}`, { fault: 'silent' })).status, 200);
  const silent = await readInput(address, { from: hostA(), ms: 500 });
  assert.equal(silent.words, null);
  const quiet = page.locator('#log-rows tr.faulted', { hasText: 'fault:silent' }).first();
  await quiet.waitFor();
  assert.deepEqual((await cellsOf(quiet)).slice(5, 8), ['no reply', 'fault:silent', '—']);
  assert.equal((await api(sim, 'PATCH', `/api/instruments/${address}`, { fault: 'none' })).status, 200);
});

// The words shown are the words a host was served, read after each request.
test('the input registers shown are the words the host read, as words and hex', async () => {
  const address = sim.address(3);
  assert.equal((await api(sim, 'PATCH', `/api/instruments/${address}`,
    { 'fpm-wave': 'sine:20:7s', 'f-noise': 'uniform:1' })).status, 200);
  await chooseInstrument(address);
  await page.click('#input summary');
  for (let round = 0; round < 3; round += 1) {
    const read = await readInput(address, { from: hostB(), count: 6, transaction: round + 7 });
    assert.equal(read.words.length, 6);
    // Read again after the request's event: the words this read was served.
    await eventually(async () => {
      const words = (await page.locator('#input-rows tr td:nth-child(2)').allInnerTexts()).slice(0, 6).map(Number);
      return JSON.stringify(words) === JSON.stringify(read.words);
    }, { what: `the page's input registers ${read.words}` });
    const hex = (await page.locator('#input-rows tr td:nth-child(3)').allInnerTexts()).slice(0, 6);
    assert.deepEqual(hex, read.words.map((word) => `0x${word.toString(16).padStart(4, '0')}`));
  }
  assert.match(await page.locator('#input-rows tr').nth(0).innerText(), /FPM, low-order word: FPM \d+\.\d{3}/);
});

// A page opened after a host's read still shows what that host was served,
// from the simulator's record, not "none served yet" nor the value of now.
test('a page opened after a host read shows the value the host was served', async () => {
  const address = sim.address(4);
  assert.equal((await api(sim, 'PATCH', `/api/instruments/${address}`, { 'fpm-wave': 'sine:20:7s' })).status, 200);
  const read = await readInput(address, { from: hostA(), count: 6, transaction: 21 });
  const words = new Uint16Array([read.words[0], read.words[1]]);
  const fpm = new Float32Array(words.buffer)[0];
  const later = await openConsole(browser, sim, { viewport: { width: 1366, height: 900 }, hash: `#${address}` });
  try {
    await later.page.locator('#inst-address', { hasText: address }).waitFor();
    await later.page.locator('#inst-fpm-served', { hasText: `served ${fpm.toFixed(3)} at ` }).waitFor();
    await later.page.locator('#inst-f-served', { hasText: 'served 50.000 at ' }).waitFor();
    assert.deepEqual(unexpected(later.problems, []), []);
  } finally {
    await later.context.close();
  }
});

// A plant file is applied all or nothing, with its count asked and the API's words shown.
test('a plant file loads into the running simulator; a refused one shows the API\'s words and changes nothing', async () => {
  const [first, second] = [sim.address(30), sim.address(31)];
  const good = path.join(env.artifacts, 'load-plant.json');
  writeFileSync(good, JSON.stringify({ seed: 5, instruments: [
    { listen: first, fpm: 77, fault: 'exception' }, { listen: `${second}-${second}`, f: 12.5 }] }));
  let asked = '';
  page.once('dialog', (dialog) => { asked = dialog.message(); });
  await page.getByLabel('Plant file to load').setInputFiles(good);
  await page.getByRole('button', { name: 'Load into the running simulator' }).click();
  await page.locator('#session-result.done', { hasText: '2 instrument(s) changed' }).waitFor();
  assert.match(asked, /changes 2 instrument\(s\)/);
  assert.match(await page.innerText('#session-result'), /not applied while it runs: seed/);
  const one = (await api(sim, 'GET', `/api/instruments/${first}`)).body;
  assert.equal(one.settings.fpm, 77);
  assert.equal(one.settings.fault, 'exception');
  assert.equal((await api(sim, 'GET', `/api/instruments/${second}`)).body.settings.f, 12.5);

  // All or nothing: an address the plant does not serve refuses the file.
  const bad = path.join(env.artifacts, 'refused-plant.json');
  writeFileSync(bad, JSON.stringify({ instruments: [{ listen: first, fpm: 1 }, { listen: '127.0.0.99', fpm: 2 }] }));
  provoked.push(/^400 \/api\/plant$/);
  await page.getByLabel('Plant file to load').setInputFiles(bad);
  await page.getByRole('button', { name: 'Load into the running simulator' }).click();
  await page.locator('#session-result.error', { hasText: 'refused' }).waitFor();
  const said = await page.innerText('#session-result');
  assert.match(said, /instruments\[1\]\.listen: 127\.0\.0\.99 is not served by this plant/);
  assert.equal((await api(sim, 'GET', `/api/instruments/${first}`)).body.settings.fpm, 77);
});

// The new views read well to assistive technology.
test('the new views pass axe-core with no serious or critical violation', async () => {
  await chooseInstrument(sim.address(3));
  await page.click('#traffic summary');
  for (const id of ['#input', '#holding']) {
    if (!(await page.locator(id).evaluate((details) => details.open))) await page.click(`${id} summary`);
  }
  await page.locator('#input-rows td', { hasText: /^0x/ }).first().waitFor();
  await page.addScriptTag({ path: axeScript });
  const found = await page.evaluate(async () => {
    const result = await window.axe.run(document, { resultTypes: ['violations'] });
    return result.violations.map((v) => ({ id: v.id, impact: v.impact, nodes: v.nodes.length }));
  });
  const grave = found.filter((v) => v.impact === 'serious' || v.impact === 'critical');
  console.log(`axe-core on the new views: ${found.length} kind(s) of violation, ${grave.length} serious or critical: ${JSON.stringify(found)}`);
  assert.deepEqual(grave, []);
});

// No script error and no failed load beyond those provoked or the downtime's.
test('nothing went wrong inside the page', () => {
  const down = problems.slice(downtime.from, downtime.to)
    .filter((p) => !/^failed \S+: net::ERR_(CONNECTION_REFUSED|INCOMPLETE_CHUNKED_ENCODING|EMPTY_RESPONSE|CONNECTION_RESET)/.test(p));
  const outside = [...problems.slice(0, downtime.from), ...problems.slice(downtime.to)];
  assert.deepEqual([...unexpected(outside, provoked), ...down], []);
});
