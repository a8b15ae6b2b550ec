// Another site's page in headless Chromium tries to drive the device through
// the visitor's browser: a form POST that runs the program, a no-cors fetch
// that uploads a job, images of the photo and program routes, a WebSocket
// with a Wi-Fi command, and a page under a rebound DNS name. Nothing happens
// on the device and each refusal is logged; the device's own page, under
// its address, localhost and an mDNS name, still does everything.
//
//   TQ_SERVICE    the host build of the service (device-service-e2e)
//   TQ_SIM_DIR    the simulated device's folder of the build tree
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { Device } from './device.mjs';
import { launch, needBrowser } from './browser.mjs';

const browser = await needBrowser(['TQ_SERVICE', 'TQ_SIM_DIR']);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

let device, base, frontPort, context, page, work, attacker, attackerUrl;

// The attacker's page, on 127.0.0.2: a second origin on this machine.
function attackPage(target) {
  const ws = target.replace(/^http:/, 'ws:') + 'websocket';
  return `<!doctype html><title>prize</title>
<iframe name="sink"></iframe>
<form id="f" method="POST" action="${target}process/start" enctype="text/plain" target="sink">
<input name="a" value="b"></form>
<img src="${target}camera/take_photo"><img src="${target}process/start">
<script>
fetch('${target}upload', { method: 'POST', mode: 'no-cors', body: 'G1 X666 ; not yours\\n' })
  .catch(() => {});
const ws = new WebSocket('${ws}');
ws.onopen = () => ws.send('wifi=evilnet;password1');
document.getElementById('f').submit();
</script>`;
}

before(async () => {
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'tq-xsite-'));
  device = new Device(process.env.TQ_SERVICE, process.env.TQ_SIM_DIR);
  base = await device.start();
  frontPort = new URL(base).port;
  attacker = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end(attackPage(base));
  });
  await new Promise((r) => attacker.listen(0, '127.0.0.2', r));
  attackerUrl = `http://127.0.0.2:${attacker.address().port}/`;
  context = await launch(browser, path.join(work, 'profile'), {
    args: ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      // An mDNS name of the device and an attacker's name rebound to it.
      '--host-resolver-rules=MAP velmor.local 127.0.0.1, MAP rebound.example 127.0.0.1'],
  });
  page = context.pages()[0] || await context.newPage();
  page.setDefaultTimeout(15000);
});

after(async () => {
  if (context) await context.close();
  if (attacker) await new Promise((r) => attacker.close(r));
  if (work) fs.rmSync(work, { recursive: true, force: true });
  if (device) await device.stop();
});

const exists = (name) => fs.existsSync(device.file(name));
const refusals = () => (device.log().match(/ cross-site request refused: /g) || []).length;

test("another site's page starts, writes, takes and upgrades nothing", async () => {
  await page.goto(attackerUrl);
  // Five refusals: the form, the upload, two images and the WebSocket.
  const deadline = Date.now() + 15000;
  while (refusals() < 5 && Date.now() < deadline) await sleep(50);
  const log = device.log();
  for (const route of ['/process/start', '/upload', '/camera/take_photo', '/websocket']) {
    assert.match(log, new RegExp(`cross-site request refused: ${route}, .* from 127\\.0\\.0\\.1`), route);
  }
  assert.equal(refusals(), 5, log);
  await sleep(300);  // anything wrongly started would show by now
  assert.ok(!/hello ret:/.test(device.log()), 'the program did not run');
  assert.ok(!exists('image.jpg'), 'no photo was taken');
  assert.ok(!exists('gcode.nc') && !exists('gcode.nc.part'), 'no job was stored');
  assert.ok(!exists('wifi.conf') && !exists('wifi_connect.log'), 'the Wi-Fi was not touched');
});

test('a page under a rebound DNS name gets nothing from the device', async () => {
  const r = await page.goto(`http://rebound.example:${frontPort}/`);
  assert.equal(r.status(), 421);
  assert.equal(await r.text(), 'unknown host name\n');
  const photo = await page.goto(`http://rebound.example:${frontPort}/camera/take_photo`);
  assert.equal(photo.status(), 421);
  assert.ok(!exists('image.jpg'));
});

for (const host of ['127.0.0.1', 'localhost', 'velmor.local']) {
  test(`the device's own page works from http://${host}`, async () => {
    const own = `http://${host}:${frontPort}/`;
    await page.goto(own);
    await page.locator('#dev-name', { hasText: 'velmor' }).waitFor();
    await page.locator('#link', { hasText: 'connected' }).waitFor();
    await page.click('#run');
    await page.locator('#run-out', { hasText: 'Result 0' }).waitFor();
    await page.click('#shoot');
    await page.waitForFunction(() => {
      const img = document.getElementById('photo');
      return img.complete && img.naturalWidth > 0 && !document.getElementById('shoot').disabled;
    });
    const job = path.join(work, `job-${host}.nc`);
    fs.writeFileSync(job, `G1 X1 ; from ${host}\n`);
    await page.setInputFiles('#up-file', job);
    await page.click('#up-go');
    await page.locator('#up-out', { hasText: 'stored as the job' }).waitFor();
    assert.equal(fs.readFileSync(device.file('gcode.nc'), 'utf8'), `G1 X1 ; from ${host}\n`);
    await page.fill('#ssid', `net-${host}`);
    await page.fill('#pass', 'password99');
    await page.press('#pass', 'Enter');
    await page.locator('#wifi-out', { hasText: 'Credentials stored' }).waitFor();
    assert.match(fs.readFileSync(device.file('wifi.conf'), 'utf8'), new RegExp(`net-${host} `));
    await page.fill('#con-in', `echo from ${host}`);
    await page.press('#con-in', 'Enter');
    await page.locator('#log .in', { hasText: `← echo from ${host}` }).waitFor();
    assert.equal(refusals(), 5, 'nothing of the own page was refused');
  });
}
