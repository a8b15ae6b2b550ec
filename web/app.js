// The device's browser interface: control routes over fetch, the job upload
// over XMLHttpRequest (for its progress events), and the command channel
// over one WebSocket that reconnects whenever the device goes away. Once the
// owner has set a password the guarded routes and the WebSocket want the
// session cookie, which the browser sends with every same-origin request.
'use strict';

const $ = (id) => document.getElementById(id);

function say(el, text, kind) {
  el.textContent = text;
  el.className = kind || '';
}

// --- Name and version ------------------------------------------------------
async function loadInfo() {
  try {
    const r = await fetch('/device/info', { cache: 'no-store' });
    if (!r.ok) throw new Error('HTTP ' + r.status);
    const info = await r.json();
    $('dev-name').textContent = info.name;
    $('dev-version').textContent = 'v' + info.version;
    document.title = info.name + ' – device control';
  } catch (e) {
    $('dev-version').textContent = '(not answering)';
  }
}

// --- Program ---------------------------------------------------------------
// The result is the raw wait status of the shell that ran the program.
function describeStatus(n) {
  if (n === -1) return 'could not be started';
  if ((n & 0x7f) !== 0) return 'ended by signal ' + (n & 0x7f);
  const code = (n >> 8) & 0xff;
  if (code === 127) return 'not found on the device';
  return code === 0 ? 'finished successfully' : 'failed with exit code ' + code;
}

async function runProgram() {
  const btn = $('run'), out = $('run-out');
  btn.disabled = true;
  say(out, 'Running…');
  try {
    const r = await fetch('/process/start', { method: 'POST', cache: 'no-store' });
    if (r.status === 401) loadAccess();
    if (!r.ok) throw new Error('HTTP ' + r.status);
    const { result } = await r.json();
    say(out, 'Result ' + result + ': ' + describeStatus(result), result === 0 ? 'ok' : 'bad');
  } catch (e) {
    say(out, 'No answer: ' + e.message, 'bad');
  } finally {
    btn.disabled = !linkUp() || busy;
  }
}

// --- Camera ----------------------------------------------------------------
// The picture comes over fetch, so that a refusal shows its reason; it
// replaces the shown one only once it has decoded: a failed photo keeps the
// last good one. The camera's exit status comes with the photo event,
// before or after the answer, and then tells the reason in full.
let photoSaid = false;

async function takePhoto() {
  const btn = $('shoot'), out = $('shoot-out');
  btn.disabled = true;
  photoSaid = false;
  say(out, 'Taking photo…');
  let why;
  try {
    const r = await fetch('/camera/take_photo', { method: 'POST', cache: 'no-store' });
    if (r.status === 401) loadAccess();
    if (r.ok) {
      const url = URL.createObjectURL(await r.blob()), img = $('photo'), old = img.src;
      const ok = await new Promise((done) => {
        const probe = new Image();
        probe.onload = () => done(true);
        probe.onerror = () => done(false);
        probe.src = url;
      });
      if (ok) {
        img.src = url;
        if (old) URL.revokeObjectURL(old);
        $('photo-box').hidden = false;
        say(out, 'Taken at ' + new Date().toLocaleTimeString(), 'ok');
        return;
      }
      URL.revokeObjectURL(url);
      why = 'the picture does not decode';
    } else {
      why = (await r.text()).trim() + ' (' + r.status + ')';
    }
  } catch (e) {
    why = 'no answer from the device';
  } finally {
    btn.disabled = !linkUp();
  }
  if (!photoSaid) say(out, 'No new picture: ' + why + '; the last good one stays', 'bad');
}

// --- Upload ----------------------------------------------------------------
// One decimal below 100 (1.5 kB, 48.2 MB), none where it only adds noise.
function fmtSize(n) {
  if (n < 1024) return n + ' B';
  const [v, unit] = n < 1048576 ? [n / 1024, ' kB'] : [n / 1048576, ' MB'];
  return (v < 100 ? +v.toFixed(1) : Math.round(v)) + unit;
}

