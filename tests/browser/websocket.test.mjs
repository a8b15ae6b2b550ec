// A page served from the web root opens a WebSocket to the service in
// headless Chromium and gets its echo.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { Device } from './device.mjs';
import { needBrowser, openDevice } from './browser.mjs';

const browser = await needBrowser(['TQ_SERVICE', 'TQ_SIM_DIR']);

const PAGE = `<!DOCTYPE html><meta charset="utf-8"><title>ws</title><pre id="out"></pre>
<script>
const out = document.getElementById('out');
const ws = new WebSocket('ws://' + location.host + '/websocket');
ws.binaryType = 'arraybuffer';
ws.onopen = () => { ws.send('hello from a page'); ws.send(new TextEncoder().encode('bytes é')); };
ws.onmessage = (e) => {
  const text = typeof e.data === 'string' ? 'text:' + e.data : 'binary:' + new TextDecoder().decode(e.data);
  out.textContent += text + '\\n';
};
ws.onerror = () => { out.textContent += 'error\\n'; };
</script>`;

// RFC 6455 section 4.2.2: of the protocols a page offers the service
// chooses one; a list sent back whole makes the browser fail the connection.
const PROTOCOLS = `<!DOCTYPE html><meta charset="utf-8"><title>ws protocols</title><pre id="out"></pre>
<script>
const out = document.getElementById('out');
const ws = new WebSocket('ws://' + location.host + '/websocket', ['chat', 'superchat']);
ws.onopen = () => { out.textContent += 'open:' + ws.protocol + '\\n'; ws.send('with a protocol'); };
ws.onmessage = (e) => { out.textContent += 'text:' + e.data + '\\n'; };
ws.onerror = () => { out.textContent += 'error\\n'; };
ws.onclose = (e) => { out.textContent += 'close:' + e.code + '\\n'; };
</script>`;

let base, page, close;

before(async () => {
  ({ base, page, close } = await openDevice(browser, Device, (device) => {
    fs.writeFileSync(device.file('web_root/ws.html'), PAGE);
    fs.writeFileSync(device.file('web_root/protocols.html'), PROTOCOLS);
  }));
});

after(async () => {
  if (close) await close();
});

test('text and binary messages come back as they were sent', async () => {
  await page.goto(base + 'ws.html');
  await page.waitForFunction(() => document.getElementById('out').textContent.split('\n').length > 2);
  assert.equal(await page.textContent('#out'),
    'text:hello from a page\nbinary:bytes é\n');
});

test('a page offering two subprotocols gets the first and its echo', async () => {
  await page.goto(base + 'protocols.html');
  await page.waitForFunction(() => document.getElementById('out').textContent.split('\n').length > 2);
  assert.equal(await page.textContent('#out'), 'open:chat\ntext:with a protocol\n');
});
