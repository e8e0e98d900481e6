// The simulator's console: the plant table, one instrument's settings and
// request log, and plant-wide changes. Every change goes through the control
// API, and the page follows the API's event stream, so it shows what the
// simulator does, not what the page believes it asked for.
import {
NUMERIC_KEYS, SETTING_KEYS, ApiError, apiUrl, api, apiWithText, instrumentPath, settingValue,
} from './api.js';
import {
formatValue, formatTime, formatAgo, pad, describeReply, filterProblem, connectionText, misbehaved, parseScript,
} from './format.js';
import { clearCanvas, drawSparkline } from './chart.js';
import { logRows, newestMatching } from './log.js';

const ROW = 28;            // px; must match --row in console.css
const BLOCK = 100;         // instruments fetched per request
const OVERSCAN = 10;       // rows drawn beyond the visible ones
const RECENT_MS = 5000;    // "polled in the last seconds"
const SERIES_MS = 60000;   // the sparkline's minute
const SERIES_CAP = 600;    // points kept per measurement and instrument
const LOG_CAP = 1000;      // rows kept in one instrument's log
const SESSION_CAP = 100000;  // events kept for the CSV export
const REFRESH_MS = 1000;
const RECONNECTED_MS = 10000;  // how long "reconnected" stays before "live"
const $ = (id) => document.getElementById(id);
// ---- formatting ----------------------------------------------------------

function showResult(element, text, isError) {
  element.textContent = text;
  element.classList.toggle('error', Boolean(isError));
  element.classList.toggle('done', !isError && text !== '');
}

// ---- state ---------------------------------------------------------------

const plant = {
  info: null,
  total: 0,
  filter: '',
  sort: '',
  generation: 0,            // bumped when filter or sort change, so late pages are dropped
  blocks: new Map(),        // first index of a block -> { items, at, loading }
  selected: null,           // address shown in the instrument panel
  cursor: -1,               // row index the keyboard is on
  pendingOpen: -1,          // row to open once its page arrives
  ticked: new Set(),
  error: '',
  hold: false,              // the pointer is over the table: rows keep their places
};
const series = new Map();   // address -> { fpm: [[t, v]...], f: [[t, v]...] }
const seenAt = new Map();   // address -> when this page last saw it polled
const session = [];         // every event since the page opened, for the CSV
let tableDirty = false;     // events arrived since the table was last drawn
let sessionDropped = 0;

// ---- the plant table -----------------------------------------------------

const scroller = $('table-scroll');
const rowsBody = $('plant-rows');
const topSpacer = document.createElement('tr');
const bottomSpacer = document.createElement('tr');
topSpacer.className = bottomSpacer.className = 'spacer';
topSpacer.setAttribute('aria-hidden', 'true');
bottomSpacer.setAttribute('aria-hidden', 'true');
topSpacer.appendChild(document.createElement('td')).colSpan = 9;
bottomSpacer.appendChild(document.createElement('td')).colSpan = 9;
rowsBody.append(topSpacer, bottomSpacer);
const pool = [];

function makeRow() {
  const tr = document.createElement('tr');
  const cells = {};
  const cell = (name, className) => {
    const td = document.createElement('td');
    if (className) td.className = className;
    tr.appendChild(td);
    cells[name] = td;
    return td;
  };
  const box = document.createElement('input');
  box.type = 'checkbox';
  box.tabIndex = -1;
  cell('tick', 'sel').appendChild(box);
  cell('address');
  cell('fpm', 'num');
  cell('f', 'num');
  const canvas = document.createElement('canvas');
  canvas.setAttribute('role', 'img');
  cell('chart').appendChild(canvas);
  cell('fault');
  cell('requests', 'num');
  cell('faults', 'num');
  cell('last', 'num');
  const row = { tr, cells, box, canvas, index: -1, address: null };
  box.addEventListener('click', (event) => {
    event.stopPropagation();
    if (row.address) toggleTick(row.address, box.checked);
  });
  // The instrument under the pointer when it was pressed is the one opened,
  // even if the rows moved before it was let go.
  let pressed = null;
  tr.addEventListener('pointerdown', () => {
    pressed = row.address ? { address: row.address, index: row.index } : null;
  });
  tr.addEventListener('click', () => {
    const target = pressed && pressed.address ? pressed : { address: row.address, index: row.index };
    pressed = null;
    if (target.index < 0) return;
    if (target.address) {
      plant.cursor = target.index;
      selectInstrument(target.address, { reveal: true });
      scheduleRender();
    } else {
      moveCursor(target.index, true);
    }
  });
  return row;
}