function upload(ev) {
  ev.preventDefault();
  const file = $('up-file').files[0];
  const bar = $('up-bar'), out = $('up-out'), btn = $('up-go');
  if (!file) return;
  btn.disabled = true;
  bar.max = file.size || 1;
  bar.value = 0;
  say(out, 'Sending ' + file.name + '…');
  const xhr = new XMLHttpRequest();
  xhr.upload.onprogress = (e) => {
    if (!e.lengthComputable) return;
    bar.max = e.total || 1;
    bar.value = e.loaded;
    say(out, fmtSize(e.loaded) + ' of ' + fmtSize(e.total));
  };
  xhr.onload = () => {
    btn.disabled = !linkUp();
    if (xhr.status === 200 && xhr.responseText === 'ok\n') {
      bar.value = bar.max;
      say(out, file.name + ' (' + fmtSize(file.size) + ') stored as the job', 'ok');
    } else {
      say(out, 'Refused (' + xhr.status + '): ' + xhr.responseText.trim(), 'bad');
      if (xhr.status === 401) loadAccess();
    }
  };
  xhr.onerror = xhr.ontimeout = () => {
    btn.disabled = !linkUp();
    say(out, 'Upload failed: the connection was lost', 'bad');
  };
  xhr.open('POST', '/upload');
  // The body is the file's bytes as they are: the device writes it unchanged.
  xhr.setRequestHeader('Content-Type', 'application/octet-stream');
  xhr.setRequestHeader('X-File-Name', encodeURIComponent(file.name));
  xhr.send(file);
}

// --- Files -----------------------------------------------------------------
// The device's own listing page of a folder, read with DOMParser (none of
// its script runs) and drawn here: names go in as text, never as markup,
// for they are whatever the device's storage holds. The trail is the way
// back out of the folders opened.
const trail = [{ url: '/files/', name: 'files' }];
let filesSeq = 0;

async function listFiles(focus) {
  const here = trail[trail.length - 1], out = $('files-out'), body = $('files-list');
  const seq = ++filesSeq;
  $('files-up').hidden = trail.length < 2;
  $('files-path').textContent = trail.map((f) => f.name).join('/') + '/';
  let doc, fault;
  try {
    const r = await fetch(here.url, { cache: 'no-store' });
    if (!r.ok) throw new Error('HTTP ' + r.status);
    doc = new DOMParser().parseFromString(await r.text(), 'text/html');
  } catch (e) {
    fault = e.message;
  }
  if (seq !== filesSeq) return;  // another folder was opened meanwhile
  body.textContent = '';
  if (fault) say(out, 'The folder could not be listed: ' + fault, 'bad');
  const tb = doc && doc.getElementById('tb');
  if (doc && !tb) say(out, 'This folder has a page of its own instead of a listing', 'bad');
  if (!tb) return;
  const rows = [];
  for (const tr of tb.rows) {
    const a = tr.cells.length === 3 && tr.cells[0].querySelector('a');
    if (!a) continue;
    // The ".." row (and anything else outside the folder) stays out: the
    // trail leads back instead.
    const url = new URL(a.getAttribute('href'), location.origin + here.url).pathname;
    if (!url.startsWith(here.url) || url === here.url) continue;
    const size = +tr.cells[2].getAttribute('name'), dir = size < 0;
    rows.push({ url, dir, size, name: dir ? a.textContent.replace(/\/$/, '') : a.textContent,
      mtime: +tr.cells[1].textContent });
  }
  rows.sort((x, y) => y.dir - x.dir || x.name.localeCompare(y.name));
  for (const f of rows) {
    const tr = body.insertRow(), a = document.createElement('a');
    a.href = f.url;
    a.textContent = f.name + (f.dir ? '/' : '');
    if (f.dir) {
      a.onclick = (ev) => {
        if (ev.ctrlKey || ev.metaKey || ev.shiftKey) return;  // the device's own page, elsewhere
        ev.preventDefault();
        trail.push(f);
        listFiles($('files-up'));
      };
    } else {
      // A file opens beside this page, which stays as it was.
      a.target = '_blank';
      a.rel = 'noopener';
    }
    tr.insertCell().appendChild(a);
    tr.insertCell().textContent = f.dir ? 'folder' : fmtSize(f.size);
    tr.insertCell().textContent = when(f.mtime);
    if (focus === f.name) a.focus();
  }
  if (focus && focus.focus) focus.focus();
  say(out, rows.length ? '' : 'This folder is empty');
}

