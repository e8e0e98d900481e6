// The event stream: one EventSource on /api/events that never gives up
// (the browser's own retry stops on some failures), and the top line's word
// on the link to the simulator. While the link is lost the page is greyed.
import { apiUrl, api } from './api.js';
import { formatTime } from './format.js';

const RECONNECTED_MS = 10000;  // how long "reconnected" stays before "live"
const $ = (id) => document.getElementById(id);

const link = $('link-status');
const stream = { source: null, retry: 1000, lostAt: null, opened: false, dropped: 0, timer: null };
let handlers = { request() {}, connection() {}, back: async () => 'the simulator is back' };

let linkTimer = null;
export function setLink(text, state) {
  clearTimeout(linkTimer);
  link.textContent = text;
  link.title = text;
  link.className = `link ${state}`;
  document.body.classList.toggle('stale', state === 'lost');
}

// Follows the event stream for good: `on.request` and `on.connection` take
// each event, and `on.back(lostAt)` runs when the stream is back after a
// loss, saying what the top line adds to "reconnected".
export function connectEvents(on) {
  if (on) handlers = on;
  stream.timer = null;
  const source = new EventSource(apiUrl('/api/events'));
  stream.source = source;
  source.addEventListener('open', () => onStreamOpen(source));
  source.addEventListener('request', (message) => {
    try { handlers.request(JSON.parse(message.data)); } catch (error) { /* a malformed event is skipped */ }
  });
  source.addEventListener('connection', (message) => {
    try { handlers.connection(JSON.parse(message.data)); } catch (error) { /* skipped */ }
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
    stream.timer = setTimeout(() => connectEvents(), stream.retry);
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
  const what = await handlers.back(wasLost);
  setLink(`reconnected at ${formatTime(Date.now()).slice(0, 8)} (lost at ${formatTime(wasLost).slice(0, 8)}): ${what}`, 'live');
  // Said for a while, then plain "live" again.
  linkTimer = setTimeout(() => {
    if (stream.lostAt === null && stream.source === source) showLive();
  }, RECONNECTED_MS);
}

// Whether the simulator is lost: what the page shows is then as it was.
export function isLost() {
  return stream.lostAt !== null;
}
