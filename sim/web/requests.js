// The request logs as views: the chosen instrument's (paused, cleared and
// filtered on its own) and the plant's traffic, both drawn from the events
// the page has seen (session.js) at most four times a second.
import { logRows, newestMatching } from './log.js';
import { session } from './session.js';
import { onChosen } from './pane.js';
import { $ } from './ui.js';

const LOG_CAP = 1000;      // rows kept in one instrument's log
const log = { address: null, events: [], paused: false, unseen: 0, dirty: false };
const logBody = $('log-rows');

function renderLog() {
  log.dirty = false;
  const filter = $('log-filter').value.trim().toLowerCase();
  logBody.replaceChildren(logRows(newestMatching(log.events, filter), false));
  const held = log.paused && log.unseen ? `, paused: ${log.unseen} newer not shown` : (log.paused ? ', paused' : '');
  $('log-state').textContent = `${log.events.length} kept${held}`;
}

onChosen((address) => {
  log.address = address;
  log.events = session.events.filter((event) => event.instrument === address).slice(-LOG_CAP);
  log.unseen = 0;
  renderLog();
});

// An event of the chosen instrument joins its log.
export function logEvent(event) {
  if (event.instrument !== log.address) return;
  log.events.push(event);
  if (log.events.length > LOG_CAP) log.events.splice(0, log.events.length - LOG_CAP);
  if (log.paused) log.unseen += 1;
  log.dirty = true;
}

// Another run of the simulator: the instrument's log starts again from
// `mark`, the break.
export function startLogAfresh(mark) {
  if (!log.address) return;
  log.events = [mark];
  log.unseen = 0;
  renderLog();
}

$('log-pause').addEventListener('click', () => {
  log.paused = !log.paused;
  $('log-pause').setAttribute('aria-pressed', String(log.paused));
  $('log-pause').textContent = log.paused ? 'Resume' : 'Pause';
  log.unseen = 0;
  renderLog();
});
$('log-clear').addEventListener('click', () => {
  log.events = [];
  log.unseen = 0;
  renderLog();
});
$('log-filter').addEventListener('input', renderLog);
$('log-hex').addEventListener('change', () => {
  $('log-table').classList.toggle('show-hex', $('log-hex').checked);
});

// The plant's traffic: every event the page has seen, from every instrument.
function renderTraffic() {
  session.dirty = false;
  if (!$('traffic').open) return;
  const filter = $('traffic-filter').value.trim().toLowerCase();
  const rows = newestMatching(session.events, filter);
  $('traffic-rows').replaceChildren(logRows(rows, true));
  $('traffic-state').textContent = `${rows.length} shown of ${session.events.length} kept`;
}
$('traffic').addEventListener('toggle', renderTraffic);
$('traffic-filter').addEventListener('input', renderTraffic);

// Draws what changed since the last call; the page's clock calls it.
export function drawLogs() {
  if (session.dirty) renderTraffic();
  if (log.dirty && !log.paused) renderLog();
  else if (log.dirty && log.paused) {
    log.dirty = false;
    $('log-state').textContent = `${log.events.length} kept, paused: ${log.unseen} newer not shown`;
  }
  const dropped = session.dropped ? `, the ${session.dropped} oldest no longer kept` : '';
  $('session-count').textContent = `${session.events.length} events kept since this page opened${dropped}`;
}
