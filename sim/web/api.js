// The control API as the page uses it: every call carries the page's token
// (an EventSource cannot send headers, so it travels in the query), and a
// refusal comes back as an ApiError with the API's own words.
export const NUMERIC_KEYS = new Set(['fpm', 'f', 'fault-rate']);
export const SETTING_KEYS = ['fpm', 'fpm-wave', 'fpm-noise', 'f', 'f-wave', 'f-noise', 'fault', 'fault-rate'];

const token = new URLSearchParams(location.search).get('token');

export class ApiError extends Error {
  constructor(status, message, key) {
    super(message);
    this.status = status;
    this.key = key;
  }
}

export function apiUrl(path, params) {
  const query = new URLSearchParams();
  for (const [name, value] of Object.entries(params || {})) {
    if (value !== undefined && value !== null && value !== '') query.set(name, value);
  }
  // EventSource cannot send headers, so the token always travels in the query.
  if (token) query.set('token', token);
  const text = query.toString();
  return text ? `${path}?${text}` : path;
}

// An answer index.html asked for before the page was read, taken once.
function takeEarly(url) {
  const asked = window.marvokEarly;
  if (!asked || !(url in asked)) return null;
  const entry = asked[url];
  delete asked[url];
  return entry;
}

// The answer as { ok, status, statusText, text }.
async function send(url, init) {
  const response = await fetch(url, init);
  return { ok: response.ok, status: response.status, statusText: response.statusText, text: await response.text() };
}

// The answer's data and its text, or its refusal as an ApiError.
function judge(answer) {
  const { text } = answer;
  let data = null;
  try {
    data = text ? JSON.parse(text) : null;
  } catch (error) {
    data = null;
  }
  if (!answer.ok) {
    const message = data && typeof data.error === 'string' ? data.error : `HTTP ${answer.status} ${answer.statusText}`;
    throw new ApiError(answer.status, message, data && data.key);
  }
  return { data, text };
}

export async function api(method, path, params, body) {
  return (await apiWithText(method, path, params, body)).data;
}

// The answer, and its text as sent: a seed is a 64-bit number, which a
// JavaScript number would round.
export async function apiWithText(method, path, params, body) {
  const init = { method, headers: {}, cache: 'no-store' };
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    // A text is sent as it is (a plant file, judged by the API as written).
    init.body = typeof body === 'string' ? body : JSON.stringify(body);
  }
  const url = apiUrl(path, params);
  const early = method === 'GET' ? takeEarly(url) : null;
  let answer;
  try {
    answer = await (early ? early.answer : send(url, init));
  } catch (error) {
    throw new ApiError(0, 'the simulator does not answer');
  }
  return judge(answer);
}

// The data of a GET that index.html asked for early, if its answer has
// come already (else null, and it stays for apiWithText to wait on).
export function earlyAnswer(path, params) {
  const asked = window.marvokEarly;
  const url = apiUrl(path, params);
  if (!asked || !asked[url] || !asked[url].done) return null;
  return judge(takeEarly(url).done).data;
}

export const instrumentPath = (address) => `/api/instruments/${encodeURIComponent(address)}`;

// A setting typed in a text field: the numeric ones go as JSON numbers when
// they read as one; anything else goes as typed, so that the API's own
// parser judges it and its message is the one shown.
export function settingValue(key, text) {
  let trimmed = text.trim();
  // "late 1500" as the script spells it: the setting's form is late:1500.
  if (key === 'fault') trimmed = trimmed.replace(/^((?:first-)?(?:late|split))\s+(\d+)$/i, '$1:$2');
  if (NUMERIC_KEYS.has(key) && trimmed !== '' && Number.isFinite(Number(trimmed))) return Number(trimmed);
  return trimmed;
}
