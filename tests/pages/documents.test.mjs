// The page documents as the webview gets them: policies, structure the scripts rely on,
// the update page's style hash, and the house rules the policies enforce.
import { test } from "node:test";
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { readFileSync } from "node:fs";
import { JSDOM } from "jsdom";

const dir = new URL("../../bootstrap/", import.meta.url);
const read = (name) => readFileSync(new URL(name, dir), "utf8");

function parse(name) {
  return new JSDOM(read(name)).window.document;
}

function policyOf(document) {
  const metas = document.querySelectorAll('meta[http-equiv="Content-Security-Policy"]');
  assert.equal(metas.length, 1, "one policy meta element");
  return metas[0].getAttribute("content");
}

// Anything inline would be refused by the policies, so it must not exist at all.
function assertNothingInline(document) {
  for (const element of document.querySelectorAll("*")) {
    assert.equal(element.hasAttribute("style"), false, `style attribute on <${element.localName}>`);
    for (const attribute of element.getAttributeNames()) {
      assert.ok(!attribute.startsWith("on"), `handler attribute ${attribute} on <${element.localName}>`);
    }
  }
  for (const script of document.querySelectorAll("script")) {
    assert.ok(script.hasAttribute("src"), "inline script");
    assert.equal(script.textContent.trim(), "");
  }
}

test("the bootstrap document allows only its own scripts and styles and reaches any server", () => {
  const document = parse("index.html");
  assert.equal(
    policyOf(document),
    "default-src 'self'; connect-src *; style-src 'self'; script-src 'self'",
  );
  assertNothingInline(document);
  assert.equal(document.querySelectorAll("style").length, 0);
  assert.deepEqual(
    [...document.querySelectorAll('link[rel="stylesheet"]')].map((link) => link.getAttribute("href")),
    ["style.css"],
  );
  const scripts = [...document.querySelectorAll("script")];
  assert.equal(scripts.length, 1);
  assert.equal(scripts[0].getAttribute("type"), "module");
  assert.equal(scripts[0].getAttribute("src"), "app.js");
  assert.equal(document.body.lastElementChild, scripts[0], "the module closes the body");
  assert.equal(document.documentElement.lang, "en");
  assert.equal(document.title, "Velm Shell");
  assert.equal(document.characterSet, "UTF-8");
});

test("the bootstrap document starts blank: every panel, the checklist, footer, hints and output box hidden", () => {
  const document = parse("index.html");
  for (const id of [
    "boot-checklist",
    "panel-connecting",
    "panel-fallback",
    "panel-technician",
    "technician-footer",
    "fallback-troubleshooting",
    "server-output",
    "back-note",
    "port-note",
  ]) {
    assert.equal(document.getElementById(id).hidden, true, `#${id} hidden`);
  }
  assert.equal(document.getElementById("server-output").open, false);
  assert.equal(document.querySelector("[data-role-label]").textContent, "", "no role shows before it is known");
  for (const button of document.querySelectorAll("button")) {
    assert.equal(button.getAttribute("type"), "button", `#${button.id} is a plain button`);
  }
  assert.equal(document.querySelectorAll("form").length, 0);
});

test("the checklist has its seven rows in boot order, each with a note span and the migrate row a detail", () => {
  const document = parse("index.html");
  const rows = [...document.querySelectorAll("#boot-checklist > li")];
  assert.deepEqual(
    rows.map((row) => [row.getAttribute("data-step"), row.firstChild.textContent]),
    [
      ["spawn", "Starting server"],
      ["db-open", "Opening database"],
      ["migrate", "Applying migrations"],
      ["services", "Starting services"],
      ["listen", "Opening port"],
      ["reach", "Checking server"],
      ["ready", "Starting admin\u2026"],
    ],
  );
  for (const row of rows) {
    const note = row.querySelector("span[data-state-note]");
    assert.ok(note?.classList.contains("visually-hidden"), `${row.dataset.step} note`);
    assert.equal(note.textContent, "");
    const detail = row.querySelector("span[data-detail]");
    assert.equal(Boolean(detail), row.dataset.step === "migrate");
    if (detail) {
      assert.ok(detail.classList.contains("boot-detail"));
      assert.equal(note.nextElementSibling, detail, "the detail follows the note");
    }
  }
});