function itemAt(index) {
  const start = index - (index % BLOCK);
  const block = plant.blocks.get(start);
  return block && block.items ? block.items[index - start] : undefined;
}

// The rows in view: the header row takes the top ROW of the scroller, so
// row i spans (i + 1) * ROW to (i + 2) * ROW of its content. A sliver of
// less than SLIVER px at either edge is not a row in view.
const SLIVER = 4;
function visibleRange() {
  const height = scroller.clientHeight || 600;
  const first = Math.max(0, Math.ceil((scroller.scrollTop + SLIVER) / ROW) - 1);
  const last = Math.min(plant.total - 1, Math.max(first, Math.floor((scroller.scrollTop + height - SLIVER) / ROW) - 1));
  return { first, last };
}

async function loadBlock(start, generation) {
  const block = plant.blocks.get(start) || {};
  block.loading = true;
  plant.blocks.set(start, block);
  try {
    const page = await api('GET', '/api/instruments', {
      offset: start, limit: BLOCK, filter: plant.filter, sort: plant.sort,
    });
    if (generation !== plant.generation) return;
    const held = plant.hold && plant.sort && block.items;
    if (held) {
      // The pointer is on the table: a row keeps its instrument, with its
      // fresh figures where this page still holds it.
      const fresh = new Map(page.items.map((item) => [item.address, item]));
      block.items = block.items.map((item) => fresh.get(item.address) || item);
    } else {
      block.items = page.items;
    }
    block.at = Date.now();
    const pending = plant.pendingOpen - start;
    if (pending >= 0 && pending < page.items.length) {
      plant.pendingOpen = -1;
      selectInstrument(page.items[pending].address);
    }
    if (page.total !== plant.total && !held) {
      plant.total = page.total;
      // Pages cut against the old count may have shifted.
      for (const [other, entry] of plant.blocks) if (other !== start) entry.at = 0;
    }
    plant.error = '';
  } catch (error) {
    if (generation !== plant.generation) return;
    block.at = Date.now();
    plant.error = error.message;
    if (error.status === 400) plant.total = 0;
  } finally {
    block.loading = false;
    scheduleRender();
  }
}

// Fetches the blocks under the visible rows that are missing or stale.
function fetchVisible(maxAge) {
  // A filter that names no address is not asked about (its word stays shown).
  if (filterProblem(plant.filter)) return;
  const { first, last } = visibleRange();
  const from = Math.max(0, first - OVERSCAN);
  const to = Math.max(from, Math.min(Math.max(plant.total - 1, 0), last + OVERSCAN));
  for (let start = from - (from % BLOCK); start <= to; start += BLOCK) {
    const block = plant.blocks.get(start);
    if (block && (block.loading || Date.now() - block.at < maxAge)) continue;
    loadBlock(start, plant.generation);
  }
}

function resetTable() {
  plant.generation += 1;
  plant.blocks.clear();
  plant.total = 0;
  scroller.scrollTop = 0;
  plant.cursor = -1;
  plant.pendingOpen = -1;
  loadBlock(0, plant.generation);
}

function isRecent(address, item) {
  const now = Date.now();
  const seen = seenAt.get(address);
  if (seen !== undefined && now - seen < RECENT_MS) return true;
  const last = item && item.counters ? item.counters.last_request : null;
  return last !== null && last !== undefined && now - last < RECENT_MS;
}

function renderTable() {
  const { first, last } = visibleRange();
  const from = Math.max(0, first - OVERSCAN);
  const to = plant.total === 0 ? -1 : Math.min(plant.total - 1, last + OVERSCAN);
  const count = Math.max(0, to - from + 1);
  while (pool.length < count) {
    const row = makeRow();
    pool.push(row);
    rowsBody.insertBefore(row.tr, bottomSpacer);
  }
  for (let i = 0; i < pool.length; i += 1) {
    const row = pool[i];
    if (i >= count) {
      // A spare row keeps nothing of the instrument it last showed.
      row.tr.hidden = true;
      row.index = -1;
      row.address = null;
      row.tr.removeAttribute('data-index');
      row.tr.removeAttribute('data-address');
      continue;
    }
    row.tr.hidden = false;
    fillRow(row, from + i);
  }
  topSpacer.style.height = `${from * ROW}px`;
  topSpacer.hidden = from === 0;
  const below = Math.max(0, plant.total - (to + 1));
  bottomSpacer.style.height = `${below * ROW}px`;
  bottomSpacer.hidden = below === 0;

  const shown = plant.filter ? `${plant.total} matching` : `${plant.total} instruments`;
  const held = plant.hold && plant.sort ? ', order held while the pointer is on the table' : '';
  $('plant-count').textContent = plant.total ? `${shown}, rows ${first + 1}–${last + 1}${held}` : shown;
  const errorBox = $('plant-error');
  errorBox.hidden = plant.error === '';
  errorBox.textContent = plant.error;
  $('bulk-selected').textContent = String(plant.ticked.size);
}

