// The chosen instrument's settings: the form (only the fields changed are
// sent), the one-click fault buttons, and the undo of the last change made
// to one instrument. Each confirmation names the instrument.
import { SETTING_KEYS, api, instrumentPath, settingValue } from './api.js';
import { formatTime } from './format.js';
import { fetchVisible } from './table.js';
import { detail, settingsInput, fillSettings, fillNow } from './pane.js';
import { $, showResult } from './ui.js';

for (const key of SETTING_KEYS) {
  settingsInput(key).addEventListener('input', () => detail.edited.add(key));
}

// The last change made to one instrument, to undo: its settings as they were.
let lastChange = null;
function previousSettings(keys) {
  const settings = (detail.item && detail.item.settings) || {};
  return Object.fromEntries(keys.filter((key) => key in settings).map((key) => [key, settings[key]]));
}
function rememberChange(address, before) {
  lastChange = Object.keys(before).length ? { address, before } : null;
  const button = $('undo');
  button.hidden = lastChange === null;
  if (lastChange) button.textContent = `Undo ${Object.keys(before).join(', ')} on ${address}`;
}
$('undo').addEventListener('click', async () => {
  if (!lastChange) return;
  const { address, before } = lastChange;
  const result = $('settings-result');
  showResult(result, '', false);  // what shows is always the latest action's outcome
  try {
    const item = await api('PATCH', instrumentPath(address), undefined, before);
    rememberChange(address, {});
    if (address === detail.address) {
      detail.item = item;
      fillSettings(item);
      fillNow(item);
    }
    showResult(result, `undone on ${address}: ${Object.keys(before).join(', ')} as before, at ${formatTime(Date.now())}`, false);
    fetchVisible(0);
  } catch (error) {
    showResult(result, `refused on ${address}: ${error.message}`, true);
  }
});

// One click, one fault: the buttons above the settings set the chosen
// instrument's fault and nothing else.
for (const button of document.querySelectorAll('#quick-faults button[data-fault]')) {
  button.addEventListener('click', async () => {
    const address = detail.address;
    const fault = button.dataset.fault;
    const result = $('settings-result');
    showResult(result, '', false);
    try {
      const before = previousSettings(['fault']);
      const item = await api('PATCH', instrumentPath(address), undefined, { fault });
      rememberChange(address, before);
      if (address !== detail.address) return;
      detail.item = item;
      detail.edited.delete('fault');
      settingsInput('fault').value = item.settings.fault;
      fillNow(item);
      showResult(result, `fault ${fault} set on ${address} at ${formatTime(Date.now())}`, false);
      fetchVisible(0);
    } catch (error) {
      if (address === detail.address) showResult(result, `refused on ${address}: ${error.message}`, true);
    }
  });
}

$('settings').addEventListener('submit', async (event) => {
  event.preventDefault();
  const result = $('settings-result');
  if (!detail.item) return;
  showResult(result, '', false);
  const body = {};
  for (const key of SETTING_KEYS) {
    const input = settingsInput(key);
    input.removeAttribute('aria-invalid');
    const old = detail.item.settings ? detail.item.settings[key] : undefined;
    if (input.value.trim() !== String(old ?? '')) body[key] = settingValue(key, input.value);
  }
  const keys = Object.keys(body);
  if (keys.length === 0) {
    showResult(result, 'nothing changed', false);
    return;
  }
  const address = detail.address;
  try {
    const before = previousSettings(Object.keys(body));
    const item = await api('PATCH', instrumentPath(address), undefined, body);
    rememberChange(address, before);
    if (address !== detail.address) return;
    detail.item = item;
    fillSettings(item);
    fillNow(item);
    showResult(result, `applied ${keys.join(', ')} on ${address} at ${formatTime(Date.now())}`, false);
    fetchVisible(0);
  } catch (error) {
    if (address !== detail.address) return;
    showResult(result, `refused on ${address}: ${error.message}`, true);
    if (error.key && SETTING_KEYS.includes(error.key)) {
      const input = settingsInput(error.key);
      input.setAttribute('aria-invalid', 'true');
      input.focus();
    }
  }
});

$('settings-revert').addEventListener('click', () => {
  if (detail.item) fillSettings(detail.item);
  showResult($('settings-result'), '', false);
});
