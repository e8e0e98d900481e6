// The simulator's console: one instrument's pane (settings, script, holding
// registers, request log), plant-wide changes and the plant's traffic, fed
// by the event stream (stream.js), beside the table (table.js). Every change goes
// through the control API, and the page follows the API's event stream, so
// it shows what the simulator does, not what the page believes it asked for.
import { SETTING_KEYS, ApiError, api, apiWithText, instrumentPath, settingValue } from './api.js';
import {
  formatValue, formatTime, describeReply, filterProblem, connectionText, misbehaved, parseScript,
} from './format.js';
import {
  REFRESH_MS, plant, series, seenAt, fetchVisible, resetTable, scheduleRender, onOpen,
} from './table.js';
import { logRows, newestMatching } from './log.js';
import { TREND_MS, drawTrend } from './trend.js';
import { connectEvents, isLost, setLink } from './stream.js';

const LOG_CAP = 1000;      // rows kept in one instrument's log
const SESSION_CAP = 100000;  // events kept for the CSV export
const SERIES_CAP = 1500;   // points kept per measurement and instrument
const $ = (id) => document.getElementById(id);

function showResult(element, text, isError) {
  element.textContent = text;
  element.classList.toggle('error', Boolean(isError));
  element.classList.toggle('done', !isError && text !== '');
}

// ---- state ---------------------------------------------------------------

const session = [];         // every event since the page opened, for the CSV
let tableDirty = false;     // events arrived since the table was last drawn
let sessionDropped = 0;

// ---- plant-wide changes --------------------------------------------------

// Every fault of the plant off at once, after saying how many instruments.
$('clear-faults').addEventListener('click', async () => {
  const result = $('bulk-result');
  try {
    const { total } = await api('GET', '/api/instruments', { filter: 'all', limit: 0 });
    if (!window.confirm(`Set fault = "none" on all ${total} instruments?`)) {
      showResult(result, 'nothing changed', false);
      return;
    }
    const answer = await api('PATCH', '/api/instruments', { filter: 'all' }, { fault: 'none' });
    showResult(result, `faults cleared on ${answer.changed} instrument(s) at ${formatTime(Date.now())}`, false);
    fetchVisible(0);
    if (plant.selected) refreshInstrument(false);
  } catch (error) {
    showResult(result, error.message, true);
  }
});

$('bulk-clear').addEventListener('click', () => {
  plant.ticked.clear();
  scheduleRender();
});
$('bulk-filter').addEventListener('focus', () => {
  document.querySelector('#bulk input[value="filter"]').checked = true;
});
// The Value field suggests what the chosen setting takes, and only that.
const bulkHints = {
  fault: ['fault-modes', 'silent'], 'fpm-wave': ['waves', 'sine:20:60s'], 'f-wave': ['waves', 'sine:2:60s'],
  'fpm-noise': ['noises', 'uniform:0.5'], 'f-noise': ['noises', 'uniform:0.1'],
  fpm: ['', '350'], f: ['', '50'], 'fault-rate': ['', '0 to 1'],
};
function showBulkHint() {
  const [list, example] = bulkHints[$('bulk-key').value] || ['', ''];
  if (list) $('bulk-value').setAttribute('list', list);
  else $('bulk-value').removeAttribute('list');
  $('bulk-value').placeholder = example;
}
$('bulk-key').addEventListener('change', showBulkHint);
showBulkHint();
$('bulk').addEventListener('submit', async (event) => {
  event.preventDefault();
  const result = $('bulk-result');
  const key = $('bulk-key').value;
  const body = { [key]: settingValue(key, $('bulk-value').value) };
  const target = new FormData(event.target).get('target');
  const change = `${key} = ${JSON.stringify(body[key])}`;
  // A change to more than one instrument is said with its count first.
  const confirmed = (count, which) => count <= 1 || window.confirm(`Set ${change} on ${count} instruments (${which})?`);
  try {
    if (target === 'filter') {
      const filter = $('bulk-filter').value.trim();
      if (filter === '') throw new ApiError(0, 'name the instruments: an address, a prefix, a range, or all');
      const problem = filterProblem(filter);
      if (problem) throw new ApiError(0, problem);
      const { total } = await api('GET', '/api/instruments', { filter, limit: 0 });
      if (total === 0) throw new ApiError(0, `no instrument matches ${filter}`);
      if (!confirmed(total, filter)) {
        showResult(result, 'nothing changed', false);
        return;
      }
      const answer = await api('PATCH', '/api/instruments', { filter }, body);
      showResult(result, `${change} set on ${answer.changed} instrument(s) (${filter}) at ${formatTime(Date.now())}`, false);
      // Done: the next change names its instruments afresh.
      $('bulk-filter').value = '';
      document.querySelector('#bulk input[value="selected"]').checked = true;
    } else {
      const addresses = [...plant.ticked];
      if (addresses.length === 0) throw new ApiError(0, 'tick some rows first (Space ticks the row under the cursor)');
      if (!confirmed(addresses.length, 'the ticked rows')) {
        showResult(result, 'nothing changed', false);
        return;
      }
      let done = 0;
      for (const address of addresses) {
        try {
          await api('PATCH', instrumentPath(address), undefined, body);
        } catch (error) {
          error.message = `${address}: ${error.message}` + (done ? ` (${done} changed before it)` : '');
          throw error;
        }
        done += 1;
      }
      const named = done === 1 ? addresses[0] : 'the ticked rows';
      showResult(result, `${change} set on ${done} instrument(s) (${named}) at ${formatTime(Date.now())}`, false);
      plant.ticked.clear();
    }
    $('bulk-value').removeAttribute('aria-invalid');
    fetchVisible(0);
    scheduleRender();
    if (plant.selected) refreshInstrument(false);
  } catch (error) {
    showResult(result, error.message, true);
    $('bulk-value').setAttribute('aria-invalid', 'true');
  }
});

