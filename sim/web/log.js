// The request logs' rows: one instrument's, and the whole plant's traffic
// (with an Instrument column). Events are drawn newest first, a screenful
// of hundreds at most, and the Show field keeps those whose words hold it.
// A request's time is when it arrived at the simulator, and its latency how
// long its reply took from there (a late reply shows its delay).
import {
  formatTime, describeReply, connectionText, misbehaved, replyBytes, eventTime, formatLatency,
} from './format.js';

export const LOG_SHOWN = 300;  // rows drawn at once

// The words a Show filter looks in: what the row says, and its bytes.
export function logText(event) {
  const at = `${formatTime(eventTime(event))} ${event.instrument || ''} ${event.client || ''}`;
  if (event.kind === 'break') return `${at} ${event.text}`;
  if (event.kind === 'connection') return `${at} conn ${event.connection} ${connectionText(event)}`;
  return `${at} conn ${event.connection} fn ${event.function} addr ${event.address} ` +
    `count ${event.count} ${describeReply(event).text} ${event.applied} ${formatLatency(event.latency_us)} ms ` +
    `${event.reply || ''}`;
}

// The newest events of `events` that hold `filter` (lower case), at most LOG_SHOWN.
export function newestMatching(events, filter) {
  const rows = [];
  for (let i = events.length - 1; i >= 0 && rows.length < LOG_SHOWN; i -= 1) {
    const event = events[i];
    if (filter && !logText(event).toLowerCase().includes(filter)) continue;
    rows.push(event);
  }
  return rows;
}

// The request's transaction id and unit id, from its header as the event
// gives them (there even when nothing was sent), or else the reply's.
function frameIds(event) {
  if (Number.isInteger(event.transaction) && Number.isInteger(event.unit)) {
    return `transaction ${event.transaction}, unit ${event.unit}`;
  }
  const bytes = replyBytes(event.reply);
  if (bytes.length < 7) return 'short header';
  return `transaction ${(bytes[0] << 8) | bytes[1]}, unit ${bytes[6]}`;
}

// The rows for `events`, newest first; `withInstrument` adds its column.
export function logRows(events, withInstrument) {
  const fragment = document.createDocumentFragment();
  const wide = withInstrument ? 1 : 0;
  for (const event of events) {
    const tr = document.createElement('tr');
    const cell = (text, className) => {
      const td = document.createElement('td');
      td.textContent = text;
      if (className) td.className = className;
      tr.appendChild(td);
      return td;
    };
    cell(formatTime(eventTime(event)));
    if (event.kind === 'break') {
      tr.className = 'break';
      cell(event.text).colSpan = 8 + wide;
    } else if (event.kind === 'connection') {
      tr.className = 'conn';
      if (withInstrument) cell(event.instrument);
      cell(String(event.connection), 'num');
      cell(connectionText(event)).colSpan = 6;
      cell(event.client || '–', 'client');
    } else {
      if (misbehaved(event)) tr.className = 'faulted';
      if (withInstrument) cell(event.instrument);
      cell(String(event.connection), 'num');
      cell(String(event.function), 'num');
      cell(String(event.address), 'num');
      cell(String(event.count), 'num');
      cell(describeReply(event).text, 'num');
      cell(event.applied, 'applied');
      cell(formatLatency(event.latency_us), 'num');
      cell(event.client || '–', 'client');
    }
    fragment.appendChild(tr);
    if (event.kind === 'request') {
      // The bytes on a line of their own under their request: beside it they
      // would run out of a pane of any laptop's width.
      const bytes = document.createElement('tr');
      bytes.className = 'bytes';
      bytes.appendChild(document.createElement('td'));
      const td = document.createElement('td');
      td.colSpan = 8 + wide;
      td.className = 'hex';
      const ids = Number.isInteger(event.transaction) || event.reply ? `${frameIds(event)} · ` : '';
      td.textContent = `${ids}${event.reply || '(nothing sent)'}`;
      bytes.appendChild(td);
      fragment.appendChild(bytes);
    }
  }
  return fragment;
}
