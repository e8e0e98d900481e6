// The chosen instrument's holding registers 0-99: a grid of labelled
// fields, read when the section opens, written all at once, as words or
// as hex.
import { api, instrumentPath } from './api.js';
import { formatTime } from './format.js';
import { detail, onChosen } from './pane.js';
import { $, showResult } from './ui.js';

const holdingGrid = $('holding-grid');
const holdingInputs = [];
holdingGrid.appendChild(document.createElement('span'));
for (let col = 0; col < 10; col += 1) {
  const label = document.createElement('span');
  label.className = 'col';
  label.textContent = `+${col}`;
  label.setAttribute('aria-hidden', 'true');
  holdingGrid.appendChild(label);
}
for (let row = 0; row < 10; row += 1) {
  const label = document.createElement('span');
  label.textContent = String(row * 10);
  label.setAttribute('aria-hidden', 'true');
  holdingGrid.appendChild(label);
  for (let col = 0; col < 10; col += 1) {
    const input = document.createElement('input');
    input.inputMode = 'numeric';
    input.setAttribute('aria-label', `holding register ${row * 10 + col}`);
    holdingGrid.appendChild(input);
    holdingInputs.push(input);
  }
}

// A register as a word (decimal) or, with "hex" ticked, as 0x and four hex
// digits; either form is read back, and anything else goes to the API as typed.
function registerText(value) {
  return $('holding-hex').checked && Number.isInteger(value) ? `0x${value.toString(16).padStart(4, '0')}` : String(value);
}
function registerValue(text) {
  const trimmed = text.trim();
  if (/^0x[0-9a-f]+$/i.test(trimmed)) return parseInt(trimmed.slice(2), 16);
  return trimmed !== '' && Number.isFinite(Number(trimmed)) ? Number(trimmed) : trimmed;
}
$('holding-hex').addEventListener('change', () => {
  for (const input of holdingInputs) input.value = registerText(registerValue(input.value));
});

async function loadHolding() {
  const address = detail.address;
  try {
    const answer = await api('GET', `${instrumentPath(address)}/holding`);
    if (address !== detail.address) return;
    answer.registers.forEach((value, i) => {
      holdingInputs[i].value = registerText(value);
    });
    showResult($('holding-result'), `read at ${formatTime(Date.now())}`, false);
  } catch (error) {
    showResult($('holding-result'), error.message, true);
  }
}

onChosen(() => {
  for (const input of holdingInputs) {
    input.value = '';
    input.removeAttribute('aria-invalid');
  }
  if ($('holding').open) loadHolding();
});

$('holding').addEventListener('toggle', () => {
  if ($('holding').open && detail.address) loadHolding();
});
$('holding-reload').addEventListener('click', loadHolding);
$('holding-form').addEventListener('submit', async (event) => {
  event.preventDefault();
  const address = detail.address;
  const registers = holdingInputs.map((input) => registerValue(input.value));
  for (const input of holdingInputs) input.removeAttribute('aria-invalid');
  try {
    await api('PUT', `${instrumentPath(address)}/holding`, undefined, { first: 0, values: registers });
    showResult($('holding-result'), `written on ${address} at ${formatTime(Date.now())}`, false);
  } catch (error) {
    // The API names the list, not the register: each field whose value is
    // not what its hint asks for is marked.
    const bad = registers.flatMap((value, i) => (Number.isInteger(value) && value >= 0 && value <= 65535 ? [] : [i]));
    for (const i of bad) holdingInputs[i].setAttribute('aria-invalid', 'true');
    const which = bad.length ? ` (register ${bad.join(', ')})` : '';
    showResult($('holding-result'), `refused on ${address}: ${error.message}${which}`, true);
    if (bad.length) holdingInputs[bad[0]].focus();
  }
});