function filesBack() {
  const left = trail.pop();
  listFiles(left.name);
}

// --- WebSocket: Wi-Fi command and console ----------------------------------
// Every message the device receives is answered by exactly one message, in
// order, so the replies are matched to a queue of what was sent.
let ws = null;
let pending = [];
let retry = 0;
let timer = 0;
// True while the channel waits for the access state: at load, and while the
// page is signed out (the upgrade would only be refused).
let waiting = true;

function logLine(text, kind) {
  const log = $('log');
  const line = document.createElement('div');
  line.className = kind;
  line.textContent = text;
  log.appendChild(line);
  while (log.childNodes.length > 200) log.removeChild(log.firstChild);
  log.scrollTop = log.scrollHeight;
}

const linkUp = () => !!ws && ws.readyState === WebSocket.OPEN;

// Messages of before a reconnect tell of a device that has since restarted.
function clearStale() {
  for (const id of ['run-out', 'shoot-out', 'up-out', 'wifi-out']) say($(id), '');
  $('up-bar').value = 0;
}

function setLink(open, text) {
  const link = $('link');
  link.textContent = text || (open ? 'connected' : 'offline, reconnecting…');
  link.className = 'pill ' + (open ? 'ok' : 'bad');
  $('con-go').disabled = $('wifi-go').disabled = !open;
  for (const id of ['run', 'shoot', 'up-go', 'stop']) $(id).disabled = !open || (id === 'run' && busy);
}