// ---- one instrument ------------------------------------------------------

const detail = { address: null, item: null, edited: new Set(), log: [], paused: false, unseen: 0 };
// Edits not applied yet, kept per instrument while another one is shown:
// address -> { settings: {key: text}, script: text }.
const drafts = new Map();

function settingsInput(key) {
  return $(`set-${key}`);
}

function fillSettings(item) {
  for (const key of SETTING_KEYS) {
    const input = settingsInput(key);
    const value = item.settings ? item.settings[key] : undefined;
    input.value = value === undefined ? '' : String(value);
    input.removeAttribute('aria-invalid');
  }
  detail.edited.clear();
}

function fillNow(item) {
  $('inst-fpm').textContent = formatValue(item.now ? item.now.fpm : null);
  $('inst-f').textContent = formatValue(item.now ? item.now.f : null);
  const counters = item.counters || {};
  $('inst-requests').textContent = String(counters.requests ?? '–');
  $('inst-faults').textContent = String(counters.faults ?? '–');
  $('inst-conns').textContent = String(counters.connections_open ?? '–');
  $('inst-script-left').textContent = String(item.script_left ?? '–');
  showServed();
}

// The last value a host was served, from the replies this page saw, beside
// "now" (what a read would get): the two differ by the wave and the noise.
function showServed() {
  const entry = detail.address && series.get(detail.address);
  for (const name of ['fpm', 'f']) {
    const points = entry ? entry[name] : [];
    const last = points.length ? points[points.length - 1] : null;
    $(`inst-${name}-served`).textContent = last ? `served ${formatValue(last[1])} at ${formatTime(last[0]).slice(0, 8)}` : 'none served yet';
  }
}

function saveDraft() {
  if (!detail.address) return;
  const settings = {};
  for (const key of detail.edited) settings[key] = settingsInput(key).value;
  const script = $('script-text').value;
  if (Object.keys(settings).length || script.trim() !== '') drafts.set(detail.address, { settings, script });
  else drafts.delete(detail.address);
}

function showDraftCount() {
  const others = [...drafts.keys()].filter((address) => address !== detail.address);
  $('drafts').textContent = others.length ? `Changes not applied yet on ${others.join(', ')}` : '';
}

