// A fake clock for the page's timers. Unlike a plain tick, it lets every promise chain
// settle after each timer callback, as a browser's event loop does between tasks.
const realSetImmediate = globalThis.setImmediate;

export class FakeClock {
  now = 0;
  #timers = new Map();
  #nextId = 1;
  #order = 0;
  #saved = null;

  install() {
    this.#saved = {
      setTimeout: globalThis.setTimeout,
      clearTimeout: globalThis.clearTimeout,
      setInterval: globalThis.setInterval,
      clearInterval: globalThis.clearInterval,
      dateNow: Date.now,
    };
    globalThis.setTimeout = (fn, ms, ...args) => this.#add(fn, ms, args, false);
    globalThis.setInterval = (fn, ms, ...args) => this.#add(fn, ms, args, true);
    globalThis.clearTimeout = (id) => this.#timers.delete(id);
    globalThis.clearInterval = (id) => this.#timers.delete(id);
    Date.now = () => this.now;
  }

  uninstall() {
    if (!this.#saved) return;
    globalThis.setTimeout = this.#saved.setTimeout;
    globalThis.clearTimeout = this.#saved.clearTimeout;
    globalThis.setInterval = this.#saved.setInterval;
    globalThis.clearInterval = this.#saved.clearInterval;
    Date.now = this.#saved.dateNow;
    this.#saved = null;
    this.#timers.clear();
  }

  get pendingTimers() {
    return this.#timers.size;
  }

  #add(fn, ms, args, repeat) {
    const id = this.#nextId++;
    const delay = Math.max(0, Number(ms) || 0);
    this.#timers.set(id, { at: this.now + delay, delay, fn, args, repeat, order: this.#order++ });
    return id;
  }

  // Lets every settled promise chain run to its next real wait.
  async flush() {
    for (let i = 0; i < 8; i++) await new Promise((resolve) => realSetImmediate(resolve));
  }

  async advance(ms) {
    const end = this.now + ms;
    await this.flush();
    for (;;) {
      let nextId = null;
      let next = null;
      for (const [id, timer] of this.#timers) {
        if (timer.at > end) continue;
        if (!next || timer.at < next.at || (timer.at === next.at && timer.order < next.order)) {
          next = timer;
          nextId = id;
        }
      }
      if (!next) break;
      this.now = next.at;
      if (next.repeat) {
        next.at += Math.max(1, next.delay);
        next.order = this.#order++;
      } else {
        this.#timers.delete(nextId);
      }
      next.fn(...next.args);
      await this.flush();
    }
    this.now = end;
    await this.flush();
  }
}
