// One instrument's pane: which instrument is chosen, its values now and
// last served, its settings fields as the API has them, and the edits not
// applied yet, kept per instrument while another one is shown. The pane's
// other parts (settings.js, script.js, registers.js, requests.js) follow
// the choice through onChosen().
import { SETTING_KEYS, api, instrumentPath } from './api.js';
import { formatValue, formatTime } from './format.js';
import { plant, series, scheduleRender } from './table.js';
import { drawTrend } from './trend.js';
import { restoreTrend } from './series.js';
import { $, showResult } from './ui.js';

export const detail = { address: null, item: null, edited: new Set() };
// Edits not applied yet, kept per instrument while another one is shown:
// address -> { settings: {key: text}, script: text }.
const drafts = new Map();
const chosen = [];

// `follow(address)` runs each time another instrument is chosen, before its
// figures are read.
export function onChosen(follow) {
  chosen.push(follow);
}

export const settingsInput = (key) => $(`set-${key}`);

export function fillSettings(item) {
  for (const key of SETTING_KEYS) {
    const input = settingsInput(key);
    const value = item.settings ? item.settings[key] : undefined;
    input.value = value === undefined ? '' : String(value);
    input.removeAttribute('aria-invalid');
  }
  detail.edited.clear();
}

// The settings form takes edits only once the chosen instrument's settings
// are read: before that its fields would show another instrument's, or
// an edit would be overwritten by the read.
function settingsReady(ready) {
  for (const key of SETTING_KEYS) settingsInput(key).disabled = !ready;
  $('settings-apply').disabled = !ready;
  $('settings').setAttribute('aria-busy', String(!ready));
}

export function fillNow(item) {
  $('inst-fpm').textContent = formatValue(item.now ? item.now.fpm : null);
  $('inst-f').textContent = formatValue(item.now ? item.now.f : null);
  const counters = item.counters || {};
  $('inst-requests').textContent = String(counters.requests ?? '–');
  $('inst-faults').textContent = String(counters.faults ?? '–');
  $('inst-conns').textContent = String(counters.connections_open ?? '–');
  $('inst-script-left').textContent = String(item.script_left ?? '–');
  $('inst-client').textContent = counters.last_client || 'none yet';
  showServed();
}

// The last value a host was served beside "now" (what a read would get):
// the two differ by the wave and the noise. The newer of the replies this
// page saw and the simulator's own record, which also knows the reads made
// before the page opened.
function showServed() {
  const entry = detail.address && series.get(detail.address);
  const kept = detail.item && detail.item.served;
  for (const name of ['fpm', 'f']) {
    const points = entry ? entry[name] : [];
    let last = points.length ? points[points.length - 1] : null;
    const record = kept && kept[name];
    if (record && (!last || record.t > last[0])) last = [record.t, record.value];
    $(`inst-${name}-served`).textContent = last ? `served ${formatValue(last[1])} at ${formatTime(last[0]).slice(0, 8)}` : 'none served yet';
  }
}

function saveDraft() {
  if (!detail.address) return;
  const settings = {};
  for (const key of detail.edited) settings[key] = settingsInput(key).value;
  const script = $('script-text').value;
  if (Object.keys(settings).length || script.trim() !== '') drafts.set(detail.address, { settings, script });
  else drafts.delete(detail.address);
}

function showDraftCount() {
  const others = [...drafts.keys()].filter((address) => address !== detail.address);
  $('drafts').textContent = others.length ? `Changes not applied yet on ${others.join(', ')}` : '';
}

// Shows one instrument from its heading down; `reveal` brings the pane
// into view when it is below the table (a narrow window).
export async function selectInstrument(address, { reveal = false } = {}) {
  if (detail.address === address) {
    if (reveal) revealPane();
    return;
  }
  saveDraft();
  plant.selected = address;
  detail.address = address;
  detail.item = null;
  for (const key of SETTING_KEYS) settingsInput(key).value = '';
  detail.edited.clear();
  settingsReady(false);
  if (location.hash !== `#${address}`) history.replaceState(null, '', `#${address}`);
  for (const element of document.querySelectorAll('.inst-name')) element.textContent = address;
  $('inst-address').textContent = address;
  $('inst-body').hidden = false;
  // Nothing said about the instrument shown before stays.
  for (const element of $('inst-body').querySelectorAll('.result')) showResult(element, '', false);
  for (const follow of chosen) follow(address);
  scheduleRender();
  $('instrument').scrollTop = 0;
  if (reveal) revealPane();
  restoreTrend(address);
  drawTrend($('trend'), series.get(address));
  const draft = drafts.get(address);
  drafts.delete(address);
  $('script-text').value = draft ? draft.script : '';
  await refreshInstrument(true);
  if (address !== detail.address) return;
  if (draft) {
    for (const [key, text] of Object.entries(draft.settings)) {
      settingsInput(key).value = text;
      detail.edited.add(key);
    }
    showResult($('settings-result'), `kept your changes not applied yet on ${address}`, false);
  }
  showDraftCount();
}

function revealPane() {
  const heading = $('instrument-title').getBoundingClientRect();
  if (heading.top < 0 || heading.top > window.innerHeight - 40) $('instrument').scrollIntoView({ block: 'start' });
}

// Reads the chosen instrument again. Fields being edited are left alone;
// the others follow changes made elsewhere (`refillForm` refills them all).
export async function refreshInstrument(refillForm) {
  const address = detail.address;
  if (!address) return;
  try {
    const item = await api('GET', instrumentPath(address));
    if (address !== detail.address) return;
    const first = detail.item === null;
    detail.item = item;
    fillNow(item);
    if (refillForm || first) fillSettings(item);
    else {
      for (const key of SETTING_KEYS) {
        if (detail.edited.has(key)) continue;
        const input = settingsInput(key);
        if (document.activeElement === input) continue;
        const value = item.settings ? item.settings[key] : undefined;
        input.value = value === undefined ? '' : String(value);
      }
    }
    settingsReady(true);
  } catch (error) {
    if (address === detail.address && refillForm) showResult($('settings-result'), error.message, true);
  }
}