// Shows one instrument from its heading down; `reveal` brings the pane
// into view when it is below the table (a narrow window).
async function selectInstrument(address, { reveal = false } = {}) {
  if (detail.address === address) {
    if (reveal) revealPane();
    return;
  }
  saveDraft();
  plant.selected = address;
  detail.address = address;
  detail.item = null;
  if (location.hash !== `#${address}`) history.replaceState(null, '', `#${address}`);
  for (const element of document.querySelectorAll('.inst-name')) element.textContent = address;
  $('inst-address').textContent = address;
  $('inst-body').hidden = false;
  for (const id of ['settings-result', 'script-result', 'holding-result']) showResult($(id), '', false);
  for (const input of holdingInputs) {
    input.value = '';
    input.removeAttribute('aria-invalid');
  }
  detail.log = session.filter((event) => event.instrument === address).slice(-LOG_CAP);
  detail.unseen = 0;
  renderLog();
  scheduleRender();
  $('instrument').scrollTop = 0;
  if (reveal) revealPane();
  restoreTrend(address);
  drawTrend($('trend'), series.get(address));
  const draft = drafts.get(address);
  drafts.delete(address);
  $('script-text').value = draft ? draft.script : '';
  await refreshInstrument(true);
  if (address !== detail.address) return;
  if (draft) {
    for (const [key, text] of Object.entries(draft.settings)) {
      settingsInput(key).value = text;
      detail.edited.add(key);
    }
    showResult($('settings-result'), `kept your changes not applied yet on ${address}`, false);
  }
  showDraftCount();
  if ($('holding').open) loadHolding();
}

function revealPane() {
  const heading = $('instrument-title').getBoundingClientRect();
  if (heading.top < 0 || heading.top > window.innerHeight - 40) $('instrument').scrollIntoView({ block: 'start' });
}

async function refreshInstrument(refillForm) {
  const address = detail.address;
  if (!address) return;
  try {
    const item = await api('GET', instrumentPath(address));
    if (address !== detail.address) return;
    detail.item = item;
    fillNow(item);
    // Fields being edited are left alone; the others follow changes made elsewhere.
    if (refillForm) fillSettings(item);
    else {
      for (const key of SETTING_KEYS) {
        if (detail.edited.has(key)) continue;
        const input = settingsInput(key);
        if (document.activeElement === input) continue;
        const value = item.settings ? item.settings[key] : undefined;
        input.value = value === undefined ? '' : String(value);
      }
    }
  } catch (error) {
    if (address === detail.address && refillForm) showResult($('settings-result'), error.message, true);
  }
}

for (const key of SETTING_KEYS) {
  settingsInput(key).addEventListener('input', () => detail.edited.add(key));
}

// The last change made to one instrument, to undo: its settings as they were.
let lastChange = null;
function previousSettings(keys) {
  const settings = (detail.item && detail.item.settings) || {};
  return Object.fromEntries(keys.filter((key) => key in settings).map((key) => [key, settings[key]]));
}
function rememberChange(address, before) {
  lastChange = Object.keys(before).length ? { address, before } : null;
  const button = $('undo');
  button.hidden = lastChange === null;
  if (lastChange) button.textContent = `Undo ${Object.keys(before).join(', ')} on ${address}`;
}
$('undo').addEventListener('click', async () => {
  if (!lastChange) return;
  const { address, before } = lastChange;
  const result = $('settings-result');
  try {
    const item = await api('PATCH', instrumentPath(address), undefined, before);
    rememberChange(address, {});
    if (address === detail.address) {
      detail.item = item;
      fillSettings(item);
      fillNow(item);
    }
    showResult(result, `undone on ${address}: ${Object.keys(before).join(', ')} as before, at ${formatTime(Date.now())}`, false);
    fetchVisible(0);
  } catch (error) {
    showResult(result, `refused on ${address}: ${error.message}`, true);
  }
});

// One click, one fault: the buttons above the settings set the chosen
// instrument's fault and nothing else.
for (const button of document.querySelectorAll('#quick-faults button[data-fault]')) {
  button.addEventListener('click', async () => {
    const address = detail.address;
    const fault = button.dataset.fault;
    const result = $('settings-result');
    try {
      const before = previousSettings(['fault']);
      const item = await api('PATCH', instrumentPath(address), undefined, { fault });
      rememberChange(address, before);
      if (address !== detail.address) return;
      detail.item = item;
      detail.edited.delete('fault');
      settingsInput('fault').value = item.settings.fault;
      fillNow(item);
      showResult(result, `fault ${fault} set on ${address} at ${formatTime(Date.now())}`, false);
      fetchVisible(0);
    } catch (error) {
      if (address === detail.address) showResult(result, `refused on ${address}: ${error.message}`, true);
    }
  });
}

