// The values each instrument served, taken from the replies in the event
// stream (never fresh draws), for the sparklines and the instrument's chart,
// with a mark where a fault or a script step applied. The chosen
// instrument's points are kept for the browser tab's session, so that a
// reload does not start its chart empty.
import { describeReply, misbehaved } from './format.js';
import { series } from './table.js';
import { TREND_MS } from './trend.js';

const SERIES_CAP = 1500;   // points kept per measurement and instrument
const KEPT = 'marvok-trend:';

// Keeps the newest minutes of `points` ([t, ...] in time order), at most SERIES_CAP.
function trim(points, now) {
  const cutoff = now - TREND_MS;
  let old = 0;
  while (old < points.length && points[old][0] < cutoff) old += 1;
  if (points.length - old > SERIES_CAP) old = points.length - SERIES_CAP;
  if (old) points.splice(0, old);
}

function seriesOf(address) {
  let entry = series.get(address);
  if (!entry) {
    entry = { fpm: [], f: [], marks: [] };
    series.set(address, entry);
  }
  return entry;
}

// A read of FPM (input registers 0-1) or F (4-5) adds the value its reply
// carried; a misbehaving answer adds a mark.
export function notePoints(event) {
  if (event.function === 4 && event.count >= 2 && (event.address === 0 || event.address === 4)) {
    const { value } = describeReply(event);
    if (value !== null) {
      const entry = seriesOf(event.instrument);
      const points = event.address === 0 ? entry.fpm : entry.f;
      points.push([event.t, value]);
      trim(points, event.t);
    }
  }
  if (misbehaved(event)) {
    const { marks } = seriesOf(event.instrument);
    marks.push([event.t, event.applied]);
    trim(marks, event.t);
  }
}

export function keepTrend(address) {
  const entry = address && series.get(address);
  if (!entry) return;
  try {
    sessionStorage.setItem(KEPT + address, JSON.stringify(entry));
  } catch (error) { /* storage full or refused: the chart is only not kept */ }
}

export function restoreTrend(address) {
  if (series.has(address)) return;
  try {
    const kept = JSON.parse(sessionStorage.getItem(KEPT + address) || 'null');
    if (kept && Array.isArray(kept.fpm)) series.set(address, { fpm: kept.fpm, f: kept.f || [], marks: kept.marks || [] });
  } catch (error) { /* a kept chart that does not read is dropped */ }
}

// Another run of the simulator: its points are not this one's.
export function forgetSeries() {
  series.clear();
  for (const key of Object.keys(sessionStorage)) if (key.startsWith(KEPT)) sessionStorage.removeItem(key);
}
