// What the page's parts share about the page itself: finding an element,
// saying the outcome of a change beside its button, and saving a file.
export const $ = (id) => document.getElementById(id);

// A result line: green when done, red with the API's words when refused.
export function showResult(element, text, isError) {
  element.textContent = text;
  element.classList.toggle('error', Boolean(isError));
  element.classList.toggle('done', !isError && text !== '');
}

// Saves `text` as NAME-TIME.EXT through the browser's own download.
export function download(text, name, ext, type) {
  const blob = new Blob([text], { type });
  const link = document.createElement('a');
  const stamp = new Date().toISOString().replace(/[-:]/g, '').slice(0, 15);
  link.href = URL.createObjectURL(blob);
  link.download = `${name}-${stamp}.${ext}`;
  document.body.appendChild(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(link.href), 10000);
}
