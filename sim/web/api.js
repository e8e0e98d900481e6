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

export async function api(method, path, params, body) {
  return (await apiWithText(method, path, params, body)).data;
}

// The answer, and its text as sent: a seed is a 64-bit number, which a
// JavaScript number would round.
export async function apiWithText(method, path, params, body) {
  const init = { method, headers: {}, cache: 'no-store' };
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  let response;
  try {
    response = await fetch(apiUrl(path, params), init);
  } catch (error) {
    throw new ApiError(0, 'the simulator does not answer');
  }
  const text = await response.text();
  let data = null;
  try {
    data = text ? JSON.parse(text) : null;
  } catch (error) {
    data = null;
  }
  if (!response.ok) {
    const message = data && typeof data.error === 'string' ? data.error : `HTTP ${response.status} ${response.statusText}`;
    throw new ApiError(response.status, message, data && data.key);
  }
  return { data, text };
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