function fillRow(row, index) {
  const item = itemAt(index);
  row.index = index;
  row.tr.dataset.index = String(index);
  const { cells } = row;
  if (!item) {
    row.address = null;
    row.tr.removeAttribute('data-address');
    row.tr.setAttribute('aria-selected', 'false');
    row.tr.classList.remove('recent');
    row.box.checked = false;
    for (const name of ['address', 'fpm', 'f', 'fault', 'requests', 'faults', 'last']) cells[name].textContent = '';
    cells.address.textContent = '…';
    clearCanvas(row.canvas);
    return;
  }
  row.address = item.address;
  row.tr.dataset.address = item.address;
  row.tr.setAttribute('aria-selected', String(item.address === plant.selected));
  row.tr.classList.toggle('recent', isRecent(item.address, item));
  row.box.checked = plant.ticked.has(item.address);
  row.box.setAttribute('aria-label', `tick ${item.address}`);
  cells.address.textContent = item.address;
  cells.fpm.textContent = formatValue(item.now ? item.now.fpm : null);
  cells.f.textContent = formatValue(item.now ? item.now.f : null);
  const settings = item.settings || {};
  const fault = settings.fault || 'none';
  const rate = settings['fault-rate'];
  cells.fault.textContent = fault !== 'none' && rate !== undefined && rate !== 1 ? `${fault} (p ${rate})` : fault;
  cells.fault.title = cells.fault.textContent;
  cells.fault.classList.toggle('fault-on', fault !== 'none');
  const counters = item.counters || {};
  cells.requests.textContent = String(counters.requests ?? '–');
  cells.faults.textContent = String(counters.faults ?? '–');
  const seen = Math.max(seenAt.get(item.address) || 0, counters.last_request || 0);
  cells.last.textContent = formatAgo(seen || null);
  drawSparkline(row.canvas, series.get(item.address));
}

function toggleTick(address, on) {
  if (on) plant.ticked.add(address);
  else plant.ticked.delete(address);
  $('bulk-selected').textContent = String(plant.ticked.size);
}

// Keyboard: the cursor moves over rows, scrolling them into view, and the
// instrument under it opens a moment later (not on every key repeat).
let openTimer = null;
function moveCursor(index, openNow) {
  if (plant.total === 0) return;
  plant.cursor = Math.max(0, Math.min(plant.total - 1, index));
  const top = plant.cursor * ROW;
  const header = ROW;
  if (top < scroller.scrollTop) scroller.scrollTop = top;
  else if (top + 2 * ROW > scroller.scrollTop + scroller.clientHeight) {
    scroller.scrollTop = top + 2 * ROW - scroller.clientHeight + header / 2;
  }
  clearTimeout(openTimer);
  const open = () => {
    const item = itemAt(plant.cursor);
    // A row not fetched yet opens when its page arrives.
    if (item) selectInstrument(item.address);
    else plant.pendingOpen = plant.cursor;
  };
  if (openNow) open();
  else openTimer = setTimeout(open, 150);
  fetchVisible(REFRESH_MS);
  scheduleRender();
}

scroller.addEventListener('keydown', (event) => {
  const page = Math.max(1, Math.floor(scroller.clientHeight / ROW) - 2);
  const at = plant.cursor < 0 ? -1 : plant.cursor;
  const moves = {
    ArrowDown: at + 1, ArrowUp: Math.max(0, at - 1), PageDown: at + page, PageUp: at - page,
    Home: 0, End: plant.total - 1,
  };
  if (event.key in moves) {
    event.preventDefault();
    moveCursor(moves[event.key], false);
  } else if (event.key === ' ' && plant.cursor >= 0) {
    event.preventDefault();
    const item = itemAt(plant.cursor);
    if (item) {
      toggleTick(item.address, !plant.ticked.has(item.address));
      scheduleRender();
    }
  }
});

