// The session's files: the request log as CSV, and the plant as a plant
// file in --dump's form.
import { api, apiWithText } from './api.js';
import { formatTime, describeReply, connectionText } from './format.js';
import { session } from './session.js';
import { $, showResult, download } from './ui.js';

$('export-csv').addEventListener('click', () => {
  const quote = (value) => {
    const text = value === null || value === undefined ? '' : String(value);
    return /[",\n]/.test(text) ? `"${text.replace(/"/g, '""')}"` : text;
  };
  const lines = ['time_ms,time,instrument,connection,event,function,address,count,value,applied,reply'];
  for (const event of session.events) {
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
