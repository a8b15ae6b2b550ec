// The device's browser interface: control routes over fetch, the job upload
// over XMLHttpRequest (for its progress events), and the command channel
// over one WebSocket that reconnects whenever the device goes away.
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
  const btn = $('shoot'), out = $('shoot-out'), img = $('photo');
  btn.disabled = true;
  say(out, 'Taking photo…');
  const done = (ok) => {
    img.onload = img.onerror = null;
    btn.disabled = false;
    if (ok) {
      $('photo-box').hidden = false;
      say(out, 'Taken at ' + new Date().toLocaleTimeString(), 'ok');
    } else {
      say(out, 'No picture could be loaded', 'bad');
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
    }
  };
  xhr.onerror = xhr.ontimeout = () => {
    btn.disabled = false;
    say(out, 'Upload failed: the connection was lost', 'bad');
  };
  xhr.open('POST', '/upload');
  // The body is the file's bytes as they are: the device writes it unchanged.
  xhr.setRequestHeader('Content-Type', 'application/octet-stream');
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

function logLine(text, kind) {
  const log = $('log');
  const line = document.createElement('div');
  line.className = kind;
  line.textContent = text;
  log.appendChild(line);
  while (log.childNodes.length > 200) log.removeChild(log.firstChild);
  log.scrollTop = log.scrollHeight;
}

function setLink(open) {
  const link = $('link');
  link.textContent = open ? 'connected' : 'offline, reconnecting…';
  link.className = 'pill ' + (open ? 'ok' : 'bad');
  $('con-go').disabled = $('wifi-go').disabled = !open;
}

function connect() {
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
  ws.onclose = () => {
    const lost = pending;
    pending = [];
    ws = null;
    if (lost.includes('wifi')) say($('wifi-out'), 'Connection lost before the device answered', 'bad');
    if (opened) logLine('connection lost', 'sys');
    setLink(false);
    retry++;
    setTimeout(connect, Math.min(500 * retry, 5000));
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

$('run').addEventListener('click', runProgram);
$('shoot').addEventListener('click', takePhoto);
$('up-form').addEventListener('submit', upload);
$('wifi-form').addEventListener('submit', sendWifi);
$('con-form').addEventListener('submit', sendConsole);
keepFrameInFolder();
setLink(false);
say($('link'), 'connecting…', 'pill');
loadInfo();
connect();
