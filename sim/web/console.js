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
import { inputMayHaveChanged } from './registers.js';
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
  inputMayHaveChanged(event.instrument);
  tableDirty = true;
}

function onConnection(event) {
  event.kind = 'connection';
  remember(event);
}

// Back after a loss: the plant may be another one now, so nothing cached
// stays. Says whether the simulator had restarted, for the top line.
async function onBack(wasLost) {
  const restarted = await refreshPlant(wasLost);
  resetTable();
  if (detail.address) refreshInstrument(false);
  return restarted ? 'the simulator had restarted, a new run' : 'the simulator is back';
}

// A new run of the simulator: its connection numbers and counters begin
// again, so the log and the charts start afresh after a marked break; the
// CSV keeps both runs with the break between them.
function markRestart(lostAt) {
  const since = lostAt ? ` (lost at ${formatTime(lostAt).slice(0, 8)})` : '';
  const mark = {
    kind: 'break', t: Date.now(),
    text: `the simulator restarted${since}: earlier requests were another run's`,
  };
  keepEvent(mark);
  forgetSeries();
  seenAt.clear();
  startLogAfresh(mark);
}

let knownRun = null;  // the run of the simulator the views show

// Reads the plant's summary; another `run` than the one seen before is a
// restart of the simulator, whatever its seed, marked in the views at once.
// Says whether it was one.
async function refreshPlant(lostAt = null) {
  try {
    const { data: info, text } = await apiWithText('GET', '/api/plant');
    const seed = /"seed"\s*:\s*(-?\d+)/.exec(text);
    if (seed) info.seed = seed[1];
    plant.info = info;
    // While the stream is lost the run is not judged: the stream's return
    // (onBack) says whether the simulator restarted, and marks it once.
    const restarted = !isLost() && knownRun !== null && info.run !== knownRun;
    if (!isLost()) knownRun = info.run;
    if (restarted) markRestart(lostAt);
    const totals = info.totals || {};
    const since = Number.isFinite(info.started) ? `, running since ${formatTime(info.started).slice(0, 8)}` : '';
    $('plant-summary').textContent =
      `${info.instruments} instruments on port ${info.port}, seed ${info.seed}${since} · ` +
      `connections ${totals.connections_open} open, ${totals.connections_accepted} accepted · ` +
      `requests ${totals.requests}, faults ${totals.faults}`;
    return restarted;
  } catch (error) {
    if (error.status === 401) setLink('refused: open the address printed by marvok-sim, with its ?token=', 'lost');
    return false;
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
setInterval(() => refreshPlant(), 2000);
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