let scrollPending = false;
scroller.addEventListener('scroll', () => {
  scheduleRender();
  if (scrollPending) return;
  scrollPending = true;
  requestAnimationFrame(() => {
    scrollPending = false;
    fetchVisible(REFRESH_MS);
  });
});

// Sorted by activity, rows would move under a pointer about to click:
// while it is over the table they keep their places.
scroller.addEventListener('pointerenter', () => {
  plant.hold = true;
  scheduleRender();
});
scroller.addEventListener('pointerleave', () => {
  plant.hold = false;
  if (plant.sort) {
    for (const block of plant.blocks.values()) block.at = 0;
    fetchVisible(REFRESH_MS);
  }
  scheduleRender();
});

function applyFilter() {
  clearTimeout(filterTimer);
  const text = $('filter').value.trim();
  const problem = filterProblem(text);
  $('filter').setAttribute('aria-invalid', String(problem !== ''));
  if (problem) {
    plant.generation += 1;
    plant.blocks.clear();
    plant.total = 0;
    plant.filter = text;
    plant.error = problem;
    scheduleRender();
    return;
  }
  plant.filter = text;
  plant.error = '';
  resetTable();
}

let filterTimer = null;
$('filter').addEventListener('input', () => {
  clearTimeout(filterTimer);
  filterTimer = setTimeout(applyFilter, 250);
});
$('plant-filter').addEventListener('submit', (event) => {
  event.preventDefault();
  applyFilter();
});
function setSort(value) {
  plant.sort = value;
  $('sort').value = value;
  for (const th of document.querySelectorAll('#plant-table th[data-sort]')) {
    if (th.dataset.sort === value) th.setAttribute('aria-sort', value ? 'descending' : 'ascending');
    else th.removeAttribute('aria-sort');
  }
  resetTable();
}
$('sort').addEventListener('change', () => setSort($('sort').value));
for (const button of document.querySelectorAll('#plant-table th[data-sort] button.sort')) {
  button.addEventListener('click', () => setSort(button.parentElement.dataset.sort));
}
document.addEventListener('keydown', (event) => {
  const typing = /^(INPUT|TEXTAREA|SELECT)$/.test(document.activeElement.tagName);
  if (event.key === '/' && !typing) {
    event.preventDefault();
    $('filter').focus();
  }
});

// ---- rendering schedule --------------------------------------------------

let renderPending = false;
function scheduleRender() {
  if (renderPending) return;
  renderPending = true;
  requestAnimationFrame(() => {
    renderPending = false;
    renderTable();
  });
}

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