$('settings').addEventListener('submit', async (event) => {
  event.preventDefault();
  const result = $('settings-result');
  if (!detail.item) return;
  const body = {};
  for (const key of SETTING_KEYS) {
    const input = settingsInput(key);
    input.removeAttribute('aria-invalid');
    const old = detail.item.settings ? detail.item.settings[key] : undefined;
    if (input.value.trim() !== String(old ?? '')) body[key] = settingValue(key, input.value);
  }
  const keys = Object.keys(body);
  if (keys.length === 0) {
    showResult(result, 'nothing changed', false);
    return;
  }
  const address = detail.address;
  try {
    const before = previousSettings(Object.keys(body));
    const item = await api('PATCH', instrumentPath(address), undefined, body);
    rememberChange(address, before);
    if (address !== detail.address) return;
    detail.item = item;
    fillSettings(item);
    fillNow(item);
    showResult(result, `applied ${keys.join(', ')} on ${address} at ${formatTime(Date.now())}`, false);
    fetchVisible(0);
  } catch (error) {
    if (address !== detail.address) return;
    showResult(result, `refused on ${address}: ${error.message}`, true);
    if (error.key && SETTING_KEYS.includes(error.key)) {
      const input = settingsInput(error.key);
      input.setAttribute('aria-invalid', 'true');
      input.focus();
    }
  }
});

$('settings-revert').addEventListener('click', () => {
  if (detail.item) fillSettings(detail.item);
  showResult($('settings-result'), '', false);
});

// "late 500", "late:500", "raw 00 00 ..." and bare step names.
async function putScript({ steps, lines }) {
  const result = $('script-result');
  const address = detail.address;
  try {
    const item = await api('PUT', `${instrumentPath(address)}/script`, undefined, steps);
    if (address !== detail.address) return;
    detail.item = item;
    fillNow(item);
    const said = steps.length ? `${steps.length} step(s) waiting for the next requests` : 'script cleared';
    showResult(result, `${said} on ${address} at ${formatTime(Date.now())}`, false);
  } catch (error) {
    if (address !== detail.address) return;
    const message = error.message.replace(/^\[(\d+)\]\.?/, (all, index) => `line ${lines[Number(index)] ?? Number(index) + 1}: `)
      .replace(/:\s+:/, ':');
    showResult(result, `refused on ${address}: ${message}`, true);
  }
}

$('script').addEventListener('submit', (event) => {
  event.preventDefault();
  putScript(parseScript($('script-text').value));
});
$('script-clear').addEventListener('click', () => {
  $('script-text').value = '';
  putScript({ steps: [], lines: [] });
});

// Holding registers: a grid of 100 fields, read when the section opens.
const holdingGrid = $('holding-grid');
const holdingInputs = [];
holdingGrid.appendChild(document.createElement('span'));
for (let col = 0; col < 10; col += 1) {
  const label = document.createElement('span');
  label.className = 'col';
  label.textContent = `+${col}`;
  label.setAttribute('aria-hidden', 'true');
  holdingGrid.appendChild(label);
}
for (let row = 0; row < 10; row += 1) {
  const label = document.createElement('span');
  label.textContent = String(row * 10);
  label.setAttribute('aria-hidden', 'true');
  holdingGrid.appendChild(label);
  for (let col = 0; col < 10; col += 1) {
    const input = document.createElement('input');
    input.inputMode = 'numeric';
    input.setAttribute('aria-label', `holding register ${row * 10 + col}`);
    holdingGrid.appendChild(input);
    holdingInputs.push(input);
  }
}

// A register as a word (decimal) or, with "hex" ticked, as 0x and four hex
// digits; either form is read back, and anything else goes to the API as typed.
function registerText(value) {
  return $('holding-hex').checked && Number.isInteger(value) ? `0x${value.toString(16).padStart(4, '0')}` : String(value);
}
function registerValue(text) {
  const trimmed = text.trim();
  if (/^0x[0-9a-f]+$/i.test(trimmed)) return parseInt(trimmed.slice(2), 16);
  return trimmed !== '' && Number.isFinite(Number(trimmed)) ? Number(trimmed) : trimmed;
}
$('holding-hex').addEventListener('change', () => {
  for (const input of holdingInputs) input.value = registerText(registerValue(input.value));
});

