// The console's pure functions (sim/web/format.js) under node, without a
// browser: what the page says about replies, filters, scripts and values.
// The module is read as text and imported from a data: URL, so that any
// node from 18 on takes it as an ES module wherever it lies.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';

const source = readFileSync(new URL('../../sim/web/format.js', import.meta.url), 'utf8');
const format = await import(`data:text/javascript,${encodeURIComponent(source)}`);

// A request event as the API sends it, with `reply` the bytes in hex.
const request = (fn, reply, extra = {}) => ({ kind: 'request', function: fn, address: 0, count: 2, applied: 'serve', reply, ...extra });

// Replies and what the log's Value column says about them.
const replies = [
  // 12.5 is 0x41480000, sent low-order word first: 00 00 41 48
  { fn: 4, reply: '00 00 00 00 00 07 01 04 04 00 00 41 48', text: '12.500', value: 12.5 },
  // 350.0 is 0x43af0000
  { fn: 4, reply: '00 01 00 00 00 07 01 04 04 00 00 43 af', text: '350.000', value: 350 },
  // the library's "no connection" sentinel, 99999.0 = 0x47c34f80
  { fn: 4, reply: '00 01 00 00 00 07 01 04 04 4f 80 47 c3', text: '99999.000', value: 99999 },
  // an exception reply: function code with the high bit, then the code
  { fn: 4, reply: '00 01 00 00 00 03 01 84 04', text: 'exception 04', value: null },
  { fn: 3, reply: '00 01 00 00 00 03 01 83 02', text: 'exception 02', value: null },
  // nothing sent
  { fn: 4, reply: null, text: 'no reply', value: null },
  // function 3: the first registers as words, four at most
  { fn: 3, reply: '00 01 00 00 00 07 01 03 04 01 2c ff ff', text: '300 65535', value: null },
  { fn: 3, reply: '00 01 00 00 00 0d 01 03 0a 00 01 00 02 00 03 00 04 00 05', text: '1 2 3 4 …', value: null },
  { fn: 3, reply: '00 01 00 00 00 0b 01 03 08 00 01 00 02 00 03 00 04', text: '1 2 3 4', value: null },
  // a reply too short to hold a float
  { fn: 4, reply: '00 01 00 00 00 05 01 04 02 00 00', text: '–', value: null },
  // function 6 echoes: no value to show
  { fn: 6, reply: '00 01 00 00 00 06 01 06 00 0a 01 2c', text: '–', value: null },
];

test('each reply is described as the log shows it, floats in the library\'s word order', () => {
  for (const { fn, reply, text, value } of replies) {
    assert.deepEqual(format.describeReply(request(fn, reply)), { text, value }, reply);
  }
});

// Values as the table shows them.
const values = [
  [null, '–'], [undefined, '–'], [0, '0.000'], [-1.5, '-1.500'], [1e-4, '1.000e-4'], [2e9, '2.000e+9'],
  [Number.NaN, 'NaN'], [Number.POSITIVE_INFINITY, '+inf'], [Number.NEGATIVE_INFINITY, '-inf'], [999999999, '999999999.000'],
];

test('values read with 3 decimals, and the extremes in exponent form', () => {
  for (const [value, text] of values) assert.equal(format.formatValue(value), text, String(value));
});

// Filters: those the page sends to the API ('') and those it refuses itself.
const filters = [
  ['', ''], ['all', ''], ['*', ''], ['127.0.1.5', ''], ['127.0.1.', ''], ['127', ''], ['127.0.1.1-127.0.1.50', ''],
  // a range goes to the API, whose reason is exact
  ['127.0.1.50-127.0.1.1', ''],
  ['127.0.1.300', 'not an address'], ['abc', 'not an address'], ['127..1', 'not an address'],
  ['127.0.1.5.6', 'not an address'], ['1270.0.1', 'not an address'], [' 127', 'not an address'],
  ['127.0.1.255', ''], ['127.0.1.256', 'not an address'], ['127.0.1a', 'not an address'],
];