// One click, one fault: the buttons above the settings set the chosen
// instrument's fault and nothing else.
for (const button of document.querySelectorAll('#quick-faults button[data-fault]')) {
  button.addEventListener('click', async () => {
    const address = detail.address;
    const fault = button.dataset.fault;
    const result = $('settings-result');
    try {
      const item = await api('PATCH', instrumentPath(address), undefined, { fault });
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
    const item = await api('PATCH', instrumentPath(address), undefined, body);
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

async function loadHolding() {
  const address = detail.address;
  try {
    const answer = await api('GET', `${instrumentPath(address)}/holding`);
    if (address !== detail.address) return;
    answer.registers.forEach((value, i) => {
      holdingInputs[i].value = String(value);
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
  const registers = holdingInputs.map((input) => {
    const text = input.value.trim();
    return text !== '' && Number.isFinite(Number(text)) ? Number(text) : text;
  });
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

function onRequest(event) {
  event.kind = 'request';
  seenAt.set(event.instrument, Date.now());
  if (event.function === 4 && event.count >= 2 && (event.address === 0 || event.address === 4)) {
    const { value } = describeReply(event);
    if (value !== null) {
      let entry = series.get(event.instrument);
      if (!entry) {
        entry = { fpm: [], f: [] };
        series.set(event.instrument, entry);
      }
      const points = event.address === 0 ? entry.fpm : entry.f;
      points.push([event.t, value]);
      const cutoff = event.t - SERIES_MS;
      let old = 0;
      while (old < points.length && points[old][0] < cutoff) old += 1;
      if (points.length - old > SERIES_CAP) old = points.length - SERIES_CAP;
      if (old) points.splice(0, old);
    }
  }
  remember(event);
  tableDirty = true;
}

function onConnection(event) {
  event.kind = 'connection';
  remember(event);
}

const link = $('link-status');
const stream = { source: null, retry: 1000, lostAt: null, opened: false, dropped: 0, timer: null, lastTotals: null };

let linkTimer = null;
function setLink(text, state) {
  clearTimeout(linkTimer);
  link.textContent = text;
  link.title = text;
  link.className = `link ${state}`;
  document.body.classList.toggle('stale', state === 'lost');
}

function connectEvents() {
  stream.timer = null;
  const source = new EventSource(apiUrl('/api/events'));
  stream.source = source;
  source.addEventListener('open', () => onStreamOpen(source));
  source.addEventListener('request', (message) => {
    try { onRequest(JSON.parse(message.data)); } catch (error) { /* a malformed event is skipped */ }
  });
  source.addEventListener('connection', (message) => {
    try { onConnection(JSON.parse(message.data)); } catch (error) { /* skipped */ }
  });
  source.addEventListener('dropped', (message) => {
    try { stream.dropped += JSON.parse(message.data).count; } catch (error) { /* skipped */ }
    showLive();
  });
  source.addEventListener('error', () => {
    if (stream.source !== source) return;
    // The browser's own retry gives up on some failures; ours never does.
    source.close();
    stream.source = null;
    if (stream.lostAt === null) stream.lostAt = Date.now();
    const lostAt = formatTime(stream.lostAt).slice(0, 8);
    setLink(`lost the simulator at ${lostAt}; trying again every few seconds`, 'lost');
    // The simulator may still answer and refuse only the stream (too many
    // pages following it): say so rather than call it gone.
    api('GET', '/api/plant').then(() => {
      if (stream.lostAt !== null) setLink(`the event stream broke off at ${lostAt}; trying again every few seconds`, 'lost');
    }, () => {});
    stream.timer = setTimeout(connectEvents, stream.retry);
    stream.retry = Math.min(stream.retry * 2, 5000);
  });
}

function showLive() {
  const lost = stream.dropped ? `; ${stream.dropped} events dropped by the simulator (this page read too slowly)` : '';
  setLink(`live${lost}`, 'live');
}

async function onStreamOpen(source) {
  if (stream.source !== source) return;
  stream.retry = 1000;
  const wasLost = stream.lostAt;
  stream.lostAt = null;
  if (!stream.opened) {
    stream.opened = true;
    showLive();
    return;
  }
  if (wasLost === null) {
    showLive();
    return;
  }
  // Back after a loss: the plant may be another one now, so nothing cached stays.
  const before = stream.lastTotals;
  const seedBefore = plant.info ? plant.info.seed : null;
  await refreshPlant();
  const after = stream.lastTotals;
  const seedAfter = plant.info ? plant.info.seed : null;
  const restarted = (before && after && (after.requests < before.requests ||
    after.connections_accepted < before.connections_accepted)) || seedBefore !== seedAfter;
  const what = restarted ? 'the simulator had restarted, its counters began again' : 'the simulator is back';
  if (restarted) markRestart(wasLost);
  setLink(`reconnected at ${formatTime(Date.now()).slice(0, 8)} (lost at ${formatTime(wasLost).slice(0, 8)}): ${what}`, 'live');
  // Said for a while, then plain "live" again.
  linkTimer = setTimeout(() => {
    if (stream.lostAt === null && stream.source === source) showLive();
  }, RECONNECTED_MS);
  resetTable();
  if (detail.address) refreshInstrument(false);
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
    if (stream.lostAt === null) stream.lastTotals = totals;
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
  const blob = new Blob([lines.join('\n') + '\n'], { type: 'text/csv' });
  const link = document.createElement('a');
  const stamp = new Date().toISOString().replace(/[-:]/g, '').slice(0, 15);
  link.href = URL.createObjectURL(blob);
  link.download = `marvok-requests-${stamp}.csv`;
  document.body.appendChild(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(link.href), 10000);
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
  if (stream.lostAt !== null) {
    scheduleRender();
    return;
  }
  fetchVisible(REFRESH_MS);
  if (detail.address) refreshInstrument(false);
  scheduleRender();
}, REFRESH_MS);
setInterval(refreshPlant, 2000);

// The plant's summary, its first rows and the event stream, all at once;
// an address after # (console#127.0.1.5) opens that instrument.
refreshPlant();
connectEvents();
resetTable();
const opened = decodeURIComponent(location.hash.slice(1));
if (/^\d{1,3}(\.\d{1,3}){3}$/.test(opened)) selectInstrument(opened);
window.addEventListener('hashchange', () => {
  const address = decodeURIComponent(location.hash.slice(1));
  if (/^\d{1,3}(\.\d{1,3}){3}$/.test(address)) selectInstrument(address, { reveal: true });
});
