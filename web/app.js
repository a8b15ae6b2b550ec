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
    btn.disabled = false;
  }
}

// --- Camera ----------------------------------------------------------------
function takePhoto() {
  // A new picture replaces the shown one only once it has loaded: a failed
  // photo keeps the last good one.
  const btn = $('shoot'), out = $('shoot-out'), img = new Image();
  btn.disabled = true;
  say(out, 'Taking photo…');
  const done = (ok) => {
    img.onload = img.onerror = null;
    btn.disabled = false;
    if (ok) {
      $('photo').setAttribute('src', img.getAttribute('src'));
      $('photo-box').hidden = false;
      say(out, 'Taken at ' + new Date().toLocaleTimeString(), 'ok');
    } else {
      say(out, 'No picture: the camera failed or the device refused (the last good one stays)', 'bad');
      // An image hides its status: a 401 shows only in the access state.
      loadAccess();
    }
  };
  img.onload = () => done(true);
  img.onerror = () => done(false);
  // The query makes every picture a new URL: no cache hands back an old one.
  img.src = '/camera/take_photo?t=' + Date.now();
}

// --- Upload ----------------------------------------------------------------
function fmtSize(n) {
  if (n < 1024) return n + ' B';
  if (n < 1048576) return (n / 1024).toFixed(1) + ' KB';
  return (n / 1048576).toFixed(1) + ' MB';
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
    btn.disabled = false;
    if (xhr.status === 200 && xhr.responseText === 'ok\n') {
      bar.value = bar.max;
      say(out, file.name + ' (' + fmtSize(file.size) + ') stored as the job', 'ok');
    } else {
      say(out, 'Refused (' + xhr.status + '): ' + xhr.responseText.trim(), 'bad');
      if (xhr.status === 401) loadAccess();
    }
  };
  xhr.onerror = xhr.ontimeout = () => {
    btn.disabled = false;
    say(out, 'Upload failed: the connection was lost', 'bad');
  };
  xhr.open('POST', '/upload');
  // The body is the file's bytes as they are: the device writes it unchanged.
  xhr.setRequestHeader('Content-Type', 'application/octet-stream');
  xhr.setRequestHeader('X-File-Name', encodeURIComponent(file.name));
  xhr.send(file);
}

// --- Files -----------------------------------------------------------------
// The listing's ".." row leads out of the folder, to this page: stay in it.
function keepFrameInFolder() {
  const frame = $('files');
  frame.addEventListener('load', () => {
    let path;
    try { path = frame.contentWindow.location.pathname; } catch (e) { return; }
    if (path === '/' || path === '/index.html') frame.src = 'files/';
  });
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
      loadInfo();
    }
    retry = 0;
    setLink(true);
  };
  ws.onmessage = (ev) => {
    const what = pending.shift();
    const text = typeof ev.data === 'string' ? ev.data : '[binary]';
    if (what === 'wifi') {
      if (text === 'setwifi') {
        say($('wifi-out'), 'Credentials stored; the device is connecting', 'ok');
      } else {
        say($('wifi-out'), 'Refused: ' + text, 'bad');
      }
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

function sendWifi(ev) {
  ev.preventDefault();
  const ssid = $('ssid').value, pass = $('pass');
  const out = $('wifi-out');
  // The device splits the command at the first ';': it cannot be in the SSID.
  if (ssid.includes(';')) return say(out, 'The network name cannot contain ";"', 'bad');
  if (new TextEncoder().encode(ssid).length > 32) return say(out, 'The network name is longer than 32 bytes', 'bad');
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
  const running = dev.runs.filter((r) => r.state === 'running');
  const parts = running.map((r) => 'running ' + r.program + ' for ' + ago(r.since));
  const queued = dev.runs.length - running.length;
  if (queued) parts.push(queued + ' queued');
  const u = dev.upload;
  if (u) parts.push('uploading ' + (u.name || 'a job') + ': ' + fmtSize(u.bytes) +
    (u.expected !== null ? ' of ' + fmtSize(u.expected) : '') + ' from ' + u.from);
  say($('dev-state'), parts.length ? parts.join('; ') : 'idle', parts.length ? 'busy' : 'ok');
  busy = dev.runs.length > 0;
  $('stop').hidden = !busy;
  $('run').disabled = busy || !ws;
  const j = dev.job;
  $('dev-job').textContent = j ? (j.name || 'unnamed') + ', ' + fmtSize(j.size) + ', ' +
    new Date(j.modified * 1000).toLocaleString() + (j.from ? ', from ' + j.from : '') : 'none';
  const w = dev.wifi;
  $('dev-wifi').textContent = w ? w.ssid + ': ' + (w.result === 'setwifi' ? 'stored, connecting' : w.result) : 'no command yet';
}

const onEvent = {
  state(d) {
    dev = d;
    skew = Date.now() / 1000 - d.uptime;
    say($('run-out'), '');  // stale messages of before the reconnect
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
  wifi(d) { dev.wifi = d; },
  photo(d) { if (d.state === 'failed') logLine('photo failed: ' + describeStatus(d.status), 'sys'); },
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
keepFrameInFolder();
setLink(false);
say($('link'), 'connecting…', 'pill');
loadInfo();
// A device that does not say (away, or without owner's access) gets the
// channel at once, which keeps trying as before.
loadAccess().then((said) => said || startChannel());