// jsdom cascades the real sheet, so this checks the order and weight of the hidden rule.
test("the hidden attribute wins over every display rule of the style sheet", () => {
  const html = read("index.html").replace('<link rel="stylesheet" href="style.css">', () => `<style>${read("style.css")}</style>`);
  const { window } = new JSDOM(html);
  const display = (id) => window.getComputedStyle(window.document.getElementById(id)).display;
  for (const id of ["panel-connecting", "panel-fallback", "panel-technician", "boot-checklist", "technician-footer"]) {
    assert.equal(display(id), "none", `#${id}`);
  }
  window.document.getElementById("panel-technician").hidden = false;
  assert.equal(display("panel-technician"), "flex");
  window.document.getElementById("back-row").hidden = true;
  assert.equal(display("back-row"), "none", "a hidden button row");

  const sheet = window.document.querySelector("style").sheet;
  const last = sheet.cssRules[sheet.cssRules.length - 1];
  assert.equal(last.selectorText, "[hidden]", "the hidden rule is the sheet's last");
  assert.equal(last.style.getPropertyValue("display"), "none");
  assert.equal(last.style.getPropertyPriority("display"), "important");
});

test("the update page's policy carries the hash of its own style text", () => {
  const document = parse("update-progress.html");
  const styles = document.querySelectorAll("style");
  assert.equal(styles.length, 1);
  // The text as the parser sees it (line breaks normalised), exactly what the webview hashes.
  const digest = createHash("sha256").update(styles[0].textContent, "utf8").digest("base64");
  assert.equal(
    policyOf(document),
    `default-src 'none'; style-src 'sha256-${digest}'`,
    `the style text changed: put 'sha256-${digest}' into the policy of update-progress.html`,
  );
});

test("the update page is inert and offers the progress paragraph", () => {
  const document = parse("update-progress.html");
  assertNothingInline(document);
  assert.equal(document.querySelectorAll("script, link, img, iframe, object, embed, audio, video").length, 0);
  assert.equal(document.documentElement.lang, "en");
  assert.equal(document.characterSet, "UTF-8");
  assert.equal(document.title, "Downloading update");
  assert.equal(document.querySelector("main.card > h1").textContent, "Downloading update\u2026");
  assert.equal(document.getElementById("downloaded").textContent, "Starting\u2026");
  assert.equal(document.getElementById("downloaded").parentElement.localName, "main");
});

test("the reconnecting page runs only its own module, offers its lines and keeps Retry now hidden", () => {
  const document = parse("reconnecting.html");
  assert.equal(policyOf(document), "default-src 'self'; style-src 'self'; script-src 'self'");
  assertNothingInline(document);
  assert.equal(document.querySelectorAll("style").length, 0);
  const scripts = [...document.querySelectorAll("script")];
  assert.deepEqual(scripts.map((script) => [script.getAttribute("type"), script.getAttribute("src")]), [["module", "reconnecting.js"]]);
  assert.equal(document.body.lastElementChild, scripts[0], "the module closes the body");
  assert.equal(document.documentElement.lang, "en");
  assert.equal(document.characterSet, "UTF-8");
  for (const id of ["reconnecting-reason", "reconnecting-target", "reconnecting-line"]) {
    assert.ok(document.getElementById(id), `#${id}`);
  }
  assert.equal(document.getElementById("reconnecting-stopped").hidden, true);
  assert.equal(document.getElementById("reconnect-btn").getAttribute("type"), "button");
});

const MODULES = ["app.js", "boot-checklist.js", "fallback.js", "discovery.js", "reconnecting.js"];

function importsOf(source) {
  return [...source.matchAll(/^\s*import\s*(?:\{([^}]*)\}\s*from\s*)?["']([^"']+)["']/gm)].map((match) => ({
    from: match[2],
    names: (match[1] ?? "")
      .split(",")
      .map((name) => name.trim())
      .filter(Boolean)
      .sort(),
  }));
}

test("modules import one way: app.js the others, the checklist two texts of the fallback, the fallback and the list nothing", () => {
  const imports = Object.fromEntries(MODULES.map((name) => [name, importsOf(read(name))]));
  assert.deepEqual(imports["app.js"].map((entry) => entry.from).sort(), ["./boot-checklist.js", "./discovery.js", "./fallback.js"]);
  assert.deepEqual(imports["boot-checklist.js"], [{ from: "./fallback.js", names: ["FOREIGN_PORT", "UNREACHABLE_STARTED"] }]);
  assert.deepEqual(imports["fallback.js"], []);
  assert.deepEqual(imports["discovery.js"], []);
  assert.deepEqual(imports["reconnecting.js"], []);
  for (const name of MODULES) assert.doesNotMatch(read(name), /\bimport\s*\(/, `${name}: no dynamic import`);
});

test("scripts write text and attributes only: no markup, no style properties", () => {
  for (const name of MODULES) {
    const source = read(name);
    for (const pattern of [/innerHTML/, /outerHTML/, /insertAdjacentHTML/, /document\.write/, /\.style\b/, /setAttribute\(\s*["']style/, /\beval\s*\(/, /new Function/]) {
      assert.doesNotMatch(source, pattern, `${name} uses ${pattern}`);
    }
  }
});