async function loadHolding() {
  const address = detail.address;
  try {
    const answer = await api('GET', `${instrumentPath(address)}/holding`);
    if (address !== detail.address) return;
    answer.registers.forEach((value, i) => {
      holdingInputs[i].value = registerText(value);
    });
    showResult($('holding-result'), `read at ${formatTime(Date.now())}`, false);
  } catch (error) {
    showResult($('holding-result'), error.message, true);
  }
}

$('holding').addEventListener('toggle', () => {
  if ($('holding').open && detail.address) loadHolding();
});
$('holding-reload').addEventListener('click', loadHolding);
$('holding-form').addEventListener('submit', async (event) => {
  event.preventDefault();
  const address = detail.address;
  const registers = holdingInputs.map((input) => registerValue(input.value));
  for (const input of holdingInputs) input.removeAttribute('aria-invalid');
  try {
    await api('PUT', `${instrumentPath(address)}/holding`, undefined, { first: 0, values: registers });
    showResult($('holding-result'), `written on ${address} at ${formatTime(Date.now())}`, false);
  } catch (error) {
    // The API names the list, not the register: each field whose value is
    // not what its hint asks for is marked.
    const bad = registers.flatMap((value, i) => (Number.isInteger(value) && value >= 0 && value <= 65535 ? [] : [i]));
    for (const i of bad) holdingInputs[i].setAttribute('aria-invalid', 'true');
    const which = bad.length ? ` (register ${bad.join(', ')})` : '';
    showResult($('holding-result'), `refused on ${address}: ${error.message}${which}`, true);
    if (bad.length) holdingInputs[bad[0]].focus();
  }
});

// ---- the request log -----------------------------------------------------

const logBody = $('log-rows');
let logDirty = false;

function renderLog() {
  logDirty = false;
  const filter = $('log-filter').value.trim().toLowerCase();
  logBody.replaceChildren(logRows(newestMatching(detail.log, filter), false));
  const held = detail.paused && detail.unseen ? `, paused: ${detail.unseen} newer not shown` : (detail.paused ? ', paused' : '');
  $('log-state').textContent = `${detail.log.length} kept${held}`;
}

$('log-pause').addEventListener('click', () => {
  detail.paused = !detail.paused;
  $('log-pause').setAttribute('aria-pressed', String(detail.paused));
  $('log-pause').textContent = detail.paused ? 'Resume' : 'Pause';
  detail.unseen = 0;
  renderLog();
});
$('log-clear').addEventListener('click', () => {
  detail.log = [];
  detail.unseen = 0;
  renderLog();
});
$('log-filter').addEventListener('input', renderLog);

// The plant's traffic: every event the page has seen, from every instrument.
let trafficDirty = false;
function renderTraffic() {
  trafficDirty = false;
  if (!$('traffic').open) return;
  const filter = $('traffic-filter').value.trim().toLowerCase();
  const rows = newestMatching(session, filter);
  $('traffic-rows').replaceChildren(logRows(rows, true));
  $('traffic-state').textContent = `${rows.length} shown of ${session.length} kept`;
}
$('traffic').addEventListener('toggle', renderTraffic);
$('traffic-filter').addEventListener('input', renderTraffic);
$('log-hex').addEventListener('change', () => {
  $('log-table').classList.toggle('show-hex', $('log-hex').checked);
});

// ---- the event stream ----------------------------------------------------

function remember(event) {
  session.push(event);
  trafficDirty = true;
  // Trimmed a tenth at a time: one event at a time would move the whole
  // array on every event once it is full.
  if (session.length > SESSION_CAP + SESSION_CAP / 10) {
    const excess = session.length - SESSION_CAP;
    session.splice(0, excess);
    sessionDropped += excess;
  }
  if (event.instrument === detail.address) {
    detail.log.push(event);
    if (detail.log.length > LOG_CAP) detail.log.splice(0, detail.log.length - LOG_CAP);
    if (detail.paused) detail.unseen += 1;
    logDirty = true;
  }
}

// Keeps the newest minutes of `points` ([t, ...] in time order), at most SERIES_CAP.
function trim(points, now) {
  const cutoff = now - TREND_MS;
  let old = 0;
  while (old < points.length && points[old][0] < cutoff) old += 1;
  if (points.length - old > SERIES_CAP) old = points.length - SERIES_CAP;
  if (old) points.splice(0, old);
}

function seriesOf(address) {
  let entry = series.get(address);
  if (!entry) {
    entry = { fpm: [], f: [], marks: [] };
    series.set(address, entry);
  }
  return entry;
}

