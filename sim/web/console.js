// The simulator's console, wired together: the event stream feeds the
// session's events, the logs and the charts; the clocks redraw what changed
// and read the rows in view and the chosen instrument again; a restart of
// the simulator starts the views afresh. Each part lives in a module of its
// own (table.js, pane.js, settings.js, script.js, registers.js,
// requests.js, bulk.js, files.js); every change goes through the control
// API, and the page follows the API's event stream, so it shows what the
// simulator does, not what the page believes it asked for.
import { apiWithText } from './api.js';
import { formatTime } from './format.js';
import {
  REFRESH_MS, plant, series, seenAt, fetchVisible, resetTable, startTable, scheduleRender, onOpen,
} from './table.js';
import { drawTrend } from './trend.js';
import { connectEvents, isLost, setLink } from './stream.js';
import { keepEvent } from './session.js';
import { notePoints, keepTrend, forgetSeries } from './series.js';
import { detail, selectInstrument, refreshInstrument } from './pane.js';
import { logEvent, startLogAfresh, drawLogs } from './requests.js';
import { $ } from './ui.js';

let tableDirty = false;     // events arrived since the table was last drawn

function remember(event) {
  keepEvent(event);
  logEvent(event);
}

function onRequest(event) {
  event.kind = 'request';
  seenAt.set(event.instrument, Date.now());
  notePoints(event);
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
  const mark = {
    kind: 'break', t: Date.now(),
    text: `the simulator restarted (lost at ${formatTime(lostAt).slice(0, 8)}): earlier requests were another run's`,
  };
  keepEvent(mark);
  forgetSeries();
  seenAt.clear();
  startLogAfresh(mark);
}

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

// ---- the clocks ----------------------------------------------------------

setInterval(() => {
  if (tableDirty) {
    tableDirty = false;
    scheduleRender();
  }
  drawLogs();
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
setInterval(() => keepTrend(detail.address), 5000);
window.addEventListener('pagehide', () => keepTrend(detail.address));

// The plant's summary, its first rows and the event stream, all at once;
// an address after # (console#127.0.1.5) opens that instrument.
onOpen(selectInstrument);
refreshPlant();
connectEvents({ request: onRequest, connection: onConnection, back: onBack });
startTable();
const opened = decodeURIComponent(location.hash.slice(1));
if (/^\d{1,3}(\.\d{1,3}){3}$/.test(opened)) selectInstrument(opened);
window.addEventListener('hashchange', () => {
  const address = decodeURIComponent(location.hash.slice(1));
  if (/^\d{1,3}(\.\d{1,3}){3}$/.test(address)) selectInstrument(address, { reveal: true });
});
