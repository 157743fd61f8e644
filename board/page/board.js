'use strict';
// The board's page: every text from the store goes in as text (textContent),
// never as markup.

const $ = (selector) => document.querySelector(selector);
const shown = new Set();  // writer:seq of the alerts in the list
let oldest = null;        // the last alert of the list, where "older" goes on from
let live = null;

async function api(path, options) {
  const response = await fetch(path, Object.assign({ credentials: 'same-origin' }, options));
  const body = await response.json().catch(() => ({ error: response.statusText }));
  if (path !== '/login') $('#behind').hidden = response.headers.get('X-Store-Standby') !== 'yes';
  if (response.status === 401 && path !== '/login') {
    showLogin();
    throw new Error(body.error);
  }
  if (!response.ok) throw new Error(body.error || response.statusText);
  return body;
}

function cell(row, text, number) {
  const td = row.insertCell();
  td.textContent = text === null || text === undefined ? '' : String(text);
  if (number) td.className = 'number';
  return td;
}

// A time in this browser's time zone, as 2027-01-02 14:30:00.
function when(iso) {
  if (!iso) return '';
  const t = new Date(iso);
  const two = (n) => String(n).padStart(2, '0');
  return t.getFullYear() + '-' + two(t.getMonth() + 1) + '-' + two(t.getDate()) + ' ' + two(t.getHours()) + ':'
    + two(t.getMinutes()) + ':' + two(t.getSeconds());
}

// An alarm's identity is a JSON array of its texts.
function alarmName(alarm) {
  try { return JSON.parse(alarm).join(' · '); } catch (e) { return alarm; }
}

function showLogin() {
  if (live) { live.close(); live = null; }
  $('#board').hidden = true;
  $('#logout').hidden = true;
  $('#who').textContent = '';
  $('#login').hidden = false;
}

function filters() {
  const params = new URLSearchParams();
  for (const [name, value] of new FormData($('#filters'))) if (value) params.set(name, value);
  return params;
}

function addAlert(tbody, a, first) {
  const key = a.writer + ':' + a.seq;
  if (shown.has(key)) return;
  shown.add(key);
  const row = first ? tbody.insertRow(0) : tbody.insertRow();
  row.dataset.key = key;
  cell(row, when(a.time)).title = a.time;
  cell(row, a.host);
  cell(row, a.plant);
  cell(row, a.area);
  for (const t of ['first_text', 'second_text', 'third_text', 'list_text']) cell(row, a[t] + (a.cut && a[t].length >= 1000 ? ' …' : ''));
  cell(row, a.short_value, true);
  cell(row, a.long_value, true);
  if (first) row.className = 'new';
}

async function loadAlerts(older) {
  const params = filters();
  const tbody = $('#list tbody');
  if (!older) { tbody.replaceChildren(); shown.clear(); oldest = null; }
  else if (oldest) { params.set('before', oldest.time); params.set('writer', oldest.writer); params.set('seq', oldest.seq); }
  const { alerts } = await api('/api/alerts?' + params);
  for (const a of alerts) addAlert(tbody, a, false);
  if (alerts.length) oldest = alerts[alerts.length - 1];
  $('#older').disabled = alerts.length === 0;
  if (!older) follow(params);
}

// New alerts as the store commits them.
function follow(params) {
  if (live) live.close();
  live = new EventSource('/api/live?' + params);
  live.onopen = () => { $('#live').textContent = '(live)'; };
  live.onerror = () => { $('#live').textContent = '(reconnecting)'; };
  live.addEventListener('behind', () => { loadAlerts(false).catch(() => {}); });
  live.onmessage = (event) => {
    const tbody = $('#list tbody');
    for (const a of JSON.parse(event.data)) addAlert(tbody, a, true);
    while (tbody.rows.length > 500) { shown.delete(tbody.rows[tbody.rows.length - 1].dataset.key); tbody.deleteRow(-1); }
  };
}

function figure(dl, name, value, flood) {
  const div = document.createElement('div');
  if (flood) div.className = 'flood';
  const dt = document.createElement('dt');
  dt.textContent = name;
  const dd = document.createElement('dd');
  dd.textContent = value;
  div.append(dt, dd);
  dl.append(div);
}

function percent(share) { return share === null ? '' : (100 * share).toFixed(1) + ' %'; }

function localInput(value) {
  return value ? new Date(value).toISOString() : '';
}

function chart(periods) {
  const svg = $('#chart');
  svg.replaceChildren();
  const ns = 'http://www.w3.org/2000/svg';
  const peak = Math.max(11, ...periods.map((p) => p.alerts));
  const width = 1000 / Math.max(periods.length, 1);
  periods.forEach((p, i) => {
    const bar = document.createElementNS(ns, 'rect');
    const height = 200 * p.alerts / peak;
    bar.setAttribute('x', i * width);
    bar.setAttribute('y', 210 - height);
    bar.setAttribute('width', Math.max(width - 1, 0.5));
    bar.setAttribute('height', height);
    bar.setAttribute('class', p.alerts > 10 ? 'bar flood' : 'bar');
    const title = document.createElementNS(ns, 'title');
    title.textContent = when(p.slot) + ': ' + p.alerts;
    bar.append(title);
    svg.append(bar);
  });
  const limit = document.createElementNS(ns, 'line');
  const y = 210 - 200 * 10 / peak;
  limit.setAttribute('x1', 0); limit.setAttribute('x2', 1000);
  limit.setAttribute('y1', y); limit.setAttribute('y2', y);
  limit.setAttribute('class', 'limit');
  svg.append(limit);
}

