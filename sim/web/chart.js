// The plant table's sparklines: a minute of the values served, FPM solid
// and F dashed, each on its own scale, said in words for a screen reader.
import { formatValue } from './format.js';

const SERIES_MS = 60000;   // the sparkline's minute

export function clearCanvas(canvas) {
  const context = canvas.getContext('2d');
  context.clearRect(0, 0, canvas.width, canvas.height);
  canvas.removeAttribute('aria-label');
}

// `entry` holds the instrument's points, { fpm: [[t, v]...], f: [[t, v]...] }.
export function drawSparkline(canvas, entry) {
  const ratio = window.devicePixelRatio || 1;
  const width = Math.round(104 * ratio);
  const height = Math.round(20 * ratio);
  if (canvas.width !== width || canvas.height !== height) {
    canvas.width = width;
    canvas.height = height;
  }
  const context = canvas.getContext('2d');
  context.clearRect(0, 0, width, height);
  const now = Date.now();
  const labels = [];
  if (entry) {
    // The page's own colours, so that the lines follow a dark page too.
    const style = getComputedStyle(canvas);
    drawLine(context, entry.fpm, now, width, height, ratio, style.getPropertyValue('--accent').trim(), [], 'FPM', labels);
    drawLine(context, entry.f, now, width, height, ratio, style.getPropertyValue('--chart-f').trim(), [3 * ratio, 2 * ratio], 'F',
      labels);
  }
  canvas.setAttribute('aria-label', labels.length ? labels.join('; ') : 'no values served in the last minute');
  canvas.title = canvas.getAttribute('aria-label');
}

function drawLine(context, points, now, width, height, ratio, colour, dash, name, labels) {
  const recent = points.filter(([t]) => now - t <= SERIES_MS);
  if (recent.length === 0) return;
  let low = Infinity;
  let high = -Infinity;
  for (const [, v] of recent) {
    if (!Number.isFinite(v)) continue;
    low = Math.min(low, v);
    high = Math.max(high, v);
  }
  if (low === Infinity) return;
  labels.push(`${name} ${formatValue(low)} to ${formatValue(high)}, ${recent.length} values`);
  const span = high - low || 1;
  const margin = 2 * ratio;
  context.beginPath();
  context.setLineDash(dash);
  context.lineWidth = ratio;
  context.strokeStyle = colour;
  let started = false;
  for (const [t, v] of recent) {
    if (!Number.isFinite(v)) continue;
    const x = width - ((now - t) / SERIES_MS) * width;
    const y = high === low ? height / 2 : margin + (1 - (v - low) / span) * (height - 2 * margin);
    if (started) context.lineTo(x, y);
    else context.moveTo(x, y);
    started = true;
  }
  if (recent.length === 1) context.lineTo(width, margin + (height - 2 * margin) / 2);
  context.stroke();
  context.setLineDash([]);
}
