// The zuhost dashboard's page: robots, their objects and live values, the
// motor control, a plot and the requests sent through the server (by every
// page). Everything comes over the live channel (/api/live), pushed by the
// server; requests go to /api/submit. Where the server keeps a history (the
// snapshot's "historyApi"), the page also shows each robot's timeline of
// states and the recorded commands, and plots reach back past five minutes:
// those are asked of /api/history/... when chosen.
//
// Names, descriptions and value texts come from the robots' modules and are
// untrusted: they only ever reach the page as text (textContent, value,
// dataset), never as markup.
(function () {
  'use strict';

  const HISTORY_MS = 5 * 60 * 1000;    // the plot's window
  const LONE_POINT_S = 30;             // a series of one time is shown this long either side
  // The time axis' steps, s: whole seconds and up, so that no two ticks read the same.
  const TIME_STEPS_S = [1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200, 21600, 43200, 86400];
  const TIME_LABEL_SPACE_PX = 70;      // between the axis' labels, "23:59:59" being about 55
  const MAX_POINTS = 3000;             // per plotted series
  const MAX_REQUESTS = 50;             // rows of the request list
  const PLOT_REDRAW_MS = 250;          // at most this often
  const SILENCE_MS = 65 * 1000;        // the server sends something every 20 s
  const RETRY_FIRST_MS = 500;
  const RETRY_MAX_MS = 10000;
  const REQUEST_TIMEOUT_MS = 20000;    // the server answers "timeout" itself before
  const AGE_REFRESH_MS = 5000;
  const TOKEN_KEY = 'zu-dashboard-token';
  const CLOSE_UNAUTHORIZED = 4401;

  const READABLE = 0x02;
  const WRITABLE = 0x04;
  const TYPE_NAMES = { 1: 'bytes', 4: 'float', 5: 'text' };
  const NUMERIC_TYPES = [2, 3, 4];     // int, uint, float: plottable
  // unreachable: behind a site broker whose link to this one is cut (docs/mqtt.md).
  const KNOWN_STATES = ['online', 'module-absent', 'connection-broken', 'offline', 'unreachable'];
  // Robots whose retained topics the broker may be told to clear: gone ones.
  const FORGETTABLE_STATES = ['connection-broken', 'offline'];
  const MOTOR = { a: 'inControlA', b: 'inControlB', frame: 'outControl' };
  // The history's windows (as GET /api/history/... names them), ms.
  const WINDOWS_MS = { hour: 60 * 60 * 1000, day: 24 * 60 * 60 * 1000, week: 7 * 24 * 60 * 60 * 1000 };
  const LIVE = 'live';                 // the plot's own five minutes
  const PAST_POINTS = 2000;            // asked of the history per plotted value
  const AUDIT_ROWS = 100;              // recorded commands listed
  const MAX_TIMELINES = 50;            // robots with a timeline at once; one chosen for the others

  const robots = new Map();   // id -> robot
  const series = new Map();   // series id -> { robot, label, points, chosen, key, part, past }
  let token = sessionStorage.getItem(TOKEN_KEY) || '';
  let socket = null;
  let retryMs = RETRY_FIRST_MS;
  let silenceTimer = 0;
  let plot = null;
  let plotIds = [];
  let plotTimer = 0;
  let requestCount = 0;
  // The server's request list: the entries shown, by id (docs/dashboard.md).
  const requestEntries = new Map();
  let choiceQueued = false;
  // "robot key" -> { seq, ts } of the last value plotted. The same value comes
  // again (a snapshot's history and its latest values, a broker's retained
  // copy after a reconnection) with the same seq and ts; any other is new,
  // a lower seq too: the robot's daemon restarted and counts from 1 again.
  const lastSeq = new Map();
  // The recorded past: whether the server answers, the plot's window, and
  // the count of each kind of query, by which a late answer to an earlier
  // choice is told apart and dropped.
  let historyApi = false;
  let plotWindow = LIVE;
  let timelineGeneration = 0;
  let auditGeneration = 0;
  let pastGeneration = 0;
  let filterQueued = false;

  // --- small helpers ------------------------------------------------------

  function el(tag, options, children) {
    const node = document.createElement(tag);
    const o = options || {};
    if (o.cls) node.className = o.cls;
    if (o.text !== undefined) node.textContent = String(o.text);
    if (o.data) for (const [k, v] of Object.entries(o.data)) node.dataset[k] = String(v);
    if (o.title) node.title = String(o.title);
    for (const child of children || []) node.append(child);
    return node;
  }

  // The shortest decimal text that reads back as the same 32-bit float, as zuhost prints it.
  function formatFloat(value) {
    if (!Number.isFinite(value)) return String(value);
    const f = Math.fround(value);
    for (let digits = 1; digits <= 9; ++digits) {
      const text = f.toPrecision(digits);
      if (Math.fround(Number(text)) === f) return String(Number(text));
    }
    return String(f);
  }

  function hex(n, width) {
    return '0x' + Number(n).toString(16).toUpperCase().padStart(width, '0');
  }

  function accessText(flags) {
    const words = [];
    if (flags & READABLE) words.push('readable');
    if (flags & WRITABLE) words.push('writable');
    return (words.length ? words.join(', ') : 'neither readable nor writable') +
      ' (flags ' + hex(flags, 2) + ')';
  }

  function typeText(object, value) {
    if (value && typeof value.type === 'string') return value.type;
    if (object.typeCode === 2 || object.typeCode === 3)
      return (object.typeCode === 2 ? 'int' : 'uint') + object.size * 8;
    return TYPE_NAMES[object.typeCode] || 'bytes (type code ' + object.typeCode + ')';
  }

  function timeOf(text) {
    const t = typeof text === 'number' ? text : Date.parse(text);
    return Number.isFinite(t) ? t : Date.now();
  }

  function ageText(ms) {
    const s = Math.max(0, Math.round(ms / 1000));
    if (s < 60) return s + ' s ago';
    if (s < 3600) return Math.floor(s / 60) + ' min ago';
    if (s < 86400) return Math.floor(s / 3600) + ' h ago';
    return Math.floor(s / 86400) + ' d ago';
  }

  function clockText(ms) {
    return new Date(ms).toLocaleTimeString([], { hour12: false });
  }

  const pad2 = (n) => String(n).padStart(2, '0');

  // 24-hour local time, as clockText; to the minute unless `seconds`.
  function hourText(ms, seconds) {
    const d = new Date(ms);
    return pad2(d.getHours()) + ':' + pad2(d.getMinutes()) + (seconds ? ':' + pad2(d.getSeconds()) : '');
  }

  function dateTimeText(ms) {
    const d = new Date(ms);
    return d.getFullYear() + '-' + pad2(d.getMonth() + 1) + '-' + pad2(d.getDate()) + ' ' + hourText(ms, true);
  }

  function stateClass(state) {
    return 'state state-' + (KNOWN_STATES.includes(state) ? state : 'unknown');
  }

  function setLink(state, text) {
    const link = document.getElementById('link');
    link.dataset.state = state;
    link.textContent = text;
  }

  // --- robots -------------------------------------------------------------

  function robotOf(id) {
    let robot = robots.get(id);
    if (robot) return robot;
    robot = { id, status: null, description: null, values: new Map(), cells: new Map() };
    // Clears a retired robot's retained topics at the broker (POST /api/forget).
    const forget = el('button', { cls: 'forget', text: 'forget', title: 'clear the retired robot at the broker' });
    forget.type = 'button';
    forget.hidden = true;
    forget.addEventListener('click', () => forgetRobot(robot, forget));
    robot.row = el('tr', { data: { robot: id } }, [
      el('td', { cls: 'robot-name', text: id }),
      el('td', {}, [el('span', { cls: 'state' }), ' ', forget]),
      el('td', { cls: 'since' }),
      el('td', { cls: 'module' }),
    ]);
    robot.card = el('section', { cls: 'robot', data: { robot: id } }, [
      el('h2', {}, [
        el('span', { cls: 'robot-name', text: id }), ' ',
        el('span', { cls: 'state' }), ' ',
        el('span', { cls: 'since quiet' }),
      ]),
      el('div', { cls: 'components' }),
    ]);
    robots.set(id, robot);
    insertSorted(document.querySelector('#robots tbody'), robot.row, id);
    insertSorted(document.getElementById('details'), robot.card, id);
    document.getElementById('no-robots').hidden = true;
    scheduleRobotFilter();
    return robot;
  }

  function insertSorted(parent, node, id) {
    for (const child of parent.children) {
      if (child.dataset.robot > id) { parent.insertBefore(node, child); return; }
    }
    parent.append(node);
  }

  function removeRobot(id) {
    const robot = robots.get(id);
    if (!robot) return;
    robot.row.remove();
    robot.card.remove();
    robots.delete(id);
    for (const [sid, s] of series) if (s.robot === id) series.delete(sid);
    for (const k of [...lastSeq.keys()]) if (k.startsWith(id + ' ')) lastSeq.delete(k);
    document.getElementById('no-robots').hidden = robots.size > 0;
    scheduleChoice();
    scheduleRobotFilter();
  }

  function setStatus(robot, status) {
    robot.status = status || {};
    const state = String(robot.status.state || 'unknown');
    for (const node of [robot.row, robot.card]) {
      const badge = node.querySelector('.state');
      badge.className = stateClass(state);
      badge.textContent = state;
      badge.title = robot.status.reported ? 'site ' + String(robot.status.site) + ' cut off; last reported '
        + String(robot.status.reported) : '';
    }
    robot.row.querySelector('.module').textContent = robot.status.module == null ? '—' : String(robot.status.module);
    robot.card.classList.toggle('away', state !== 'online');
    robot.row.querySelector('.forget').hidden = !FORGETTABLE_STATES.includes(state);
    refreshAge(robot);
  }

  // The robot leaves the page when the broker's cleared status comes back
  // over the live channel; a refusal stays on the button.
  function forgetRobot(robot, button) {
    button.disabled = true;
    const headers = { 'Content-Type': 'application/json' };
    if (token) headers.Authorization = 'Bearer ' + token;
    fetch('/api/forget', {
      method: 'POST', headers, body: JSON.stringify({ robot: robot.id }),
      credentials: 'omit', cache: 'no-store',
    }).then((response) => response.json().catch(() => ({})).then((reply) => {
      if (response.status === 401) showLogin('The token was refused.');
      const status = typeof reply.status === 'string' ? reply.status : 'HTTP ' + response.status;
      button.dataset.status = status;
      if (status === 'ok') return;
      button.textContent = 'forget: ' + status;
      button.title = typeof reply.reason === 'string' ? reply.reason : status;
    }), (error) => {
      button.dataset.status = 'failed';
      button.title = String(error.message);
    }).finally(() => { button.disabled = false; });
  }

  function refreshAge(robot) {
    if (!robot.status) return;
    // null: not known (a broken connection learnt from the broker later).
    const known = robot.status.since != null && robot.status.since !== '';
    const since = timeOf(robot.status.since);
    const text = known ? clockText(since) + ' (' + ageText(Date.now() - since) + ')' : 'unknown';
    for (const node of [robot.row, robot.card]) {
      const cell = node.querySelector('.since');
      cell.textContent = node === robot.card ? 'since ' + text : text;
      cell.title = String(robot.status.since || '');
    }
  }

  function setDescription(robot, description) {
    robot.description = description;
    robot.cells.clear();
    robot.motor = null;
    const holder = robot.card.querySelector('.components');
    holder.replaceChildren();
    const components = description && Array.isArray(description.components) ? description.components : [];
    for (const component of components) holder.append(renderComponent(robot, component));
    for (const [key, value] of robot.values) showValue(robot, key, value);
    offerSeries(robot, components);
  }

  function renderComponent(robot, component) {
    const objects = Array.isArray(component.objects) ? component.objects : [];
    const body = el('tbody');
    for (const object of objects) {
      const key = component.name + '/' + object.name;
      const valueCell = el('td', { cls: 'value', data: { key } });
      const typeCell = el('td', { cls: 'type', text: typeText(object, null) });
      robot.cells.set(key, { value: valueCell, type: typeCell, object });
      body.append(el('tr', { data: { key } }, [
        el('td', { cls: 'object', text: object.name }),
        el('td', { cls: 'access', text: accessText(object.flags) }),
        typeCell,
        valueCell,
      ]));
    }
    const section = el('div', { cls: 'component' }, [
      el('h3', {}, [
        el('span', { cls: 'component-name', text: component.name }), ' ',
        el('span', { cls: 'quiet', text: '(id ' + hex(component.id, 8) + ')' }),
      ]),
    ]);
    if (component.description) section.append(el('p', { cls: 'component-description', text: component.description }));
    section.append(el('table', { cls: 'objects' }, [
      el('thead', {}, [el('tr', {}, ['Object', 'Access', 'Type', 'Value'].map((t) => el('th', { text: t })))]),
      body,
    ]));
    if (isMotor(objects)) section.append(renderMotor(robot, component));
    return section;
  }

  function isMotor(objects) {
    const find = (name) => objects.find((o) => o.name === name);
    const a = find(MOTOR.a), b = find(MOTOR.b), frame = find(MOTOR.frame);
    return a && b && frame && (a.flags & WRITABLE) && (b.flags & WRITABLE) && (frame.flags & READABLE);
  }

  // A field of the motor form follows the input's last known value until the
  // user enters or types in it (data-typed), and again once a drive of what
  // was typed has run: what a user is typing is never overwritten, not even
  // between emptying the field and typing anew.
  function renderMotor(robot, component) {
    const input = (name) => {
      const field = el('input', { cls: 'drive', data: { drive: name } });
      field.type = 'number';
      field.step = 'any';
      field.value = '0';
      field.required = true;
      for (const type of ['focus', 'input']) {
        field.addEventListener(type, () => { field.dataset.typed = 'true'; });
      }
      return field;
    };
    const a = input('a');
    const b = input('b');
    const result = el('output', { cls: 'motor-result' });
    const send = el('button', { cls: 'send', text: 'Send' });
    send.type = 'submit';
    const stop = el('button', { cls: 'stop', text: 'Stop', title: 'Drive A 0, B 0' });
    stop.type = 'button';
    const form = el('form', { cls: 'motor' }, [
      el('label', {}, ['A ', a]), ' ', el('label', {}, ['B ', b]), ' ', send, ' ', stop, ' ', result,
    ]);
    const drove = (ok, aText, bText) => {
      if (!ok) return;
      for (const [field, text] of [[a, aText], [b, bText]]) {
        delete field.dataset.typed;
        field.value = text;
      }
    };
    form.addEventListener('submit', (event) => {
      event.preventDefault();
      const aText = a.value, bText = b.value;
      sendDrive(robot, component, aText, bText, result, (ok) => drove(ok, aText, bText));
    });
    stop.addEventListener('click', () => {
      sendDrive(robot, component, '0', '0', result, (ok) => drove(ok, '0', '0'));
    });
    robot.motor = { component: component.name, a, b };
    return form;
  }

  // Shows a known value of a motor input in its field, unless the user typed there.
  function followInput(robot, key, value) {
    const motor = robot.motor;
    if (!motor || typeof value.value !== 'number') return;
    const field = key === motor.component + '/' + MOTOR.a ? motor.a
      : key === motor.component + '/' + MOTOR.b ? motor.b : null;
    if (!field || field.dataset.typed) return;
    field.value = String(value.value);
  }

  function sendDrive(robot, component, aText, bText, result, done) {
    const a = Number(aText), b = Number(bText);
    if (aText.trim() === '' || bText.trim() === '' || !Number.isFinite(a) || !Number.isFinite(b)) {
      result.dataset.status = 'refused';
      result.textContent = 'A and B are finite numbers';
      return;
    }
    const target = component.name;
    // The host's drive sets both inputs whatever is pending at the module,
    // and answers with the frame it read back (docs/api.md, "The drive").
    const drive = { op: 'drive', component: target, a, b };
    result.dataset.status = 'pending';
    result.textContent = 'pending';
    // As the server's request list names it (JSON's own text of the numbers).
    const label = target + ': drive A ' + JSON.stringify(a) + ', B ' + JSON.stringify(b);
    submit(robot.id, drive, label).then((reply) => {
      result.dataset.status = reply.outcome;
      result.textContent = reply.outcome === 'ok' ? frameText(reply.body) : reply.summary;
      if (done) done(reply.outcome === 'ok');
    });
  }

  function frameText(value) {
    const frame = value.frame;
    if (frame && Number.isFinite(frame.a) && Number.isFinite(frame.b))
      return 'frame ' + String(value.value) + ' = A ' + formatFloat(frame.a) + ', B ' + formatFloat(frame.b);
    return value.text !== undefined ? String(value.text) : String(value.value);
  }

  function showValue(robot, key, value) {
    robot.values.set(key, value);
    followInput(robot, key, value);
    const cell = robot.cells.get(key);
    if (!cell) return;
    cell.value.textContent = value.text !== undefined ? String(value.text) : JSON.stringify(value.value);
    cell.value.title = value.ts ? 'seq ' + value.seq + ', ' + value.ts : '';
    cell.type.textContent = typeText(cell.object, value);
  }

  // --- plot ---------------------------------------------------------------

  // `key` is the object's "COMPONENT/OBJECT", `part` 'A' or 'B' of a motor
  // frame ('' for a number); `past` the history's points of the plot's
  // window, null until asked.
  function ensureSeries(robotId, id, label, chosen, key, part) {
    let s = series.get(id);
    if (s) return false;
    s = { robot: robotId, label, points: [], chosen, key, part, past: null };
    series.set(id, s);
    return true;
  }

  // What a robot's description says can be plotted, offered before any value
  // comes: its numeric objects (a written input's value is published too) and
  // the motor frame's A and B, those chosen at once. Offered series of an
  // object no longer described go, unless they hold points.
  function offerSeries(robot, components) {
    const offered = new Map(); // id -> [key, the frame's part or '']
    for (const component of components) {
      const objects = Array.isArray(component.objects) ? component.objects : [];
      for (const object of objects) {
        const key = component.name + '/' + object.name;
        if (NUMERIC_TYPES.includes(object.typeCode) && (object.flags & (READABLE | WRITABLE)))
          offered.set(robot.id + ' ' + key, [key, '']);
      }
      if (isMotor(objects)) {
        const key = component.name + '/' + MOTOR.frame;
        offered.set(robot.id + ' ' + key + ' A', [key, 'A']);
        offered.set(robot.id + ' ' + key + ' B', [key, 'B']);
      }
    }
    for (const [id, s] of [...series])
      if (s.robot === robot.id && s.points.length === 0 && !offered.has(id)) series.delete(id);
    for (const [id, [key, part]] of offered) {
      ensureSeries(robot.id, id, part ? id.slice(0, -2) + ' (' + part + ')' : id, !!part, key, part);
    }
    scheduleChoice();
  }

  function addPoints(robotId, key, value, defaultChosen) {
    const seqKey = robotId + ' ' + key;
    if (typeof value.seq === 'number') {
      const last = lastSeq.get(seqKey);
      if (last && last.seq === value.seq && last.ts === value.ts) return; // plotted already
      lastSeq.set(seqKey, { seq: value.seq, ts: value.ts });
    }
    const t = timeOf(value.ts);
    const points = [];
    if (typeof value.value === 'number') points.push([robotId + ' ' + key, robotId + ' ' + key, value.value, '']);
    if (value.frame && Number.isFinite(value.frame.a)) {
      points.push([robotId + ' ' + key + ' A', robotId + ' ' + key + ' (A)', value.frame.a, 'A']);
      points.push([robotId + ' ' + key + ' B', robotId + ' ' + key + ' (B)', value.frame.b, 'B']);
    }
    let added = false;
    for (const [id, label, v, part] of points) {
      added = ensureSeries(robotId, id, label, defaultChosen && !!value.frame, key, part) || added;
      const s = series.get(id);
      s.points.push([t, v]);
      trim(s);
    }
    if (added) scheduleChoice();
    schedulePlot();
  }

  function scheduleChoice() {
    if (choiceQueued) return;
    choiceQueued = true;
    setTimeout(() => { choiceQueued = false; renderSeriesChoice(); }, 0);
  }

  function trim(s) {
    const oldest = Date.now() - HISTORY_MS;
    let drop = 0;
    while (drop < s.points.length && s.points[drop][0] < oldest) ++drop;
    drop = Math.max(drop, s.points.length - MAX_POINTS);
    if (drop > 0) s.points.splice(0, drop);
  }

  function renderSeriesChoice() {
    const holder = document.getElementById('plot-series');
    holder.replaceChildren();
    for (const [id, s] of [...series].sort((x, y) => (x[0] < y[0] ? -1 : 1))) {
      const box = el('input');
      box.type = 'checkbox';
      box.checked = s.chosen;
      box.addEventListener('change', () => {
        s.chosen = box.checked;
        rebuildPlot();
        if (s.chosen && plotWindow !== LIVE && !s.past) loadPast([id]);
      });
      holder.append(el('label', { data: { series: id, points: s.points.length, past: s.past ? s.past.length : 0 } },
        [box, ' ', s.label]));
    }
    rebuildPlot();
  }

  function rebuildPlot() {
    const ids = [...series].filter(([, s]) => s.chosen).map(([id]) => id).sort();
    if (plot && ids.join('\n') === plotIds.join('\n')) { schedulePlot(); return; }
    if (plot) { plot.destroy(); plot = null; }
    plotIds = ids;
    const holder = document.getElementById('plot');
    holder.replaceChildren();
    if (typeof uPlot === 'undefined') { holder.append(el('p', { cls: 'quiet', text: 'The plot library did not load.' })); return; }
    if (ids.length === 0) { holder.append(el('p', { cls: 'quiet', text: 'Choose values to plot.' })); return; }
    const palette = ['#1565c0', '#c62828', '#2e7d32', '#6a1b9a', '#ef6c00', '#00838f', '#4e342e', '#ad1457'];
    const options = {
      width: Math.max(320, holder.clientWidth || 640),
      height: 260,
      // A lone time (or none) gets a window around it, not uPlot's years.
      scales: { x: { time: true, range: (u, min, max) => timeRange(u.data[0], min, max) } },
      // 24-hour time, as everywhere on the page.
      axes: [{
        incrs: TIME_STEPS_S, space: TIME_LABEL_SPACE_PX,
        values: (u, splits, axis, space, step) =>
          splits.map((v) => (v == null ? '' : hourText(v * 1000, step < 60))),
      }, {}],
      // Drive values hold until the next command: steps, not slopes.
      series: [{ value: (u, v) => (v == null ? '—' : dateTimeText(v * 1000)) }].concat(ids.map((id, i) => ({
        label: series.get(id).label, stroke: palette[i % palette.length], width: 1.5, spanGaps: true,
        paths: uPlot.paths.stepped({ align: 1 }),
      }))),
      legend: { live: true },
      // The time window shown, in seconds, and when the plot was last drawn
      // with the history of which window, for the browser tests.
      hooks: {
        setScale: [(u, key) => {
          if (key === 'x') holder.dataset.span = String(u.scales.x.max - u.scales.x.min);
        }],
        draw: [() => {
          holder.dataset.drawnWindow = holder.dataset.pastWindow || LIVE;
          holder.dataset.drawnAt = String(performance.now());
        }],
      },
    };
    plot = new uPlot(options, plotData(), holder);
  }

  // The time axis' range in seconds: uPlot's (`min`, `max`), or LONE_POINT_S
  // either side of the one time of the data, the present one when there is
  // none (uPlot itself spans 1000 days around one time).
  function timeRange(times, min, max) {
    if (plotWindow !== LIVE) { // the window chosen, ending now
      const now = Date.now() / 1000;
      return [now - WINDOWS_MS[plotWindow] / 1000, now];
    }
    const n = times ? times.length : 0;
    if (n > 0 && times[n - 1] > times[0] && min != null && max != null) return [min, max];
    const t = n > 0 ? times[0] : Date.now() / 1000;
    return [t - LONE_POINT_S, t + LONE_POINT_S];
  }

  // A series' points to plot: its live ones, after the history's older than
  // them when the window reaches back past five minutes.
  function shownPoints(s) {
    if (plotWindow === LIVE || !s.past || s.past.length === 0) return s.points;
    const firstLive = s.points.length ? s.points[0][0] : Infinity;
    return s.past.filter((p) => p[0] < firstLive).concat(s.points);
  }

  // uPlot wants one time axis: the union of the chosen series' times, with
  // null where a series has no point.
  function plotData() {
    const chosen = plotIds.map((id) => shownPoints(series.get(id)));
    const times = [...new Set(chosen.flatMap((points) => points.map((p) => p[0])))].sort((x, y) => x - y);
    const index = new Map(times.map((t, i) => [t, i]));
    const columns = chosen.map((points) => {
      const column = new Array(times.length).fill(null);
      for (const [t, v] of points) column[index.get(t)] = v;
      return column;
    });
    return [times.map((t) => t / 1000)].concat(columns);
  }

  // Redraws the plot, and brings each series' count of points (data-points
  // of its choice) up to date.
  function schedulePlot() {
    if (plotTimer) return;
    plotTimer = setTimeout(() => {
      plotTimer = 0;
      for (const s of series.values()) trim(s);
      updatePointCounts();
      if (plot) plot.setData(plotData());
    }, PLOT_REDRAW_MS);
  }

  function updatePointCounts() {
    for (const label of document.getElementById('plot-series').children) {
      const s = series.get(label.dataset.series);
      if (!s) continue;
      label.dataset.points = String(s.points.length);
      label.dataset.past = String(s.past ? s.past.length : 0);
    }
  }

  // --- requests -----------------------------------------------------------

  // The start of the reason of a timeout after which a write may have run.
  const OUTCOME_UNKNOWN = 'the outcome is unknown: ';
  const writes = (request) => (request.ops || [request]).some((op) => op.op === 'write' || op.op === 'drive');

  const OUTCOME_TEXT = { pending: 'pending', ok: 'ok', refused: 'refused', timeout: 'timed out', failed: 'failed' };

  // The outcome and its text of a reply's status and reason, as the page
  // shows them for its own requests and the server's list alike.
  function replyOutcome(status, reason) {
    if (status === 'ok') return ['ok', ''];
    // A write given up on may have run: the reason that says so is shown.
    if (status === 'timeout') return ['timeout', reason.startsWith(OUTCOME_UNKNOWN) ? reason : ''];
    return ['refused', status + (reason ? ' (' + reason + ')' : '')];
  }

  function requestRow(time, robotId, label, origin) {
    return el('tr', {}, [
      el('td', { text: clockText(time) }),
      el('td', { text: robotId }),
      el('td', { text: label }),
      el('td', { cls: 'request-status', data: { status: 'pending' }, text: 'pending' }),
      el('td', { cls: 'request-origin', text: origin }),
    ]);
  }

  function setRowStatus(row, outcome, detail) {
    const cell = row.querySelector('.request-status');
    cell.dataset.status = outcome;
    cell.textContent = OUTCOME_TEXT[outcome] + (detail ? ': ' + detail : '');
  }

  // The list holds the server's entries (every page's commands), newest
  // first, and above them this page's own requests until the server's entry
  // of each arrives; at most MAX_REQUESTS rows.
  function boundRequests() {
    const body = document.querySelector('#requests tbody');
    while (body.children.length > MAX_REQUESTS) {
      const last = body.lastElementChild;
      if (last.dataset.entry) requestEntries.delete(last.dataset.entry);
      last.remove();
    }
  }

  function addRequestEntry(entry) {
    if (!entry || entry.id == null) return;
    const id = String(entry.id);
    if (requestEntries.has(id)) return;
    const [outcome, detail] = replyOutcome(String(entry.status || ''), String(entry.reason || ''));
    const row = requestRow(timeOf(entry.time), String(entry.robot), String(entry.request || ''),
      String(entry.origin || ''));
    row.dataset.entry = id;
    row.title = String(entry.time || '') + ' from ' + String(entry.origin || '');
    setRowStatus(row, outcome, detail);
    requestEntries.set(id, row);
    const body = document.querySelector('#requests tbody');
    // Below this page's own rows still waiting for their entry.
    const firstEntry = [...body.children].find((r) => r.dataset.entry);
    body.insertBefore(row, firstEntry || null);
    const own = body.querySelector('tr[data-awaits="' + id + '"]');
    if (own) own.remove();
    boundRequests();
  }

  function setRequestEntries(entries) {
    const body = document.querySelector('#requests tbody');
    for (const row of [...body.children]) if (row.dataset.entry) row.remove();
    requestEntries.clear();
    for (const entry of Array.isArray(entries) ? entries : []) addRequestEntry(entry);
  }

  // Sends one request or batch; resolves with { outcome, summary, body } and
  // never rejects. The request's row shows its state until the server's
  // entry of it takes its place (named by the answer's X-Dashboard-Request).
  function submit(robotId, request, label) {
    const row = requestRow(Date.now(), robotId, label, 'this page');
    row.dataset.request = String(++requestCount);
    const body = document.querySelector('#requests tbody');
    body.prepend(row);
    boundRequests();

    let entryId = '';
    const finish = (outcome, detail, reply) => {
      setRowStatus(row, outcome, detail);
      if (entryId) {
        if (requestEntries.has(entryId)) row.remove();
        else row.dataset.awaits = entryId;
      }
      return { outcome, summary: OUTCOME_TEXT[outcome] + (detail ? ': ' + detail : ''), body: reply || {} };
    };
    const abort = new AbortController();
    const timer = setTimeout(() => abort.abort(), REQUEST_TIMEOUT_MS);
    const headers = { 'Content-Type': 'application/json' };
    if (token) headers.Authorization = 'Bearer ' + token;
    return fetch('/api/submit', {
      method: 'POST', headers, body: JSON.stringify({ robot: robotId, request }),
      signal: abort.signal, credentials: 'omit', cache: 'no-store',
    }).then((response) => response.json().catch(() => ({})).then((reply) => {
      entryId = response.headers.get('X-Dashboard-Request') || '';
      const status = typeof reply.status === 'string' ? reply.status : 'HTTP ' + response.status;
      if (response.status === 401) showLogin('The token was refused.');
      const [outcome, detail] = replyOutcome(status, typeof reply.reason === 'string' ? reply.reason : '');
      return finish(outcome, detail, reply);
    }), (error) => {
      if (error.name !== 'AbortError') return finish('failed', String(error.message));
      return finish('timeout', writes(request)
        ? OUTCOME_UNKNOWN + 'no answer in ' + REQUEST_TIMEOUT_MS / 1000 + ' s' : '');
    })
      .finally(() => clearTimeout(timer));
  }

  // --- the recorded past ----------------------------------------------------

  // GET /api/history/NAME?PARAMS; resolves with { ok, body, problem } and
  // never rejects.
  function historyQuery(name, params) {
    const headers = {};
    if (token) headers.Authorization = 'Bearer ' + token;
    return fetch('/api/history/' + name + '?' + new URLSearchParams(params).toString(), {
      headers, credentials: 'omit', cache: 'no-store',
    }).then((response) => response.json().catch(() => ({})).then((body) => {
      if (response.status === 401) showLogin('The token was refused.');
      if (response.ok) return { ok: true, body, problem: '' };
      const status = typeof body.status === 'string' ? body.status : 'HTTP ' + response.status;
      const reason = typeof body.reason === 'string' && body.reason ? ' (' + body.reason + ')' : '';
      return { ok: false, body, problem: status + reason };
    }), (error) => ({ ok: false, body: {}, problem: String(error.message) }));
  }

  // Shown and loaded once the server says it answers; hidden again (and the
  // plot back to its five minutes) when a snapshot says it does not.
  function setHistoryApi(available) {
    const was = historyApi;
    historyApi = available;
    document.getElementById('history-section').hidden = !historyApi;
    document.getElementById('plot-window').hidden = !historyApi;
    document.getElementById('plot-live').hidden = historyApi;
    if (!historyApi) {
      document.getElementById('plot-window').value = LIVE;
      if (plotWindow !== LIVE) setPlotWindow(LIVE);
      return;
    }
    if (!was) loadHistory();
    if (plotWindow !== LIVE) loadPast(); // the snapshot renewed the series
  }

  function option(value, text) {
    const node = el('option', { text });
    node.value = value;
    return node;
  }

  function scheduleRobotFilter() {
    if (filterQueued) return;
    filterQueued = true;
    setTimeout(() => { filterQueued = false; renderRobotFilter(); }, 0);
  }

  // Every robot known, and the one chosen even when it is gone.
  function renderRobotFilter() {
    const select = document.getElementById('history-robot');
    const chosen = select.value;
    const ids = [...robots.keys()].sort();
    if (chosen && !ids.includes(chosen)) ids.push(chosen);
    select.replaceChildren(option('', 'every robot'), ...ids.map((id) => option(id, id)));
    select.value = chosen;
  }

  function loadHistory() {
    loadTimelines();
    loadAudit();
  }

  // One bar per robot (the one chosen, or the first MAX_TIMELINES), its
  // states over the window chosen, each as wide as it lasted. The bars'
  // holder says which window it shows, and when it was laid out.
  function loadTimelines() {
    const generation = ++timelineGeneration;
    const windowName = document.getElementById('timeline-window').value;
    const chosen = document.getElementById('history-robot').value;
    const ids = chosen ? [chosen] : [...robots.keys()].sort();
    const shown = ids.slice(0, MAX_TIMELINES);
    const holder = document.getElementById('timelines');
    holder.dataset.window = '';
    document.getElementById('timeline-note').textContent = ids.length > shown.length
      ? 'The first ' + shown.length + ' of ' + ids.length + ' robots: choose one for the others.'
      : (ids.length === 0 ? 'No robot known yet.' : '');
    const rows = shown.map((id) => el('div', { cls: 'timeline', data: { robot: id } }, [
      el('span', { cls: 'timeline-name', text: id, title: id }),
      el('div', { cls: 'timeline-bar', data: { robot: id, state: 'loading' } }),
    ]));
    const end = Date.now();
    const axis = el('div', { cls: 'timeline-axis' }, [
      el('span', { text: dateTimeText(end - WINDOWS_MS[windowName]) }), el('span', { text: 'now' }),
    ]);
    holder.replaceChildren(...rows, axis);
    Promise.all(shown.map((id, i) => historyQuery('timeline', { robot: id, window: windowName })
      .then((answer) => {
        if (generation === timelineGeneration) fillTimeline(rows[i], answer);
      }))).then(() => {
      if (generation !== timelineGeneration) return;
      void holder.offsetHeight; // laid out: what the timing of the tests measures
      holder.dataset.renderedAt = String(performance.now());
      holder.dataset.window = windowName;
    });
  }

  function fillTimeline(row, answer) {
    const bar = row.querySelector('.timeline-bar');
    if (!answer.ok) {
      bar.dataset.state = 'failed';
      bar.title = answer.problem;
      row.append(el('span', { cls: 'quiet timeline-problem', text: answer.problem }));
      return;
    }
    const from = Number(answer.body.from);
    const span = Number(answer.body.to) - from;
    const segments = [];
    for (const entry of Array.isArray(answer.body.entries) ? answer.body.entries : []) {
      const start = Number(entry.from), end = Number(entry.to);
      if (!(span > 0) || !Number.isFinite(start) || !(end >= start)) continue;
      const state = String(entry.state);
      const segment = el('span', { cls: stateClass(state) + ' segment', data: { state }, title: segmentTitle(entry) });
      segment.style.left = ((start - from) / span) * 100 + '%';
      segment.style.width = ((end - start) / span) * 100 + '%';
      segments.push(segment);
    }
    bar.replaceChildren(...segments);
    bar.dataset.state = 'done';
  }

  // "module-absent: 2026-03-01 09:30:17 – 09:41:02", the real start when it
  // began before the window.
  function segmentTitle(entry) {
    const from = Number(entry.from), start = Number(entry.start);
    const since = Number.isFinite(start) && start < from ? ' (since ' + dateTimeText(start) + ')' : '';
    return String(entry.state) + ': ' + dateTimeText(from) + ' – ' +
      (entry.ongoing ? 'now' : dateTimeText(Number(entry.to))) + since;
  }

  // The recorded commands, newest first, of the robot chosen or of all.
  function loadAudit() {
    const generation = ++auditGeneration;
    const chosen = document.getElementById('history-robot').value;
    const params = { limit: String(AUDIT_ROWS) };
    if (chosen) params.robot = chosen;
    const table = document.getElementById('audit');
    const note = document.getElementById('audit-note');
    table.dataset.state = 'loading';
    note.textContent = 'loading…';
    historyQuery('audit', params).then((answer) => {
      if (generation !== auditGeneration) return;
      const body = table.querySelector('tbody');
      const commands = answer.ok && Array.isArray(answer.body.commands) ? answer.body.commands.slice(0, AUDIT_ROWS) : [];
      body.replaceChildren(...commands.map(auditRow));
      note.textContent = !answer.ok ? 'history: ' + answer.problem : (commands.length ? '' : 'No command recorded.');
      table.dataset.robot = chosen;
      table.dataset.state = answer.ok ? 'done' : 'failed';
    });
  }

  function auditRow(command) {
    const time = Number(command.time);
    const status = String(command.status || '');
    const outcome = status === 'ok' ? 'ok' : (status === 'timeout' ? 'timeout' : 'refused');
    return el('tr', { data: { robot: String(command.robot) } }, [
      el('td', { text: Number.isFinite(time) ? dateTimeText(time) : '', title: Number.isFinite(time) ? new Date(time).toISOString() : '' }),
      el('td', { text: String(command.robot) }),
      el('td', { cls: 'request-origin', text: String(command.origin || '') }),
      el('td', { text: String(command.summary || command.request || ''), title: String(command.request || '') }),
      el('td', { cls: 'audit-status', data: { status: outcome }, text: status }),
      el('td', { cls: 'audit-frame', text: String(command.frame || '') }),
    ]);
  }

  // The plot's window: its own five minutes, or a window of the history
  // ending now (the live points go on after the history's).
  function setPlotWindow(name) {
    plotWindow = WINDOWS_MS[name] ? name : LIVE;
    if (plotWindow !== LIVE) { loadPast(); return; }
    ++pastGeneration;
    for (const s of series.values()) s.past = null;
    const holder = document.getElementById('plot');
    holder.dataset.pastWindow = '';
    document.getElementById('plot-note').textContent = '';
    updatePointCounts();
    if (plot) plot.setData(plotData());
  }

  // The component and object of a robot's key, as its description names them
  // (a name may hold a '/': the key is never split); null if not described.
  function objectNames(robot, key) {
    const components = robot && robot.description && Array.isArray(robot.description.components)
      ? robot.description.components : [];
    for (const component of components) {
      for (const object of Array.isArray(component.objects) ? component.objects : []) {
        if (component.name + '/' + object.name === key)
          return { component: String(component.name), object: String(object.name) };
      }
    }
    return null;
  }

  // Asks the history for the chosen series (or those of `only`) over the
  // plot's window, one query per object (a frame's A and B together), and
  // draws them once all have answered.
  function loadPast(only) {
    const windowName = plotWindow;
    const generation = only ? pastGeneration : ++pastGeneration;
    const holder = document.getElementById('plot');
    if (!only) holder.dataset.pastWindow = '';
    const wanted = new Map(); // "robot key" -> its series
    for (const [id, s] of series) {
      if (!s.chosen || (only && !only.includes(id))) continue;
      const object = s.robot + ' ' + s.key;
      if (!wanted.has(object)) wanted.set(object, []);
      wanted.get(object).push(s);
    }
    const note = document.getElementById('plot-note');
    note.textContent = 'loading…';
    const problems = [];
    const current = () => generation === pastGeneration && windowName === plotWindow;
    Promise.all([...wanted.values()].map((list) => {
      const names = objectNames(robots.get(list[0].robot), list[0].key);
      if (!names) { problems.push(list[0].key + ' is not described'); return null; }
      return historyQuery('series', {
        robot: list[0].robot, component: names.component, object: names.object, window: windowName,
        points: String(PAST_POINTS),
      }).then((answer) => {
        if (!current()) return;
        if (!answer.ok) { problems.push(answer.problem); return; }
        const points = Array.isArray(answer.body.points) ? answer.body.points.slice(0, PAST_POINTS) : [];
        for (const s of list) s.past = pastPoints(points, s.part);
      });
    })).then(() => {
      if (!current()) return;
      note.textContent = problems.length ? 'history: ' + problems[0] : '';
      holder.dataset.pastWindow = windowName;
      updatePointCounts();
      if (plot) plot.setData(plotData());
    });
  }

  // [time, value] of the history's points: the number, or the frame's A or B.
  function pastPoints(points, part) {
    const out = [];
    for (const point of points) {
      const t = Number(point.time);
      const frame = point.frame && typeof point.frame === 'object' ? point.frame : null;
      const v = part ? (frame ? frame[part.toLowerCase()] : undefined) : point.value;
      if (Number.isFinite(t) && typeof v === 'number' && Number.isFinite(v)) out.push([t, v]);
    }
    return out;
  }

  // --- the live channel ---------------------------------------------------

  function connect() {
    const scheme = location.protocol === 'https:' ? 'wss://' : 'ws://';
    socket = new WebSocket(scheme + location.host + '/api/live');
    setLink('connecting', 'connecting…');
    socket.addEventListener('open', () => {
      socket.send(JSON.stringify({ type: 'hello', token: token || null }));
    });
    socket.addEventListener('message', (event) => {
      heard();
      let message;
      try { message = JSON.parse(event.data); } catch (e) { return; }
      handle(message);
    });
    socket.addEventListener('close', (event) => {
      clearTimeout(silenceTimer);
      socket = null;
      if (event.code === CLOSE_UNAUTHORIZED) {
        showLogin(token ? 'The token was refused.' : 'This dashboard needs its token.');
        setLink('login', 'token needed');
        return;
      }
      setLink('down', 'disconnected; retrying in ' + (retryMs / 1000) + ' s');
      setTimeout(connect, retryMs);
      retryMs = Math.min(RETRY_MAX_MS, retryMs * 2);
    });
  }

  function heard() {
    clearTimeout(silenceTimer);
    silenceTimer = setTimeout(() => { if (socket) socket.close(); }, SILENCE_MS);
  }

  function handle(message) {
    switch (message.type) {
      case 'snapshot':
        retryMs = RETRY_FIRST_MS;
        setLink('live', 'live');
        applySnapshot(message);
        break;
      case 'batch':
        for (const event of message.events || []) apply(event);
        break;
      default:
        break; // keepalive
    }
  }

  function applySnapshot(snapshot) {
    const seen = new Set();
    series.clear();
    lastSeq.clear();
    for (const entry of snapshot.robots || []) {
      const robot = robotOf(String(entry.robot));
      seen.add(robot.id);
      robot.values.clear();
      setStatus(robot, entry.status);
      for (const [key, value] of Object.entries(entry.values || {})) robot.values.set(key, value);
      setDescription(robot, entry.description);
    }
    for (const id of [...robots.keys()]) if (!seen.has(id)) removeRobot(id);
    for (const entry of snapshot.history || []) addPoints(String(entry.robot), entry.key, entry.value, true);
    for (const robot of robots.values())
      for (const [key, value] of robot.values) addPoints(robot.id, key, value, true);
    scheduleChoice();
    setRequestEntries(snapshot.requests);
    setHistoryApi(snapshot.historyApi === true);
  }

  function apply(event) {
    const id = String(event.robot);
    switch (event.type) {
      case 'status': setStatus(robotOf(id), event.status); break;
      case 'description': setDescription(robotOf(id), event.description); break;
      case 'value': {
        const robot = robotOf(id);
        showValue(robot, String(event.key), event.value || {});
        addPoints(id, String(event.key), event.value || {}, true);
        break;
      }
      case 'removed': removeRobot(id); break;
      case 'request': addRequestEntry(event.entry); break;
      default: break;
    }
  }

  function showLogin(reason) {
    const form = document.getElementById('login');
    document.getElementById('login-reason').textContent = reason;
    form.hidden = false;
  }

  // A token given in the address, #token=TOKEN: taken, kept for this tab and
  // removed from the address (a fragment never reaches the server or its log).
  function takeTokenFromAddress() {
    if (!location.hash.startsWith('#token=')) return false;
    token = decodeURIComponent(location.hash.slice('#token='.length));
    sessionStorage.setItem(TOKEN_KEY, token);
    history.replaceState(null, '', location.pathname + location.search);
    return true;
  }

  function start() {
    takeTokenFromAddress();
    window.addEventListener('hashchange', () => {
      if (!takeTokenFromAddress()) return;
      document.getElementById('login').hidden = true;
      if (socket) socket.close(); else connect();
    });
    document.getElementById('login').addEventListener('submit', (event) => {
      event.preventDefault();
      token = document.getElementById('login-token').value.trim();
      sessionStorage.setItem(TOKEN_KEY, token);
      event.target.hidden = true;
      if (socket) socket.close(); else connect();
    });
    setInterval(() => { for (const robot of robots.values()) refreshAge(robot); }, AGE_REFRESH_MS);
    window.addEventListener('resize', () => { if (plot) { plot.destroy(); plot = null; rebuildPlot(); } });
    document.getElementById('plot-window').addEventListener('change', (event) => setPlotWindow(event.target.value));
    document.getElementById('timeline-window').addEventListener('change', loadTimelines);
    document.getElementById('history-robot').addEventListener('change', loadHistory);
    document.getElementById('history-reload').addEventListener('click', () => {
      loadHistory();
      if (plotWindow !== LIVE) loadPast();
    });
    connect();
  }

  start();
})();
