// What the page says about values, times, replies and scripts: pure
// functions of their arguments, the same in the page and in a unit test.
export function formatValue(value) {
  if (value === null || value === undefined) return '–';
  if (Number.isNaN(value)) return 'NaN';
  if (!Number.isFinite(value)) return value > 0 ? '+inf' : '-inf';
  const size = Math.abs(value);
  if (size !== 0 && (size >= 1e9 || size < 1e-3)) return value.toExponential(3);
  return value.toFixed(3);
}

export const pad = (n, width = 2) => String(n).padStart(width, '0');
export function formatTime(ms) {
  const d = new Date(ms);
  return `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}.${pad(d.getMilliseconds(), 3)}`;
}

// When an event happened: a request's arrival at the simulator (the event
// itself is made when its reply is sent, after any delay), else its time.
export const eventTime = (event) => (Number.isFinite(event.received) ? event.received : event.t);

// A reply's latency in microseconds, shown in ms; "—" when nothing was sent.
export function formatLatency(us) {
  if (us === null || us === undefined || !Number.isFinite(us)) return '—';
  return (us / 1000).toFixed(us < 10000 ? 3 : 1);
}

export function formatAgo(ms) {
  if (ms === null || ms === undefined) return 'never';
  const seconds = Math.max(0, (Date.now() - ms) / 1000);
  if (seconds < 1) return 'now';
  if (seconds < 60) return `${Math.floor(seconds)} s ago`;
  if (seconds < 3600) return `${Math.floor(seconds / 60)} min ago`;
  return formatTime(ms).slice(0, 8);
}

export function replyBytes(hex) {
  if (typeof hex !== 'string' || hex === '') return [];
  return hex.trim().split(/\s+/).map((pair) => parseInt(pair, 16));
}

// The reply's first register pair as the library reads it: the low-order
// word in the lower register, so bytes 10, 9, 12, 11 in little-endian order.
export function decodeFloat(bytes) {
  const view = new DataView(new ArrayBuffer(4));
  view.setUint8(0, bytes[10]);
  view.setUint8(1, bytes[9]);
  view.setUint8(2, bytes[12]);
  view.setUint8(3, bytes[11]);
  return view.getFloat32(0, true);
}

// What the log's value column says about one request event.
export function describeReply(event) {
  if (event.reply === null || event.reply === undefined) return { text: 'no reply', value: null };
  const bytes = replyBytes(event.reply);
  if (bytes.length >= 9 && (bytes[7] & 0x80)) {
    return { text: `exception ${pad(bytes[8].toString(16))}`, value: null };
  }
  if (bytes[7] === 4 && bytes.length >= 13) {
    const value = decodeFloat(bytes);
    return { text: formatValue(value), value };
  }
  if (bytes[7] === 3 && bytes.length >= 11) {
    const words = [];
    for (let i = 9; i + 1 < bytes.length && words.length < 4; i += 2) words.push((bytes[i] << 8) | bytes[i + 1]);
    return { text: words.join(' ') + (bytes.length > 17 ? ' …' : ''), value: null };
  }
  return { text: '–', value: null };
}

// The API matches a filter as the start of an address, so a typing slip
// ("127.0.1.300", "abc") would match nothing without a word: the page says
// what it cannot be instead. Ranges go to the API, whose reasons are exact.
export function filterProblem(text) {
  if (text === '' || text === 'all' || text === '*' || text.includes('-')) return '';
  const parts = text.split('.');
  if (parts[parts.length - 1] === '') parts.pop();
  const octets = parts.length <= 4 && parts.every((part) => /^\d{1,3}$/.test(part) && Number(part) <= 255);
  if (octets) return '';
  return `'${text}' is not an address, the start of one (127.0.1.) or a range (127.0.1.1-127.0.1.50)`;
}

const connectionWords = { open: 'connection opened', closed: 'connection closed' };
export const connectionText = (event) => connectionWords[event.state] || `connection ${event.state}`;
// A fault or a script step that misbehaves; step:serve answers as usual.
export const misbehaved = (event) => event.applied !== 'serve' && event.applied !== 'step:serve';

// Each step remembers its line (from 1, as an editor counts) for the
// API's reasons, which number the steps from 0.
export function parseScript(text) {
  const steps = [];
  const lines = [];
  text.split('\n').forEach((line, at) => {
    const trimmed = line.trim();
    if (trimmed === '' || trimmed.startsWith('#')) return;
    lines.push(at + 1);
    const match = /^([a-z-]+)(?:[\s:]+(.*))?$/i.exec(trimmed);
    if (!match) {
      steps.push({ step: trimmed });
      return;
    }
    const name = match[1].toLowerCase();
    const rest = (match[2] || '').trim();
    const step = { step: name };
    if (name === 'raw') step.bytes = rest;
    else if (rest !== '') step.ms = Number.isFinite(Number(rest)) ? Number(rest) : rest;
    steps.push(step);
  });
  return { steps, lines };
}

// How many instruments a plant file names (its `listen` and its entries'),
// each address counted once, or null when the text is no plant file this
// page can read (the API then judges it, in its own words).
export function plantFileCount(text) {
  let plant;
  try {
    plant = JSON.parse(text);
  } catch (error) {
    return null;
  }
  if (!plant || typeof plant !== 'object') return null;
  const spans = [];
  const take = (listen) => {
    for (const one of Array.isArray(listen) ? listen : [listen]) {
      if (typeof one !== 'string') return false;
      const [first, last = first] = one.split('-').map((part) => addressNumber(part.trim()));
      if (first === null || last === null || last < first) return false;
      spans.push([first, last]);
    }
    return true;
  };
  if (plant.listen !== undefined && !take(plant.listen)) return null;
  for (const entry of Array.isArray(plant.instruments) ? plant.instruments : []) {
    if (!entry || entry.listen === undefined || !take(entry.listen)) return null;
  }
  // Ranges may overlap: counted as their union.
  spans.sort((a, b) => a[0] - b[0]);
  let count = 0;
  let end = -1;
  for (const [first, last] of spans) {
    if (last <= end) continue;
    count += last - Math.max(first, end + 1) + 1;
    end = last;
  }
  return count;
}

function addressNumber(text) {
  const parts = text.split('.');
  if (parts.length !== 4 || !parts.every((part) => /^\d{1,3}$/.test(part) && Number(part) <= 255)) return null;
  return parts.reduce((number, part) => number * 256 + Number(part), 0);
}
