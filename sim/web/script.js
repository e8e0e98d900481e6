// The chosen instrument's script of steps: one step a line, sent as the
// API's list; a refused step is named by its line, counted from 1.
import { api, instrumentPath } from './api.js';
import { formatTime, parseScript } from './format.js';
import { detail, fillNow } from './pane.js';
import { $, showResult } from './ui.js';

async function putScript({ steps, lines }) {
  const result = $('script-result');
  const address = detail.address;
  showResult(result, '', false);  // what shows is always the latest action's outcome
  try {
    const item = await api('PUT', `${instrumentPath(address)}/script`, undefined, steps);
    if (address !== detail.address) return;
    detail.item = item;
    fillNow(item);
    const said = steps.length ? `${steps.length} step(s) waiting for the next requests` : 'script cleared';
    showResult(result, `${said} on ${address} at ${formatTime(Date.now())}`, false);
  } catch (error) {
    if (address !== detail.address) return;
    // The API numbers the list's steps from 0; the page names the line.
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
