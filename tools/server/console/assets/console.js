// The kpellix-server operator console. Every text that comes from the server (and so
// from a source file) goes into the page as a text node or an attribute value, never
// as markup.
"use strict";

let session = { operator: "", csrf: "" };

function el(tag, attrs, ...children) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attrs || {})) {
    if (value === undefined || value === null || value === false) continue;
    if (name === "onclick") node.addEventListener("click", value);
    else if (name === "oninput") node.addEventListener("input", value);
    else if (name === "onchange") node.addEventListener("change", value);
    else node.setAttribute(name, value === true ? "" : String(value));
  }
  for (const child of children.flat()) {
    if (child === undefined || child === null || child === false) continue;
    node.appendChild(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}

function show(...nodes) {
  const view = document.getElementById("view");
  view.replaceChildren(...nodes.flat());
}

function status(text) {
  document.getElementById("status").textContent = text;
}

async function api(method, path, body) {
  const headers = {};
  if (method !== "GET") headers["X-Kpellix-Csrf"] = session.csrf;
  const response = await fetch(path, { method, headers, body, credentials: "same-origin" });
  let data = {};
  try { data = await response.json(); } catch (e) { data = { msg: "not a JSON answer" }; }
  if (response.status === 401) { window.location.reload(); }
  if (!response.ok) throw new Error(data.msg || ("HTTP " + response.status));
  return data;
}

function shorten(text, length) {
  if (text === null || text === undefined) return "";
  return text.length > length ? text.slice(0, length - 1) + "…" : text;
}

function bytes(n) {
  if (n < 0) return "?";
  if (n < 1024) return n + " B";
  if (n < 1024 * 1024) return (n / 1024).toFixed(1) + " KiB";
  return (n / 1024 / 1024).toFixed(2) + " MiB";
}

function when(iso) {
  return iso ? iso.replace("T", " ").replace(/\.\d+Z$/, " UTC").replace(/Z$/, " UTC") : "—";
}

function table(id, headings, rows) {
  return el("table", { id },
    el("thead", {}, el("tr", {}, headings.map((h) => el("th", { scope: "col", class: h.cls }, h.text || h)))),
    el("tbody", {}, rows));
}

function targetsText(targets) {
  return targets ? JSON.stringify(targets) : "";
}

// Projects -------------------------------------------------------------------------

async function projectsPage() {
  const data = await api("GET", "/admin/projects");
  const rows = data.projects.map((p) => el("tr", { "data-project": p.id },
    el("td", {}, el("a", { href: "#/p/" + p.id }, String(p.id))),
    el("td", { class: "num" }, String(p.latest)),
    el("td", { class: "num" }, String(p.versions)),
    el("td", { class: "num" }, String(p.push_streams)),
    el("td", {}, el("a", { href: "#/p/" + p.id + "/publish" }, "Publish…"))));
  show(el("h1", {}, "Projects"),
    rows.length ? table("projects", ["Project", { text: "Latest", cls: "num" }, { text: "Versions", cls: "num" },
      { text: "Push streams", cls: "num" }, ""], rows)
      : el("p", {}, "No project has a published version yet."));
}

// Versions -------------------------------------------------------------------------

async function versionsPage(project) {
  const data = await api("GET", "/admin/versions?project=" + project);
  let from = data.versions.length > 1 ? data.versions[1].ver : data.latest;
  let to = data.latest;
  const compare = el("button", { id: "compare", type: "button",
    onclick: () => { window.location.hash = "#/p/" + project + "/diff/" + from + "/" + to; } }, "Compare selected");
  const rows = data.versions.map((v) => {
    const pickFrom = el("input", { type: "radio", name: "from", value: v.ver, "aria-label": "compare from " + v.ver,
      checked: v.ver === from, onchange: () => { from = v.ver; } });
    const pickTo = el("input", { type: "radio", name: "to", value: v.ver, "aria-label": "compare to " + v.ver,
      checked: v.ver === to, onchange: () => { to = v.ver; } });
    const actions = el("td", {},
      el("a", { href: "#/p/" + project + "/v/" + v.ver }, "Items"),
      v.latest ? null : " ",
      v.latest ? null : el("button", { type: "button", class: "secondary rollback", "data-ver": v.ver,
        onclick: () => rollback(project, v.ver) }, "Roll back to " + v.ver));
    return el("tr", { "data-ver": v.ver, class: v.latest ? "latest" : null },
      el("td", { class: "num" }, String(v.ver), v.latest ? el("span", { class: "badge" }, "latest") : null),
      el("td", {}, when(v.published)),
      el("td", { class: "mono", title: v.sha256 }, shorten(v.sha256, 13)),
      el("td", { class: "num" }, bytes(v.bytes)),
      el("td", { class: "num" }, String(v.items)),
      el("td", {}, v.operator || "—", v.rollback_of ? el("span", { class: "muted" }, " (rollback of " + v.rollback_of + ")") : null),
      el("td", {}, pickFrom), el("td", {}, pickTo), actions);
  });
  const push = el("button", { id: "push", type: "button", class: "secondary", onclick: async () => {
    try {
      const r = await api("POST", "/admin/push?project=" + project);
      status("Pushed version " + r.ver + " to project " + project + "'s streams (message " + r.message_id + ").");
    } catch (e) { status("Push failed: " + e.message); }
  } }, "Push update");
  show(el("h1", {}, "Project " + project + ": versions"),
    el("div", { class: "toolbar" }, compare, el("a", { href: "#/p/" + project + "/publish", id: "to-publish" }, "Publish a new version…"), push),
    table("versions", [{ text: "Version", cls: "num" }, "Published", "SHA-256", { text: "Size", cls: "num" },
      { text: "Items", cls: "num" }, "By", "From", "To", ""], rows));
}

async function rollback(project, ver) {
  if (!window.confirm("Publish version " + ver + "'s content as a new version of project " + project + "?")) return;
  try {
    const r = await api("POST", "/admin/rollback?project=" + project + "&ver=" + ver);
    status("Version " + r.ver + " published with the content of version " + r.from + ".");
    await versionsPage(project);
  } catch (e) { status("Rollback failed: " + e.message); }
}

// Items of one version ---------------------------------------------------------------

function itemRow(item) {
  return el("tr", { "data-id": item.id, "data-key": item.key || "" },
    el("td", {}, item.section === "modules" ? "module" : "group"),
    el("td", { class: "num" }, item.id),
    el("td", { class: "mono" }, item.key === null ? "" : item.key),
    el("td", { class: "value", title: item.value.length > 120 ? item.value : null }, shorten(item.value, 120)),
    el("td", { class: "attrs" }, shorten(item.attrs, 80)),
    el("td", { class: "mono" }, targetsText(item.targets)));
}

async function versionPage(project, ver) {
  const data = await api("GET", "/admin/version?project=" + project + "&ver=" + ver);
  const body = el("tbody", {});
  const count = el("span", { class: "muted", id: "match-count" });
  const fill = (query) => {
    const q = query.trim().toLowerCase();
    const hits = data.items.filter((i) => !q || i.id.toLowerCase().includes(q) ||
      (i.key || "").toLowerCase().includes(q));
    body.replaceChildren(...hits.map(itemRow));
    count.textContent = hits.length + " of " + data.items.length + " items";
  };
  const search = el("input", { type: "search", id: "search", placeholder: "key or id", "aria-label": "Find items by key or id",
    oninput: (e) => fill(e.target.value) });
  fill("");
  const i18nRows = [];
  for (const [placeholder, locales] of Object.entries(data.i18n)) {
    for (const [locale, text] of Object.entries(locales))
      i18nRows.push(el("tr", {}, el("td", { class: "mono" }, placeholder), el("td", {}, locale), el("td", {}, text)));
  }
  show(el("h1", {}, "Project " + project + ", version " + ver),
    el("p", { class: "muted mono" }, "SHA-256 " + data.sha256),
    el("div", { class: "toolbar" }, el("label", { for: "search" }, "Find"), search, count,
      el("a", { href: "#/p/" + project }, "All versions")),
    el("table", { id: "items" }, el("thead", {}, el("tr", {},
      ["Kind", "Id", "Key", "Value", "Attrs", "Targets"].map((h) => el("th", { scope: "col" }, h)))), body),
    el("h2", {}, "Translations"),
    i18nRows.length ? table("i18n", ["Placeholder", "Locale", "Text"], i18nRows) : el("p", { class: "muted" }, "None."));
  search.focus();
}

// Differences ----------------------------------------------------------------------

function fieldCells(fields, cls) {
  return [el("td", { class: "mono " + cls }, fields.key === null ? "" : fields.key),
    el("td", { class: "value " + cls }, shorten(fields.value, 200)),
    el("td", { class: "attrs " + cls }, shorten(fields.attrs, 120)),
    el("td", { class: "mono " + cls }, targetsText(fields.targets))];
}

function differenceView(diff) {
  const nodes = [];
  nodes.push(el("div", { class: "sizes", id: "sizes" },
    el("div", {}, "Difference payload ", el("strong", { id: "diff-bytes" }, bytes(diff.diff_bytes))),
    el("div", {}, "Full payload ", el("strong", { id: "full-bytes" }, bytes(diff.full_bytes))),
    el("div", {}, diff.added.length + " added, " + diff.removed.length + " removed, " + diff.changed.length + " changed")));
  const simple = (id, title, items, cls) => {
    nodes.push(el("h2", {}, title + " (" + items.length + ")"));
    if (items.length)
      nodes.push(table(id, ["Id", "Key", "Value", "Attrs"], items.map((i) => el("tr", { class: cls, "data-id": i.id },
        el("td", { class: "num" }, i.id), el("td", { class: "mono" }, i.key === null ? "" : i.key),
        el("td", { class: "value" }, shorten(i.value, 200)), el("td", { class: "attrs" }, shorten(i.attrs, 120))))));
  };
  simple("added", "Added", diff.added, "added");
  simple("removed", "Removed", diff.removed, "removed");
  nodes.push(el("h2", {}, "Changed (" + diff.changed.length + ")"));
  if (diff.changed.length) {
    nodes.push(el("table", { id: "changed" },
      el("thead", {}, el("tr", {}, el("th", { rowspan: 2 }, "Id"), el("th", { colspan: 4 }, "Before"), el("th", { colspan: 4 }, "After")),
        el("tr", {}, ["Key", "Value", "Attrs", "Targets", "Key", "Value", "Attrs", "Targets"].map((h) => el("th", {}, h)))),
      el("tbody", {}, diff.changed.map((c) => el("tr", { "data-id": c.id },
        el("td", { class: "num" }, c.id), fieldCells(c.before, "before"), fieldCells(c.after, "after"))))));
  }
  if (diff.i18n.length)
    nodes.push(el("h2", {}, "Translations"), el("ul", {}, diff.i18n.map((t) => el("li", {}, t.placeholder + ": " + t.change))));
  return nodes;
}

async function diffPage(project, from, to) {
  const diff = await api("GET", "/admin/diff?project=" + project + "&from=" + from + "&to=" + to);
  show(el("h1", {}, "Project " + project + ": version " + from + " → " + to),
    el("p", {}, el("a", { href: "#/p/" + project }, "All versions")), differenceView(diff));
}

// Publish --------------------------------------------------------------------------

function publishPage(project) {
  const source = el("textarea", { id: "source", spellcheck: "false", "aria-label": "Source file" });
  const file = el("input", { type: "file", id: "file", accept: ".json,application/json", "aria-label": "Source file to upload",
    onchange: async (e) => { if (e.target.files[0]) { source.value = await e.target.files[0].text(); checked = null; publish.disabled = true; } } });
  const result = el("div", { id: "result" });
  const publish = el("button", { id: "publish", type: "button", disabled: true }, "Publish");
  let checked = null;
  source.addEventListener("input", () => { checked = null; publish.disabled = true; });
  const check = el("button", { id: "check", type: "button", class: "secondary", onclick: async () => {
    const text = source.value;
    try {
      const r = await api("POST", "/admin/validate?project=" + project, text);
      if (!r.valid) {
        const lines = text.split("\n");
        const nodes = [el("strong", {}, "Not valid: "), el("span", { id: "error-text" }, r.error)];
        if (r.line) {
          nodes.push(el("div", { id: "error-position" }, "Line " + r.line + ", column " + r.column + (r.path ? " (" + r.path + ")" : "")));
          const line = lines[r.line - 1] || "";
          nodes.push(el("pre", {}, line + "\n" + " ".repeat(Math.max(0, r.column - 1)) + "^"));
          const offset = lines.slice(0, r.line - 1).reduce((n, l) => n + l.length + 1, 0) + r.column - 1;
          source.focus();
          source.setSelectionRange(offset, offset);
        }
        result.replaceChildren(el("div", { class: "error", id: "source-error", role: "alert" }, nodes));
        return;
      }
      checked = text;
      publish.disabled = false;
      const nodes = [el("div", { class: "ok", id: "source-ok" }, "Valid: " + r.items + " items." +
        (r.latest ? " Against the latest version " + r.latest + ":" : " This will be the project's first version."))];
      for (const w of r.warnings) nodes.push(el("div", { class: "error" }, "Warning: " + w));
      if (r.diff) nodes.push(differenceView(r.diff));
      result.replaceChildren(...nodes.flat());
    } catch (e) { result.replaceChildren(el("div", { class: "error", role: "alert" }, e.message)); }
  } }, "Check");
  publish.addEventListener("click", async () => {
    if (checked === null) return;
    try {
      const r = await api("POST", "/admin/publish?project=" + project, checked);
      status("Published version " + r.ver + " of project " + project + ".");
      window.location.hash = "#/p/" + project;
    } catch (e) { result.replaceChildren(el("div", { class: "error", role: "alert", id: "publish-error" }, e.message)); }
  });
  show(el("h1", {}, "Project " + project + ": publish a version"),
    el("p", { class: "hint" }, "Paste a source file or upload one, check it, then publish. Nothing is published before the check passed."),
    el("div", { class: "toolbar" }, file), source, el("div", { class: "toolbar" }, check, publish), result);
}

// Traffic and audit ----------------------------------------------------------------

async function trafficPage() {
  const data = await api("GET", "/admin/traffic");
  const streams = Object.entries(data.push_streams).map(([p, n]) => el("tr", {}, el("td", {}, p), el("td", { class: "num" }, String(n))));
  const endpoints = data.endpoints.map((e) => el("tr", { "data-endpoint": e.endpoint },
    el("td", {}, e.endpoint), el("td", { class: "num" }, String(e.requests)), el("td", { class: "num" }, String(e.errors)),
    el("td", { class: "num" }, (e.error_rate * 100).toFixed(1) + " %"), el("td", { class: "mono" }, e.per_minute.join(" "))));
  show(el("h1", {}, "Traffic"),
    el("h2", {}, "Open push streams: " + data.push_streams_total),
    streams.length ? table("streams", ["Project", { text: "Streams", cls: "num" }], streams) : el("p", { class: "muted" }, "No stream is open."),
    el("h2", {}, "Requests over the last " + data.window_minutes + " minutes"),
    endpoints.length ? table("endpoints", ["Endpoint", { text: "Requests", cls: "num" }, { text: "Errors", cls: "num" },
      { text: "Error rate", cls: "num" }, "Per minute (oldest first)"], endpoints) : el("p", { class: "muted" }, "No request yet."));
}

async function auditPage() {
  const data = await api("GET", "/admin/audit?limit=200");
  const rows = data.entries.map((a) => el("tr", { "data-action": a.action },
    el("td", {}, when(a.time)), el("td", {}, a.operator), el("td", {}, a.action + (a.from ? " of " + a.from : "")),
    el("td", { class: "num" }, String(a.project)), el("td", { class: "num" }, String(a.ver)),
    el("td", { class: "mono", title: a.sha256 }, shorten(a.sha256 || "", 13))));
  show(el("h1", {}, "Audit log"), rows.length ? table("audit", ["Time", "Operator", "Action", { text: "Project", cls: "num" },
    { text: "Version", cls: "num" }, "SHA-256"], rows) : el("p", { class: "muted" }, "Nothing published, rolled back or pushed yet."));
}

// Routing --------------------------------------------------------------------------

async function route() {
  const hash = window.location.hash || "#/";
  const parts = hash.slice(2).split("/").filter((p) => p !== "");
  const number = (s) => /^[0-9]+$/.test(s || "");
  try {
    if (parts.length === 0) await projectsPage();
    else if (parts[0] === "traffic") await trafficPage();
    else if (parts[0] === "audit") await auditPage();
    else if (parts[0] === "p" && number(parts[1]) && parts.length === 2) await versionsPage(parts[1]);
    else if (parts[0] === "p" && number(parts[1]) && parts[2] === "v" && number(parts[3])) await versionPage(parts[1], parts[3]);
    else if (parts[0] === "p" && number(parts[1]) && parts[2] === "diff" && number(parts[3]) && number(parts[4])) await diffPage(parts[1], parts[3], parts[4]);
    else if (parts[0] === "p" && number(parts[1]) && parts[2] === "publish") publishPage(parts[1]);
    else show(el("h1", {}, "Not found"), el("p", {}, el("a", { href: "#/" }, "Projects")));
  } catch (e) {
    show(el("h1", {}, "Error"), el("p", { class: "error", role: "alert" }, e.message));
  }
  document.body.setAttribute("data-ready", hash);
}

async function start() {
  const s = await api("GET", "/admin/session");
  session = { operator: s.operator, csrf: s.csrf || "" };
  document.getElementById("operator").textContent = s.operator;
  document.getElementById("logout").addEventListener("click", async () => {
    await fetch("/console/logout", { method: "POST", headers: { "X-Kpellix-Csrf": session.csrf }, credentials: "same-origin" });
    window.location.reload();
  });
  window.addEventListener("hashchange", () => { status(""); route(); });
  await route();
}

start();
