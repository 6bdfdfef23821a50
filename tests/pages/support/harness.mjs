// Loads the real bootstrap document into jsdom and runs the real page modules against
// it, with the shell's page bridge, the network and the clock replaced by fakes.
import { register } from "node:module";
import { readFileSync } from "node:fs";
import { JSDOM } from "jsdom";
import { FakeClock } from "./clock.mjs";

register("./fresh-modules.mjs", import.meta.url);

export const BOOTSTRAP_DIR = new URL("../../../bootstrap/", import.meta.url);
const INDEX_HTML = readFileSync(new URL("index.html", BOOTSTRAP_DIR), "utf8");
export const SHOP_MARKER = "velm-shop-server";

let generation = 0;

export function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

// The shell's page bridge: invoke answers from per-command handlers; a handler may return
// a value, a promise, or throw (a rejection, like the shell's plain error text).
export class FakeHost {
  calls = [];
  #handlers = new Map();

  constructor(handlers = {}) {
    for (const [command, handler] of Object.entries(handlers)) this.on(command, handler);
  }

  on(command, handler) {
    this.#handlers.set(command, handler);
  }

  invoke(command, args) {
    this.calls.push({ command, args });
    const handler = this.#handlers.get(command);
    if (!handler) return Promise.reject(`command ${command} not allowed`);
    try {
      return Promise.resolve(handler(args));
    } catch (error) {
      return Promise.reject(error);
    }
  }

  count(command) {
    return this.calls.filter((call) => call.command === command).length;
  }

  #listeners = new Map();

