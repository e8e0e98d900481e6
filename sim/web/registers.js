// The chosen instrument's registers: its input registers 0-9 as the latest
// read was served (read when their section opens and again after its
// requests, at most twice a second), and its holding registers 0-99, a grid
// of labelled fields, read when their section opens, written all at once,
// as words or as hex.
import { api, instrumentPath } from './api.js';
import { formatTime, formatValue } from './format.js';
import { detail, onChosen } from './pane.js';
import { $, showResult } from './ui.js';

// ---- holding registers ----------------------------------------------------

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

// ---- input registers ------------------------------------------------------

const INPUT_EVERY_MS = 500;
// What each input register holds: the two measurements as IEEE-754 singles,
// the low-order word in the lower register, as the library reads them.
const HOLDS = ['FPM, low-order word', 'FPM, high-order word', 'not used', 'not used', 'F, low-order word',
  'F, high-order word', 'not used', 'not used', 'not used', 'not used'];
const inputRead = { at: 0, timer: null };
const inputCells = [];
for (let register = 0; register < 10; register += 1) {
  const tr = document.createElement('tr');
  const th = document.createElement('th');
  th.scope = 'row';
  th.className = 'num';
  th.textContent = String(register);
  tr.appendChild(th);
  const cells = ['num', 'num hex', ''].map((className) => {
    const td = document.createElement('td');
    td.className = className;
    tr.appendChild(td);
    return td;
  });
  cells[2].textContent = HOLDS[register];
  inputCells.push(cells);
  $('input-rows').appendChild(tr);
}

// The float a pair of registers holds, low-order word first.
function pairValue(low, high) {
  const view = new DataView(new ArrayBuffer(4));
  view.setUint16(0, high);
  view.setUint16(2, low);
  return view.getFloat32(0);
}

function showInput(registers) {
  registers.forEach((word, i) => {
    const [decimal, hex, holds] = inputCells[i];
    decimal.textContent = String(word);
    hex.textContent = `0x${word.toString(16).padStart(4, '0')}`;
    holds.textContent = HOLDS[i];
  });
  inputCells[0][2].textContent = `${HOLDS[0]}: FPM ${formatValue(pairValue(registers[0], registers[1]))}`;
  inputCells[4][2].textContent = `${HOLDS[4]}: F ${formatValue(pairValue(registers[4], registers[5]))}`;
}

async function loadInput() {
  const address = detail.address;
  if (!address || !$('input').open) return;
  inputRead.at = Date.now();
  try {
    const answer = await api('GET', `${instrumentPath(address)}/input`);
    if (address !== detail.address) return;
    showInput(answer.registers);
    showResult($('input-result'), `read at ${formatTime(Date.now())}`, false);
  } catch (error) {
    if (address === detail.address) showResult($('input-result'), error.message, true);
  }
}

// A request to `address` may have changed what its input registers hold:
// the chosen instrument's are read again, at most every INPUT_EVERY_MS.
export function inputMayHaveChanged(address) {
  if (address !== detail.address || !$('input').open || inputRead.timer) return;
  const wait = Math.max(0, inputRead.at + INPUT_EVERY_MS - Date.now());
  inputRead.timer = setTimeout(() => {
    inputRead.timer = null;
    loadInput();
  }, wait);
}

$('input').addEventListener('toggle', loadInput);

// ---- another instrument chosen --------------------------------------------

onChosen(() => {
  for (const cells of inputCells) {
    cells[0].textContent = '';
    cells[1].textContent = '';
  }
  if ($('input').open) loadInput();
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
  showResult($('holding-result'), '', false);  // what shows is always the latest action's outcome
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
