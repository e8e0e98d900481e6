// The session's files: the request log as CSV, the plant as a plant file
// in --dump's form, and a plant file loaded into the running simulator.
import { api, apiWithText } from './api.js';
import {
  formatTime, describeReply, connectionText, eventTime, formatLatency, plantFileCount,
} from './format.js';
import { fetchVisible } from './table.js';
import { refreshInstrument } from './pane.js';
import { session } from './session.js';
import { $, showResult, download } from './ui.js';

$('export-csv').addEventListener('click', () => {
  const quote = (value) => {
    const text = value === null || value === undefined ? '' : String(value);
    return /[",\n]/.test(text) ? `"${text.replace(/"/g, '""')}"` : text;
  };
  // A request's time is its arrival, as in the page's logs; its latency in
  // ms, "—" when nothing was sent.
  const lines = ['time_ms,time,instrument,connection,event,function,address,count,value,applied,reply,client,latency_ms'];
  for (const event of session.events) {
    const at = eventTime(event);
    const time = new Date(at).toISOString();
    if (event.kind === 'break') {
      lines.push([at, time, '', '', event.text, '', '', '', '', '', '', '', ''].map(quote).join(','));
    } else if (event.kind === 'connection') {
      lines.push([at, time, event.instrument, event.connection, connectionText(event), '', '', '', '', '', '',
        event.client, ''].map(quote).join(','));
    } else {
      // The value as the page shows it, a float with every digit it has.
      const { value, text } = describeReply(event);
      lines.push([at, time, event.instrument, event.connection, 'request', event.function, event.address,
        event.count, value === null ? text : value, event.applied, event.reply, event.client,
        Number.isFinite(event.latency_us) ? formatLatency(event.latency_us) : ''].map(quote).join(','));
    }
  }
  download(`${lines.join('\n')}\n`, 'marvok-requests', 'csv', 'text/csv');
});

// The plant as a plant file, in --dump's form, which --config reads back:
// its port, its seed (copied as the API's text, every digit of 64 bits) and
// every instrument's settings as they are now. The limits (time-outs, the
// connection cap) are not in the API, so the file leaves them to the
// defaults or the flags.
$('export-plant').addEventListener('click', async () => {
  const result = $('session-result');
  showResult(result, '', false);  // what shows is always the latest action's outcome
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

// A plant file into the running simulator: every instrument it names takes
// its settings and script, all or nothing. Asked first with the count; the
// API's answer, or its refusal in its own words, is shown.
$('load-plant').addEventListener('submit', async (event) => {
  event.preventDefault();
  const result = $('session-result');
  showResult(result, '', false);
  const file = $('plant-file').files[0];
  if (!file) {
    showResult(result, 'choose a plant file first', true);
    $('plant-file').focus();
    return;
  }
  try {
    const text = await file.text();
    const count = plantFileCount(text);
    const what = count === null ? `${file.name}, which this page cannot count,` : `${file.name}, which changes ${count} instrument(s),`;
    if (!window.confirm(`Load ${what} into the running simulator?`)) {
      showResult(result, 'nothing changed', false);
      return;
    }
    const answer = await api('PATCH', '/api/plant', undefined, text);
    const kept = answer.not_applied && answer.not_applied.length
      ? `; not applied while it runs: ${answer.not_applied.join(', ')}` : '';
    showResult(result, `${file.name} loaded at ${formatTime(Date.now())}: ${answer.changed} instrument(s) changed${kept}`, false);
    $('plant-file').value = '';
    fetchVisible(0);
    refreshInstrument(false);
  } catch (error) {
    showResult(result, `${file.name} refused: ${error.message}`, true);
  }
});