  listen(event, handler) {
    if (!this.#listeners.has(event)) this.#listeners.set(event, new Set());
    this.#listeners.get(event).add(handler);
    return Promise.resolve(() => this.#listeners.get(event).delete(handler));
  }

  // As the shell delivers an event to the page's listeners.
  emit(event, payload) {
    for (const handler of this.#listeners.get(event) ?? []) handler({ event, payload });
  }
}

// The shell's own commands over a configuration record kept in memory, checked the way
// the host checks save_config's argument.
export function shellHost({ role = "client", serverUrl = null, serverLaunch = null, status = "not-started" } = {}) {
  const state = { record: { serverUrl, serverLaunch }, status, milestones: [], tail: "", saves: [] };
  const host = new FakeHost({
    get_config: () => ({ role, serverUrl: state.record.serverUrl, serverLaunch: state.record.serverLaunch }),
    save_config: (args) => {
      const config = args?.config;
      const urlOk = config && (config.serverUrl === null || typeof config.serverUrl === "string");
      const launchOk = config && [null, "dev", "bundled"].includes(config.serverLaunch ?? null);
      if (!urlOk || !launchOk) throw "invalid args `config` for command `save_config`";
      state.saves.push(structuredClone(config));
      state.record = { serverUrl: config.serverUrl ?? null, serverLaunch: config.serverLaunch ?? null };
      return null;
    },
    connect: () => null,
    server_status: () => (role === "admin" ? state.status : "not-started"),
    save_diagnostics: () => "velm-diagnostics-2026-09-09-121359.txt",
    server_output_tail: () => {
      if (role !== "admin") throw "no server output on this role";
      return state.tail;
    },
    boot_milestones: () => {
      if (role !== "admin") throw "no server output on this role";
      return structuredClone(state.milestones);
    },
  });
  host.state = state;
  return host;
}

// The network as fetch sees it: a handler per origin; any other address fails like an
// unreachable host, and an abort rejects a pending request as a real fetch does.
export class FakeNet {
  requests = [];
  #routes = new Map();

  route(origin, handler) {
    this.#routes.set(origin, handler);
  }

  unroute(origin) {
    this.#routes.delete(origin);
  }

  count(origin) {
    return this.requests.filter((request) => request.url.startsWith(origin + "/")).length;
  }

  fetch = (input, init = {}) => {
    const url = new URL(String(input));
    const request = { url: url.href, init, signal: init.signal };
    this.requests.push(request);
    const handler = this.#routes.get(url.origin);
    return new Promise((resolve, reject) => {
      const signal = init.signal;
      const abort = () => reject(new DOMException("The operation was aborted.", "AbortError"));
      if (signal?.aborted) return abort();
      signal?.addEventListener("abort", abort, { once: true });
      if (!handler) return reject(new TypeError("Failed to fetch"));
      Promise.resolve()
        .then(() => handler(request))
        .then(resolve, reject);
    });
  };
}

export function json(status, body) {
  return new Response(JSON.stringify(body), { status, headers: { "content-type": "application/json" } });
}

export function text(status, body) {
  return new Response(body, { status, headers: { "content-type": "text/plain" } });
}

export const healthy = () => json(200, { service: SHOP_MARKER, status: "ok" });
export const recovery = () => json(503, { status: "recovery", service: SHOP_MARKER });
export const foreign = () => text(200, "<!doctype html><title>Router</title>");
export const never = () => new Promise(() => {});

// Headers arrive, then the body stops half way and never ends.
export function stalledBody(status = 200) {
  const stream = new ReadableStream({
    start(controller) {
      controller.enqueue(new TextEncoder().encode(`{"service":"${SHOP_MARKER}"`));
    },
  });
  return new Response(stream, { status, headers: { "content-type": "application/json" } });
}

// A document with the page globals in place. The handover is observed through a fake
// location: the page reads window.location at the moment it navigates.
function openDocument(t, { host, net, url, html = INDEX_HTML }) {
  const dom = new JSDOM(html, { url });
  const win = dom.window;
  win.__VELM_HOST__ = host;
  const navigations = [];
  const location = {
    get hash() {
      return win.location.hash;
    },
    get href() {
      return win.location.href;
    },
    get pathname() {
      return win.location.pathname;
    },
    get search() {
      return win.location.search;
    },
    assign(target) {
      navigations.push(String(target));
    },
  };
  const pageWindow = new Proxy(win, {
    get(target, property) {
      if (property === "location") return location;
      const value = Reflect.get(target, property, target);
      return typeof value === "function" ? value.bind(target) : value;
    },
  });
  const clock = new FakeClock();
  const saved = { window: globalThis.window, document: globalThis.document, fetch: globalThis.fetch };
  globalThis.window = pageWindow;
  globalThis.document = win.document;
  globalThis.fetch = net.fetch;
  clock.install();
  t.after(() => {
    clock.uninstall();
    globalThis.window = saved.window;
    globalThis.document = saved.document;
    globalThis.fetch = saved.fetch;
    win.close();
  });
  return { win, navigations, clock };
}

class Page {
  constructor({ win, navigations, clock, host, net, modules }) {
    this.window = win;
    this.document = win.document;
    this.navigations = navigations;
    this.clock = clock;
    this.host = host;
    this.net = net;
    this.modules = modules;
  }

  el(id) {
    const element = this.document.getElementById(id);
    if (!element) throw new Error(`no element #${id}`);
    return element;
  }

  text(id) {
    return this.el(id).textContent;
  }

  shown(id) {
    return !this.el(id).hidden;
  }

  // The one panel on screen, or "blank".
  screen() {
    const shown = ["connecting", "fallback", "technician"].filter((name) => this.shown(`panel-${name}`));
    if (shown.length > 1) throw new Error(`several panels shown: ${shown.join(", ")}`);
    return shown[0] ?? "blank";
  }

  rows() {
    return [...this.el("boot-checklist").querySelectorAll("li")].map((item) => ({
      step: item.getAttribute("data-step"),
      state: item.getAttribute("data-state"),
      note: item.querySelector("[data-state-note]").textContent,
      detail: item.querySelector("[data-detail]")?.textContent ?? null,
    }));
  }

  // Row states as one line, e.g. "spawn:done db-open:active migrate:pending ...".
  frame() {
    return this.rows()
      .map((row) => `${row.step}:${row.state}`)
      .join(" ");
  }

  type(value) {
    this.el("server-url-input").value = value;
  }

  async click(id) {
    this.el(id).click();
    await this.clock.flush();
  }

  async setHash(hash) {
    let fired = false;
    this.window.addEventListener("hashchange", () => (fired = true), { once: true });
    this.window.location.hash = hash;
    // jsdom queues hashchange as a zero-delay timer, which runs on the fake clock.
    await this.clock.advance(0);
    if (!fired) throw new Error("no hashchange event");
  }

  advance(ms) {
    return this.clock.advance(ms);
  }

  flush() {
    return this.clock.flush();
  }
}

// Loads index.html with app.js, as the webview does; app.js starts itself.
export async function openPage(t, { host = shellHost(), net = new FakeNet(), url = "velm://localhost/" } = {}) {
  const { win, navigations, clock } = openDocument(t, { host, net, url });
  generation += 1;
  const modules = await import(new URL(`app.js?page=${generation}`, BOOTSTRAP_DIR).href);
  const page = new Page({ win, navigations, clock, host, net, modules });
  await clock.flush();
  return page;
}

// Loads one page module on its own over the real document (index.html unless another is
// named), for tests that drive it directly through its exports with collaborators of their own.
export async function openModule(t, name, { host = shellHost(), net = new FakeNet(), url = "velm://localhost/", documentName = "index.html" } = {}) {
  const html = readFileSync(new URL(documentName, BOOTSTRAP_DIR), "utf8");
  const { win, navigations, clock } = openDocument(t, { host, net, url, html });
  generation += 1;
  const modules = await import(new URL(`${name}?page=${generation}`, BOOTSTRAP_DIR).href);
  return new Page({ win, navigations, clock, host, net, modules });
}