function onRequest(event) {
  event.kind = 'request';
  seenAt.set(event.instrument, Date.now());
  if (event.function === 4 && event.count >= 2 && (event.address === 0 || event.address === 4)) {
    const { value } = describeReply(event);
    if (value !== null) {
      const entry = seriesOf(event.instrument);
      const points = event.address === 0 ? entry.fpm : entry.f;
      points.push([event.t, value]);
      trim(points, event.t);
    }
  }
  if (misbehaved(event)) {
    const { marks } = seriesOf(event.instrument);
    marks.push([event.t, event.applied]);
    trim(marks, event.t);
  }
  remember(event);
  tableDirty = true;
}

function onConnection(event) {
  event.kind = 'connection';
  remember(event);
}

// Back after a loss: the plant may be another one now, so nothing cached
// stays. Says whether the simulator had restarted, for the top line.
let lastTotals = null;
async function onBack(wasLost) {
  const before = lastTotals;
  const seedBefore = plant.info ? plant.info.seed : null;
  await refreshPlant();
  const after = lastTotals;
  const seedAfter = plant.info ? plant.info.seed : null;
  const restarted = (before && after && (after.requests < before.requests ||
    after.connections_accepted < before.connections_accepted)) || seedBefore !== seedAfter;
  if (restarted) markRestart(wasLost);
  resetTable();
  if (detail.address) refreshInstrument(false);
  return restarted ? 'the simulator had restarted, its counters began again' : 'the simulator is back';
}

// A new run of the simulator: its connection numbers and counters begin
// again, so the log and the charts start afresh after a marked break; the
// CSV keeps both runs with the break between them.
function markRestart(lostAt) {
  const event = {
    kind: 'break', t: Date.now(),
    text: `the simulator restarted (lost at ${formatTime(lostAt).slice(0, 8)}): earlier requests were another run's`,
  };
  session.push(event);
  series.clear();
  forgetKeptTrends();
  seenAt.clear();
  if (detail.address) {
    detail.log = [event];
    detail.unseen = 0;
    renderLog();
  }
}

// ---- the plant summary ---------------------------------------------------

async function refreshPlant() {
  try {
    const { data: info, text } = await apiWithText('GET', '/api/plant');
    const seed = /"seed"\s*:\s*(-?\d+)/.exec(text);
    if (seed) info.seed = seed[1];
    plant.info = info;
    const totals = info.totals || {};
    // While the stream is lost, the totals of the plant as it was are kept,
    // to tell a restart (counters begun again) when it comes back.
    if (!isLost()) lastTotals = totals;
    $('plant-summary').textContent =
      `${info.instruments} instruments on port ${info.port}, seed ${info.seed} · ` +
      `connections ${totals.connections_open} open, ${totals.connections_accepted} accepted · ` +
      `requests ${totals.requests}, faults ${totals.faults}`;
  } catch (error) {
    if (error.status === 401) setLink('refused: open the address printed by marvok-sim, with its ?token=', 'lost');
  }
}

