// Every event the page has seen since it opened, from every instrument: the
// plant's traffic and the CSV export read it, the instrument's log starts
// from it. Bounded: the oldest go first, and how many is said.
const SESSION_CAP = 100000;

export const session = {
  events: [],
  dropped: 0,      // the oldest no longer kept
  dirty: false,    // events arrived since the traffic was last drawn
};

export function keepEvent(event) {
  const { events } = session;
  events.push(event);
  session.dirty = true;
  // Trimmed a tenth at a time: one event at a time would move the whole
  // array on every event once it is full.
  if (events.length > SESSION_CAP + SESSION_CAP / 10) {
    const excess = events.length - SESSION_CAP;
    events.splice(0, excess);
    session.dropped += excess;
  }
}