function connect() {
  clearTimeout(timer);
  const url = (location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + '/websocket';
  ws = new WebSocket(url);
  let opened = false;
  ws.onopen = () => {
    opened = true;
    if (retry > 0) {
      logLine('connection restored', 'sys');
      clearStale();
      loadInfo();
      listFiles();
    }
    retry = 0;
    setLink(true);
  };
  ws.onmessage = (ev) => {
    const what = pending.shift();
    const text = typeof ev.data === 'string' ? ev.data : '[binary]';
    if (what === 'wifi') {
      sentWifi.reply = text;
      drawWifiOut();
    } else {
      logLine('← ' + text, 'in');
    }
  };
  ws.onclose = async (ev) => {
    const lost = pending;
    pending = [];
    ws = null;
    if (lost.includes('wifi')) say($('wifi-out'), 'Connection lost before the device answered', 'bad');
    if (opened) logLine('connection lost', 'sys');
    setLink(false);
    // A refused upgrade (401) and a close for an ended session (1008) look
    // like the device going away; the access state tells them apart. A
    // signed-out page waits for its sign-in, which connects again.
    if (!opened || ev.code === 1008) {
      await loadAccess();
      if (ws || waiting) return;
    }
    retry++;
    timer = setTimeout(connect, Math.min(500 * retry, 5000));
  };
}

function send(text, what) {
  if (!ws || ws.readyState !== WebSocket.OPEN) return false;
  ws.send(text);
  pending.push(what);
  return true;
}

// The reply comes once the connect program has ended, its status in the
// wifi event, which may come first: the message waits for both.
let sentWifi = {};

function drawWifiOut() {
  const { reply, event } = sentWifi, out = $('wifi-out');
  if (!reply) return;
  if (reply !== 'setwifi') return say(out, 'Refused: ' + reply, 'bad');
  say(out, 'Credentials stored; ' + (!event ? 'the device is connecting' : event.status === 0
    ? 'the device is connected' : 'the connect program ' + describeStatus(event.status)), event && event.status ? 'bad' : 'ok');
}

function sendWifi(ev) {
  ev.preventDefault();
  const ssid = $('ssid').value, pass = $('pass');
  const out = $('wifi-out');
  // The device splits the command at the first ';': it cannot be in the SSID.
  if (ssid.includes(';')) return say(out, 'The network name cannot contain ";"', 'bad');
  if (new TextEncoder().encode(ssid).length > 32) return say(out, 'The network name is longer than 32 bytes', 'bad');
  sentWifi = { ssid };
  if (send('wifi=' + ssid + ';' + pass.value, 'wifi')) {
    say(out, 'Sending to the device…');
  } else {
    say(out, 'Not connected to the device', 'bad');
  }
  pass.value = '';
}

function sendConsole(ev) {
  ev.preventDefault();
  const input = $('con-in');
  const text = input.value;
  if (!text) return;
  // Such a line would be taken as a Wi-Fi command, and its password shown here.
  if (text.startsWith('wifi=')) {
    input.value = '';
    return logLine('use the Wi-Fi form for credentials', 'sys');
  }
  if (send(text, 'echo')) {
    logLine('→ ' + text, 'out');
    input.value = '';
  } else {
    logLine('not connected', 'sys');
  }
}

// --- Owner's access --------------------------------------------------------
let access = { protected: false, signed_in: true };
const locked = () => access.protected && !access.signed_in;
const bytes = (s) => new TextEncoder().encode(s).length;

// A same-origin JSON call: { status, data, wait }, data null without JSON,
// status 0 when the device did not answer.
async function api(method, path, body) {
  let r;
  try {
    r = await fetch(path, {
      method, cache: 'no-store', body: body && JSON.stringify(body),
      headers: body ? { 'Content-Type': 'application/json' } : {},
    });
  } catch (e) {
    return { status: 0, data: { error: 'No answer from the device' } };
  }
  let data = null;
  try { data = await r.json(); } catch (e) { /* 204, or a text body */ }
  if (r.status === 401 && path !== '/access/login') loadAccess();
  return { status: r.status, data, wait: r.headers.get('Retry-After') };
}

function failure(res) {
  if (res.status === 429) return 'Too many attempts, try again in ' + (res.wait || 60) + ' s';
  return (res.data && res.data.error) || 'Refused (' + res.status + ')';
}

// Resolves to false when the device did not say.
async function loadAccess() {
  try {
    const r = await fetch('/access', { cache: 'no-store' });
    if (!r.ok) throw new Error('HTTP ' + r.status);
    showAccess(await r.json());
    return true;
  } catch (e) {
    return false;
  }
}

function showAccess(a) {
  const was = locked(), mine = a.protected && a.signed_in;
  access = a;
  const lock = locked();
  $('banner').hidden = a.protected;
  $('signin').hidden = !lock;
  $('damaged').hidden = !a.damaged;
  $('h-in').textContent = a.damaged ? 'Access file damaged' : 'Sign in';
  $('in-form').hidden = !!a.damaged;
  $('acc').hidden = $('signout').hidden = !mine;
  // inert keeps the locked controls out of the keyboard's and mouse's reach.
  $('main').inert = lock;
  if (lock) {
    waiting = true;
    $('key-new').hidden = true;
    $('key-val').value = '';
    if (!ws) setLink(false, 'sign-in needed');
    if (!was && !a.damaged) $('in-pw').focus();
  } else if (waiting) {
    startChannel();
  }
  if (mine) loadKeys();
}

// --- The device's live state (GET /events) ------------------------------------
// Every page draws the device from the one stream: runs, the upload, the job
// and the last Wi-Fi command, whoever caused them.
let es = null, busy = false, dev = null, skew = 0;

const ago = (since) => Math.max(0, Math.round(Date.now() / 1000 - skew - since)) + ' s';

function drawDevice() {
  if (!dev) return;
  // The Wi-Fi connect program is not stopped by Stop: it would leave the
  // network half configured. Every other run is.
  const running = dev.runs.filter((r) => r.state === 'running');
  const parts = running.map((r) => 'running ' + r.program + ' for ' + ago(r.since));
  const queued = dev.runs.length - running.length;
  if (queued) parts.push(queued + ' queued');
  const u = dev.upload;
  if (u) parts.push('uploading ' + (u.name || 'a job') + ': ' + fmtSize(u.bytes) +
    (u.expected !== null ? ' of ' + fmtSize(u.expected) : '') + ' from ' + u.from);
  say($('dev-state'), parts.length ? parts.join('; ') : 'idle', parts.length ? 'busy' : 'ok');
  busy = dev.runs.some((r) => r.program !== 'wifi_connect');
  $('stop').hidden = !busy;
  $('run').disabled = busy || !linkUp();
  const j = dev.job;
  $('dev-job').textContent = j ? (j.name || 'unnamed') + ', ' + fmtSize(j.size) + ', ' +
    when(j.modified) + (j.from ? ', from ' + j.from : '') : 'none';
  const w = dev.wifi;
  $('dev-wifi').textContent = !w ? 'no command yet' : w.ssid + ': ' + (w.result !== 'setwifi' ? w.result
    : w.status == null ? 'stored' : w.status === 0 ? 'connected' : 'connect program ' + describeStatus(w.status));
}

const onEvent = {
  state(d) {
    // The state has the Wi-Fi reply without the connect program's status.
    const w = dev && dev.wifi;
    if (w && d.wifi && w.ssid === d.wifi.ssid && w.result === d.wifi.result) d.wifi.status = w.status;
    dev = d;
    skew = Date.now() / 1000 - d.uptime;
  },
  run(d) {
    dev.runs = dev.runs.filter((r) => r.id !== d.id);
    if (d.state === 'queued' || d.state === 'running') dev.runs.push(d);
    else logLine(d.program + ' ' + d.state + ': ' + describeStatus(d.status), 'sys');
  },
  upload(d) {
    dev.upload = d.state === 'started' || d.state === 'progress' ? d.upload : null;
    if (d.job) dev.job = d.job;
    if (d.state === 'failed') logLine('upload failed: ' + d.reason, 'sys');
  },
  wifi(d) {
    dev.wifi = d;
    if (d.ssid === sentWifi.ssid && !sentWifi.event) sentWifi.event = d;
    drawWifiOut();
  },
  photo(d) {
    if (d.state !== 'failed') return;
    const why = 'the camera program ' + describeStatus(d.status);
    logLine('photo failed: ' + why, 'sys');
    photoSaid = true;
    say($('shoot-out'), 'No new picture: ' + why + '; the last good one stays', 'bad');
  },
  log(d) { logLine('device: ' + d.text, 'dev'); },
};

function listen() {
  if (es) return;
  es = new EventSource('/events');
  for (const name in onEvent) {
    es.addEventListener(name, (ev) => {
      if (name !== 'state' && !dev) return;
      onEvent[name](JSON.parse(ev.data));
      drawDevice();
    });
  }
  es.onerror = () => {
    // Until a fresh state comes, what the page knew is no longer known.
    dev = null;
    busy = false;
    $('stop').hidden = true;
    say($('dev-state'), 'offline: no state from the device');
    if (es.readyState === EventSource.CLOSED) {  // refused: the access state decides
      es = null;
      setTimeout(() => loadAccess().then(() => !waiting && listen()), 2000);
    }
  };
}

async function stopRuns() {
  const r = await api('POST', '/process/stop');
  logLine(r.status === 200 ? 'stop: ' + r.data.stopped + ' run(s) stopped' : 'stop refused (' + r.status + ')', 'sys');
}

setInterval(drawDevice, 1000);  // the running time goes on

// Only here does a page that waited connect: a channel refused for another
// reason goes on with its back-off rather than reconnecting at once.
function startChannel() {
  waiting = false;
  if (!ws) connect();
  listen();
}

async function signIn(ev) {
  ev.preventDefault();
  const pw = $('in-pw'), out = $('in-out');
  say(out, 'Checking…');
  const res = await api('POST', '/access/login', { password: pw.value });
  pw.value = '';
  if (res.status === 200) {
    say(out, '');
    showAccess({ protected: true, signed_in: true });
  } else {
    say(out, res.status === 401 ? 'Wrong password' : failure(res), 'bad');
    if (res.status === 409 || res.status === 503) loadAccess();
  }
}

async function signOut() {
  // Unanswered, the session may live on: the page does not pretend otherwise.
  if ((await api('POST', '/access/logout')).status !== 204) return;
  say($('in-out'), 'Signed out');
  showAccess({ protected: true, signed_in: false });
}

// The device counts bytes; the form's own limits count characters.
function badPassword(pw) {
  const n = bytes(pw);
  return n < 8 || n > 128 ? 'A password has 8 to 128 bytes' : '';
}

async function setPassword(ev) {
  ev.preventDefault();
  const pw = $('set-pw'), again = $('set-pw2'), out = $('set-out');
  const bad = badPassword(pw.value) || (pw.value !== again.value ? 'The two passwords differ' : '');
  if (bad) return say(out, bad, 'bad');
  const res = await api('POST', '/access/password', { password: pw.value });
  pw.value = again.value = '';
  if (res.status === 200) {
    say(out, '');
    showAccess({ protected: true, signed_in: true });
    say($('pw-out'), 'Password set: the device is protected', 'ok');
  } else {
    say(out, res.status === 409 ? 'Someone else set a password meanwhile' : failure(res), 'bad');
    if (res.status === 409) loadAccess();
  }
}

async function changePassword(ev) {
  ev.preventDefault();
  const cur = $('pw-cur'), pw = $('pw-new'), out = $('pw-out');
  const bad = badPassword(pw.value);
  if (bad) return say(out, bad, 'bad');
  const res = await api('POST', '/access/password', { current: cur.value, password: pw.value });
  cur.value = pw.value = '';
  if (res.status === 200) say(out, 'Password changed; every other session is signed out', 'ok');
  else say(out, res.status === 403 ? 'The current password is wrong' : failure(res), 'bad');
}

const when = (t) => (t == null ? 'never'
  : new Date(t * 1000).toLocaleString(undefined, { dateStyle: 'short', timeStyle: 'short' }));

async function loadKeys() {
  const res = await api('GET', '/access/keys');
  if (res.status !== 200) return say($('key-out'), failure(res), 'bad');
  const body = $('keys');
  body.textContent = '';
  for (const k of res.data) {
    const tr = body.insertRow();
    for (const text of [k.name, when(k.created), when(k.last_used)]) tr.insertCell().textContent = text;
    const b = document.createElement('button');
    b.type = 'button';
    b.className = 'ghost';
    b.textContent = 'Revoke';
    b.setAttribute('aria-label', 'Revoke the key ' + k.name);
    b.onclick = () => revokeKey(k);
    tr.insertCell().appendChild(b);
  }
  $('keys-none').hidden = res.data.length > 0;
}

async function createKey(ev) {
  ev.preventDefault();
  const name = $('key-name'), out = $('key-out');
  const res = await api('POST', '/access/keys', { name: name.value });
  if (res.status !== 201) return say(out, failure(res), 'bad');
  name.value = '';
  say(out, '');
  $('key-for').textContent = '“' + res.data.name + '”';
  $('key-val').value = res.data.key;
  $('key-val').dataset.id = res.data.id;
  $('key-new').hidden = false;
  $('key-val').focus();
  loadKeys();
}

async function copyKey() {
  const val = $('key-val'), out = $('key-out');
  // The clipboard API exists in secure contexts only (https, localhost);
  // on the device's plain http address the selection is the way.
  try {
    await navigator.clipboard.writeText(val.value);
    say(out, 'Key copied', 'ok');
  } catch (e) {
    val.select();
    say(out, document.execCommand('copy') ? 'Key copied' : 'Key selected: copy it with Ctrl+C', 'ok');
  }
}

async function revokeKey(k) {
  const res = await api('DELETE', '/access/keys/' + encodeURIComponent(k.id));
  if (res.status !== 204 && res.status !== 404) return say($('key-out'), failure(res), 'bad');
  say($('key-out'), 'Key “' + k.name + '” revoked', 'ok');
  if ($('key-val').dataset.id === k.id) $('key-new').hidden = true;
  loadKeys();
}

$('in-form').addEventListener('submit', signIn);
$('signout').addEventListener('click', signOut);
$('set-form').addEventListener('submit', setPassword);
$('pw-form').addEventListener('submit', changePassword);
$('key-form').addEventListener('submit', createKey);
$('key-copy').addEventListener('click', copyKey);
$('run').addEventListener('click', runProgram);
$('stop').addEventListener('click', stopRuns);
$('shoot').addEventListener('click', takePhoto);
$('up-form').addEventListener('submit', upload);
$('wifi-form').addEventListener('submit', sendWifi);
$('con-form').addEventListener('submit', sendConsole);
$('files-up').addEventListener('click', filesBack);
listFiles();
setLink(false);
say($('link'), 'connecting…', 'pill');
loadInfo();
// A device that does not say (away, or without owner's access) gets the
// channel at once, which keeps trying as before.
loadAccess().then((said) => said || startChannel());
