// One instrument's chart: FPM and F as served over the last minutes, each on
// an axis of its own, with a mark where a fault or a script step applied.
// Chart.js draws it (Debian's libjs-chart.js, which the build puts in the
// page as text, run here the first time a chart is drawn, as window.Chart);
// the points are the values in the replies the page saw, never fresh draws.
import { formatValue, formatTime } from './format.js';

export const TREND_MS = 5 * 60000;
let chart = null;

function colours(canvas) {
  const style = getComputedStyle(canvas);
  const take = (name) => style.getPropertyValue(name).trim();
  return { fpm: take('--accent'), f: take('--chart-f'), bad: take('--bad'), ink: take('--muted'), grid: take('--rule') };
}

function create(canvas) {
  const c = colours(canvas);
  const line = (label, axis, colour, dash) => ({
    label, yAxisID: axis, data: [], borderColor: colour, backgroundColor: colour, borderWidth: 1.5, borderDash: dash,
    pointRadius: 0, pointHitRadius: 4,
  });
  return new window.Chart(canvas, {
    type: 'line',
    data: {
      datasets: [line('FPM', 'fpm', c.fpm, []), line('F', 'f', c.f, [4, 3]), {
        label: 'fault or step', type: 'scatter', yAxisID: 'marks', data: [], pointStyle: 'triangle', pointRadius: 4,
        borderColor: c.bad, backgroundColor: c.bad,
      }],
    },
    options: {
      animation: false,
      responsive: true,
      maintainAspectRatio: false,
      parsing: false,
      interaction: { mode: 'nearest', intersect: false },
      scales: {
        x: { type: 'linear', ticks: { color: c.ink, maxTicksLimit: 6, callback: (value) => formatTime(value).slice(0, 8) },
          grid: { color: c.grid } },
        fpm: { position: 'left', title: { display: true, text: 'FPM', color: c.fpm }, ticks: { color: c.ink },
          grid: { color: c.grid } },
        f: { position: 'right', title: { display: true, text: 'F', color: c.f }, ticks: { color: c.ink },
          grid: { drawOnChartArea: false } },
        marks: { display: false, min: 0, max: 1 },
      },
      plugins: {
        legend: { labels: { color: c.ink, boxWidth: 12 } },
        tooltip: {
          callbacks: {
            title: (items) => formatTime(items[0].parsed.x),
            label: (item) => (item.dataset.yAxisID === 'marks' ? item.raw.applied
              : `${item.dataset.label} ${formatValue(item.parsed.y)}`),
          },
        },
      },
    },
  });
}

function describe(points, name) {
  if (points.length === 0) return `${name}: no values`;
  let low = Infinity;
  let high = -Infinity;
  for (const { y } of points) {
    low = Math.min(low, y);
    high = Math.max(high, y);
  }
  return `${name} ${formatValue(low)} to ${formatValue(high)}, ${points.length} values`;
}

// Draws `entry` ({ fpm, f: [[t, v]...], marks: [[t, applied]...] }) for the
// minutes up to `now`; the canvas's label says the same in words.
export function drawTrend(canvas, entry, now = Date.now()) {
  if (!window.Chart) {
    const library = document.getElementById('chart-library');
    if (!library) return;
    const script = document.createElement('script');
    script.textContent = library.textContent;
    document.head.appendChild(script);
    if (!window.Chart) return;
  }
  if (!chart) chart = create(canvas);
  const from = now - TREND_MS;
  const points = (list) => (list || []).filter(([t, v]) => t >= from && Number.isFinite(v)).map(([x, y]) => ({ x, y }));
  const fpm = points(entry && entry.fpm);
  const f = points(entry && entry.f);
  const marks = ((entry && entry.marks) || []).filter(([t]) => t >= from).map(([x, applied]) => ({ x, y: 0.94, applied }));
  chart.data.datasets[0].data = fpm;
  chart.data.datasets[1].data = f;
  chart.data.datasets[2].data = marks;
  chart.options.scales.x.min = from;
  chart.options.scales.x.max = now;
  chart.update('none');
  canvas.setAttribute('aria-label',
    `the last 5 minutes: ${describe(fpm, 'FPM')}; ${describe(f, 'F')}; ${marks.length} fault or step marks`);
}