async function loadFigures() {
  const form = new FormData($('#range'));
  const params = new URLSearchParams();
  if (form.get('plant')) params.set('plant', form.get('plant'));
  if (form.get('since')) params.set('since', localInput(form.get('since')));
  if (form.get('until')) params.set('until', localInput(form.get('until')));
  const load = await api('/api/load?' + params);
  const f = load.figures[0] || {};
  const dl = $('#figures');
  dl.replaceChildren();
  figure(dl, 'Alerts', f.alerts);
  figure(dl, 'Average per 10 min', f.average);
  figure(dl, 'Peak per 10 min', f.peak, f.peak > 10);
  figure(dl, 'Periods in flood', f.flood_periods + ' of ' + f.periods, f.flood_periods > 0);
  figure(dl, 'Share in flood', percent(f.flood_share), f.flood_share > 0);
  chart(load.periods);
  const fill = (selector, rows, columns) => {
    const tbody = $(selector + ' tbody');
    tbody.replaceChildren();
    for (const r of rows) {
      const row = tbody.insertRow();
      for (const [value, number] of columns(r)) cell(row, value, number);
    }
  };
  fill('#floods', load.floods, (r) => [[when(r.start)], [when(r.end)], [r.periods, true], [r.alerts, true], [r.peak, true]]);
  fill('#top', load.top, (r) => [[r.plant], [alarmName(r.alarm)], [r.alerts, true], [percent(r.share), true]]);
  fill('#chatter', load.chatter, (r) => [[r.plant], [alarmName(r.alarm)], [r.most_in_60s, true], [r.alerts, true]]);
  if (load.chatter_said) {
    const row = $('#chatter tbody').insertRow();
    const td = cell(row, load.chatter_said);
    td.colSpan = 4;
  }
}

async function loadPlants() {
  const { plants } = await api('/api/plants');
  const select = $('#range select');
  const chosen = select.value;
  select.replaceChildren(select.options[0]);
  for (const p of plants) {
    const option = document.createElement('option');
    option.value = p.plant;
    option.textContent = p.plant;
    select.append(option);
  }
  select.value = chosen;
}

async function loadLacks() {
  const lacks = await api('/api/lacks');
  const dl = $('#lacking');
  dl.replaceChildren();
  figure(dl, 'Hosts silent', lacks.silent.length ? lacks.silent.map((h) => h.host).join(', ') : 'none', lacks.silent.length > 0);
  const missing = lacks.gaps.reduce((n, g) => n + g.missing, 0);
  figure(dl, 'Alerts missing', missing + (lacks.gaps.length ? ' (' + lacks.gaps.length + ' gaps)' : ''), missing > 0);
  figure(dl, 'Conflicting lines', lacks.conflicts[0].lines, lacks.conflicts[0].lines > 0);
  figure(dl, 'Files not loaded', lacks.files.length ? lacks.files.map((f) => f.name + ': ' + f.reason).join('; ') : 'none', lacks.files.length > 0);
  figure(dl, 'Lines that are no alert', lacks.rejected[0].lines, lacks.rejected[0].lines > 0);
}

async function start() {
  try {
    const me = await api('/api/me');
    $('#who').textContent = me.user;
  } catch (e) { return; }
  $('#login').hidden = true;
  $('#board').hidden = false;
  $('#logout').hidden = false;
  await Promise.all([loadAlerts(false), loadPlants().then(loadFigures), loadLacks()]);
  document.body.dataset.ready = 'yes';
}

document.addEventListener('DOMContentLoaded', () => {
  $('#zone').textContent = Intl.DateTimeFormat().resolvedOptions().timeZone;
  $('#login').addEventListener('submit', async (event) => {
    event.preventDefault();
    $('#login-said').textContent = '';
    try {
      await api('/login', { method: 'POST', body: new URLSearchParams(new FormData($('#login'))) });
      $('#login').reset();
      start();
    } catch (e) { $('#login-said').textContent = e.message; }
  });
  $('#logout').addEventListener('click', async () => { await api('/logout', { method: 'POST' }).catch(() => {}); showLogin(); });
  $('#filters').addEventListener('submit', (event) => { event.preventDefault(); loadAlerts(false); });
  $('#range').addEventListener('submit', (event) => { event.preventDefault(); loadFigures(); });
  $('#older').addEventListener('click', () => loadAlerts(true));
  setInterval(() => { if (!$('#board').hidden) { loadFigures().catch(() => {}); loadLacks().catch(() => {}); } }, 60000);
  start();
});
