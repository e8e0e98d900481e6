// Changes to many instruments at once: one setting on the ticked rows or on
// a filter's instruments, and every fault off. Each asks first with its
// count, and says on how many it was done.
import { ApiError, api, instrumentPath, settingValue } from './api.js';
import { formatTime, filterProblem } from './format.js';
import { plant, fetchVisible, scheduleRender } from './table.js';
import { refreshInstrument } from './pane.js';
import { $, showResult } from './ui.js';

// Every fault of the plant off at once, after saying how many instruments.
$('clear-faults').addEventListener('click', async () => {
  const result = $('bulk-result');
  showResult(result, '', false);  // what shows is always the latest action's outcome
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
  showResult(result, '', false);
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