test('a filter that cannot start any address is named as such', () => {
  for (const [text, problem] of filters) {
    const said = format.filterProblem(text);
    if (problem) assert.match(said, new RegExp(problem), text);
    else assert.equal(said, '', text);
  }
});

test('a script reads one step a line, with each step\'s line counted from 1', () => {
  const { steps, lines } = format.parseScript('exception\n\n# a comment\nlate 500\nsplit:100\nraw 00 01 ff\nSERVE\nsometimes 3');
  assert.deepEqual(steps, [
    { step: 'exception' }, { step: 'late', ms: 500 }, { step: 'split', ms: 100 }, { step: 'raw', bytes: '00 01 ff' },
    { step: 'serve' }, { step: 'sometimes', ms: 3 },
  ]);
  assert.deepEqual(lines, [1, 4, 5, 6, 7, 8]);
  // A delay that is no number goes to the API as typed, for its reason.
  assert.deepEqual(format.parseScript('late soon').steps, [{ step: 'late', ms: 'soon' }]);
});

test('a served step is not a fault; any other applied is', () => {
  assert.equal(format.misbehaved({ applied: 'serve' }), false);
  assert.equal(format.misbehaved({ applied: 'step:serve' }), false);
  for (const applied of ['fault:silent', 'step:exception', 'fault:first-late:300']) {
    assert.equal(format.misbehaved({ applied }), true, applied);
  }
  assert.equal(format.connectionText({ state: 'open' }), 'connection opened');
  assert.equal(format.connectionText({ state: 'closed' }), 'connection closed');
});

test('times are local, to the millisecond', () => {
  const at = new Date(2026, 0, 2, 3, 4, 5, 6).getTime();
  assert.equal(format.formatTime(at), '03:04:05.006');
  assert.equal(format.formatAgo(null), 'never');
  assert.equal(format.formatAgo(Date.now() - 5500), '5 s ago');
  assert.equal(format.formatAgo(Date.now() - 125000), '2 min ago');
});

// A request's time is its arrival when the event has one; latency in ms,
// a dash when nothing was sent.
test('a request is timed by its arrival, and its latency said in ms', () => {
  assert.equal(format.eventTime({ t: 2000, received: 1300 }), 1300);
  assert.equal(format.eventTime({ t: 2000 }), 2000);
  assert.equal(format.eventTime({ t: 2000, received: null }), 2000);
  for (const [us, text] of [[null, '—'], [undefined, '—'], [0, '0.000'], [1234, '1.234'], [9999, '9.999'],
    [700412, '700.4'], [1500000, '1500.0']]) {
    assert.equal(format.formatLatency(us), text, String(us));
  }
});

// The confirmation's count: each address a plant file names once, ranges
// and lists and the plant's own listen counted as their union; a text that
// is no plant file this page can read is left to the API.
test('a plant file\'s instruments are counted once each', () => {
  const cases = [
    [{ instruments: [{ listen: '127.0.1.1' }, { listen: '127.0.1.2' }] }, 2],
    [{ instruments: [{ listen: '127.0.1.250-127.0.2.5' }] }, 12],
    [{ listen: '127.0.1.1-127.0.1.200', instruments: [{ listen: '127.0.1.1-127.0.1.50' }, { listen: ['127.0.1.51', '127.0.2.1'] }] }, 201],
    [{ instruments: [{ listen: '127.0.1.5-127.0.1.9' }, { listen: '127.0.1.7-127.0.1.12' }] }, 8],
    [{ instruments: [] }, 0],
    [{ instruments: [{ listen: '127.0.1.9-127.0.1.5' }] }, null],
    [{ instruments: [{ listen: '127.0.1.300' }] }, null],
    [{ instruments: [{ fpm: 3 }] }, null],
  ];
  for (const [plant, count] of cases) assert.equal(format.plantFileCount(JSON.stringify(plant)), count, JSON.stringify(plant));
  assert.equal(format.plantFileCount('{"instruments": ['), null);
  assert.equal(format.plantFileCount('7'), null);
});
