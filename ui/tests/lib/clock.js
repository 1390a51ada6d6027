'use strict';
// Timers run by hand for the page tests: advance(ms) fires what falls due, in order, and the
// timers those callbacks start when they fall due within the same advance.

function fakeClock() {
  let now = 0;
  let next = 1;
  const due = new Map();
  return {
    setTimeout: (fn, ms) => {
      due.set(next, { at: now + (ms || 0), fn });
      return next++;
    },
    clearTimeout: (id) => due.delete(id),
    advance(ms) {
      const until = now + ms;
      for (;;) {
        const ready = [...due.entries()].filter(([, t]) => t.at <= until).sort((a, b) => a[1].at - b[1].at)[0];
        if (!ready) break;
        due.delete(ready[0]);
        now = ready[1].at;
        ready[1].fn();
      }
      now = until;
    },
    pending: () => due.size,
    now: () => now,
  };
}

module.exports = { fakeClock };