$('export-csv').addEventListener('click', () => {
  const quote = (value) => {
    const text = value === null || value === undefined ? '' : String(value);
    return /[",\n]/.test(text) ? `"${text.replace(/"/g, '""')}"` : text;
  };
  const lines = ['time_ms,time,instrument,connection,event,function,address,count,value,applied,reply'];
  for (const event of session) {
    const time = new Date(event.t).toISOString();
    if (event.kind === 'break') {
      lines.push([event.t, time, '', '', event.text, '', '', '', '', '', ''].map(quote).join(','));
    } else if (event.kind === 'connection') {
      lines.push([event.t, time, event.instrument, event.connection, connectionText(event), '', '', '', '', '', '']
        .map(quote).join(','));
    } else {
      // The value as the page shows it, a float with every digit it has.
      const { value, text } = describeReply(event);
      lines.push([event.t, time, event.instrument, event.connection, 'request', event.function, event.address,
        event.count, value === null ? text : value, event.applied, event.reply].map(quote).join(','));
    }
  }
  download(`${lines.join('\n')}\n`, 'marvok-requests', 'csv', 'text/csv');
});

// Saves `text` as NAME-TIME.EXT through the browser's own download.
function download(text, name, ext, type) {
  const blob = new Blob([text], { type });
  const link = document.createElement('a');
  const stamp = new Date().toISOString().replace(/[-:]/g, '').slice(0, 15);
  link.href = URL.createObjectURL(blob);
  link.download = `${name}-${stamp}.${ext}`;
  document.body.appendChild(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(link.href), 10000);
}

// The plant as a plant file, in --dump's form, which --config reads back:
// its port, its seed (copied as the API's text, every digit of 64 bits) and
// every instrument's settings as they are now. The limits (time-outs, the
// connection cap) are not in the API, so the file leaves them to the
// defaults or the flags.
$('export-plant').addEventListener('click', async () => {
  const result = $('session-result');
  try {
    const { data: info, text } = await apiWithText('GET', '/api/plant');
    const seed = /"seed"\s*:\s*(\d+)/.exec(text)[1];
    const items = [];
    for (let offset = 0; ; offset += 1000) {
      const page = await api('GET', '/api/instruments', { offset, limit: 1000 });
      items.push(...page.items);
      if (page.items.length === 0 || items.length >= page.total) break;
    }
    const lines = items.map((item) => JSON.stringify({ listen: item.address, ...item.settings }));
    download(`{"port": ${info.port}, "seed": ${seed},\n "instruments": [\n  ${lines.join(',\n  ')}\n]}\n`,
      'marvok-plant', 'json', 'application/json');
    showResult(result, `plant file of ${items.length} instruments saved at ${formatTime(Date.now())}`, false);
  } catch (error) {
    showResult(result, error.message, true);
  }
});

// ---- the clock -----------------------------------------------------------

setInterval(() => {
  if (tableDirty) {
    tableDirty = false;
    scheduleRender();
  }
  if (trafficDirty) renderTraffic();
  if (logDirty && !detail.paused) renderLog();
  else if (logDirty && detail.paused) {
    logDirty = false;
    const state = $('log-state');
    state.textContent = `${detail.log.length} kept, paused: ${detail.unseen} newer not shown`;
  }
  const dropped = sessionDropped ? `, the ${sessionDropped} oldest no longer kept` : '';
  $('session-count').textContent = `${session.length} events kept since this page opened${dropped}`;
}, 250);

setInterval(() => {
  // While lost, the table is still drawn: "Last polled" keeps counting.
  if (isLost()) {
    scheduleRender();
    return;
  }
  fetchVisible(REFRESH_MS);
  if (detail.address) {
    refreshInstrument(false);
    drawTrend($('trend'), series.get(detail.address));
  }
  scheduleRender();
}, REFRESH_MS);
setInterval(refreshPlant, 2000);

// The chosen instrument's points are kept for the browser tab's session, so
// that a reload does not start its chart empty.
const KEPT = 'marvok-trend:';
function keepTrend() {
  const entry = detail.address && series.get(detail.address);
  if (!entry) return;
  try {
    sessionStorage.setItem(KEPT + detail.address, JSON.stringify(entry));
  } catch (error) { /* storage full or refused: the chart is only not kept */ }
}
function restoreTrend(address) {
  if (series.has(address)) return;
  try {
    const kept = JSON.parse(sessionStorage.getItem(KEPT + address) || 'null');
    if (kept && Array.isArray(kept.fpm)) series.set(address, { fpm: kept.fpm, f: kept.f || [], marks: kept.marks || [] });
  } catch (error) { /* a kept chart that does not read is dropped */ }
}
function forgetKeptTrends() {
  for (const key of Object.keys(sessionStorage)) if (key.startsWith(KEPT)) sessionStorage.removeItem(key);
}
setInterval(keepTrend, 5000);
window.addEventListener('pagehide', keepTrend);

// The plant's summary, its first rows and the event stream, all at once;
// an address after # (console#127.0.1.5) opens that instrument.
onOpen(selectInstrument);
refreshPlant();
connectEvents({ request: onRequest, connection: onConnection, back: onBack });
resetTable();
const opened = decodeURIComponent(location.hash.slice(1));
if (/^\d{1,3}(\.\d{1,3}){3}$/.test(opened)) selectInstrument(opened);
window.addEventListener('hashchange', () => {
  const address = decodeURIComponent(location.hash.slice(1));
  if (/^\d{1,3}(\.\d{1,3}){3}$/.test(address)) selectInstrument(address, { reveal: true });
});
