// The plant table: every instrument in a table that draws only the rows in
// view (a fixed row height, spacers above and below) and reads them from the
// API a block at a time; its filter, sort, keyboard and ticks. Opening an
// instrument is the pane's business: it registers itself with onOpen().
import { api, earlyAnswer } from './api.js';
import { formatValue, formatAgo, filterProblem } from './format.js';
import { clearCanvas, drawSparkline } from './chart.js';

const $ = (id) => document.getElementById(id);
let opener = () => {};
export function onOpen(open) {
  opener = open;
}

const ROW = 28;            // px; must match --row in console.css
const BLOCK = 100;         // instruments fetched per request
const OVERSCAN = 10;       // rows drawn beyond the visible ones
const RECENT_MS = 5000;    // "polled in the last seconds"
export const REFRESH_MS = 1000;  // the rows in view are read again this often

export const plant = {
  info: null,
  total: 0,
  filter: '',
  sort: '',
  faulted: false,           // quick filters: only the faulted ones,
  polled: false,            // only those polled in the last minute
  generation: 0,            // bumped when filter or sort change, so late pages are dropped
  blocks: new Map(),        // first index of a block -> { items, at, loading }
  selected: null,           // address shown in the instrument panel
  cursor: -1,               // row index the keyboard is on
  pendingOpen: -1,          // row to open once its page arrives
  ticked: new Set(),
  error: '',
  hold: false,              // the pointer is over the table: rows keep their places
};
export const series = new Map();   // address -> { fpm: [[t, v]...], f: [[t, v]...] }
export const seenAt = new Map();   // address -> when this page last saw it polled

// ---- the plant table -----------------------------------------------------

const scroller = $('table-scroll');
const rowsBody = $('plant-rows');
const topSpacer = document.createElement('tr');
const bottomSpacer = document.createElement('tr');
topSpacer.className = bottomSpacer.className = 'spacer';
topSpacer.setAttribute('aria-hidden', 'true');
bottomSpacer.setAttribute('aria-hidden', 'true');
topSpacer.appendChild(document.createElement('td')).colSpan = 10;
bottomSpacer.appendChild(document.createElement('td')).colSpan = 10;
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
  cell('client', 'client');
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
      opener(target.address, { reveal: true });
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
    const page = await api('GET', '/api/instruments', blockQuery(start));
    if (generation !== plant.generation) return;
    takePage(start, block, page);
    plant.error = '';
  } catch (error) {
    if (generation !== plant.generation) return;
    block.at = Date.now();
    plant.error = error.message;
    if (error.status === 400) plant.total = 0;
  } finally {
    block.loading = false;
    // The table's first rows are drawn at once, in the page's next frame.
    if (pool.length === 0) renderTable();
    else scheduleRender();
  }
}

const POLLED_MS = 60000;   // "polled in the last minute", on the simulator's clock
const blockQuery = (start) => ({
  offset: start, limit: BLOCK, filter: plant.filter, sort: plant.sort,
  faulted: plant.faulted ? 'true' : undefined, polled_within: plant.polled ? POLLED_MS : undefined,
});

// A page of the list from the API becomes the block at `start`.
function takePage(start, block, page) {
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
    opener(page.items[pending].address);
  }
  if (page.total !== plant.total && !held) {
    plant.total = page.total;
    // Pages cut against the old count may have shifted.
    for (const [other, entry] of plant.blocks) if (other !== start) entry.at = 0;
  }
}

// Fetches the blocks under the visible rows that are missing or stale.
export function fetchVisible(maxAge) {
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

export function resetTable() {
  plant.generation += 1;
  plant.blocks.clear();
  plant.total = 0;
  scroller.scrollTop = 0;
  plant.cursor = -1;
  plant.pendingOpen = -1;
  loadBlock(0, plant.generation);
}

// The first rows of a page just opened. Unlike resetTable() it touches no
// scroll position: that would make the browser lay the page out there and
// then, before its first rows could be drawn.
export function startTable() {
  try {
    // Come already (index.html asked for them first): drawn now, they are
    // in the page's first frame.
    const page = earlyAnswer('/api/instruments', blockQuery(0));
    if (page) {
      const block = {};
      plant.blocks.set(0, block);
      takePage(0, block, page);
      renderTable();
      return;
    }
  } catch (error) { /* refused: asked again below, which says why */ }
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

  const filtered = plant.filter || plant.faulted || plant.polled;
  const shown = filtered ? `${plant.total} matching` : `${plant.total} instruments`;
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
    for (const name of ['address', 'fpm', 'f', 'fault', 'requests', 'faults', 'last', 'client']) cells[name].textContent = '';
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
  cells.client.textContent = counters.last_client || '–';
  cells.client.title = counters.last_client || 'no request yet';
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
    if (item) opener(item.address);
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
// The orders that read from the top down as a list does; the others put
// the largest or the latest first.
const ASCENDING = new Set(['', 'fault', 'client']);
function setSort(value) {
  plant.sort = value;
  $('sort').value = value;
  for (const th of document.querySelectorAll('#plant-table th[data-sort]')) {
    if (th.dataset.sort === value) th.setAttribute('aria-sort', ASCENDING.has(value) ? 'ascending' : 'descending');
    else th.removeAttribute('aria-sort');
  }
  resetTable();
}
$('sort').addEventListener('change', () => setSort($('sort').value));
// The quick filters go to the API with the list, so that they hold on a
// plant of any size and count as the filter does.
$('only-faulted').addEventListener('change', () => {
  plant.faulted = $('only-faulted').checked;
  resetTable();
});
$('only-polled').addEventListener('change', () => {
  plant.polled = $('only-polled').checked;
  resetTable();
});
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
export function scheduleRender() {
  if (renderPending) return;
  renderPending = true;
  requestAnimationFrame(() => {
    renderPending = false;
    renderTable();
  });
}
