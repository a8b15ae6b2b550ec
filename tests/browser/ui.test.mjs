// The device's browser interface in headless Chromium, against the running
// service in a temporary device folder. The tests share one page and run in
// order, as a person would use it.
//
//   TQ_SERVICE    the host build of the service (device-service-e2e)
//   TQ_SIM_DIR    the simulated device's folder of the build tree
//   CHROMIUM      the browser (default: chromium on PATH)
//   TQ_SCREENSHOT where to save a picture of the page
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { Device } from './device.mjs';
import { launch, needBrowser } from './browser.mjs';

const browser = await needBrowser(['TQ_SERVICE', 'TQ_SIM_DIR']);

const sha256 = (buf) => crypto.createHash('sha256').update(buf).digest('hex');

let device, base, context, page, profile, work;
const consoleErrors = [];
const responses = new Map();

before(async () => {
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'tq-ui-work-'));
  profile = path.join(work, 'profile');
  device = new Device(process.env.TQ_SERVICE, process.env.TQ_SIM_DIR);
  // Beside the shipped examples: a folder, a name that is markup, a large file.
  const files = device.file('web_root/files');
  fs.mkdirSync(path.join(files, 'sub'));
  fs.writeFileSync(path.join(files, 'sub', 'inner.nc'), 'G0 X0\n');
  fs.writeFileSync(path.join(files, '<b>bold.txt'), Buffer.alloc(1536, 'x'));
  fs.utimesSync(path.join(files, '<b>bold.txt'), 1700000000, 1700000000);
  fs.truncateSync(fs.openSync(path.join(files, 'big.nc'), 'w'), 2.5 * 1024 * 1024);
  base = await device.start();
  context = await launch(browser, profile, { viewport: { width: 1100, height: 1000 } });
  page = context.pages()[0] || await context.newPage();
  page.setDefaultTimeout(15000);
  page.on('console', (m) => { if (m.type() === 'error') consoleErrors.push(m.text()); });
  page.on('pageerror', (e) => consoleErrors.push(String(e)));
  page.on('response', (r) => responses.set(new URL(r.url()).pathname, r));
});

after(async () => {
  if (context) await context.close();
  if (work) fs.rmSync(work, { recursive: true, force: true });
  // The service's output goes beside the screenshot, for a failure's reader.
  if (device && process.env.TQ_SCREENSHOT) {
    const dir = path.dirname(process.env.TQ_SCREENSHOT);
    fs.mkdirSync(dir, { recursive: true });
    for (let i = 1; i <= device.starts; i++) {
      fs.copyFileSync(device.file(`service-${i}.log`), path.join(dir, `service-${i}.log`));
    }
  }
  if (device) await device.stop();
});

test('the page loads its precompressed script and style and shows name and version', async () => {
  await page.goto(base);
  await page.locator('#dev-name', { hasText: 'velmor' }).waitFor();
  assert.equal(await page.textContent('#dev-version'), 'v001');
  for (const p of ['/app.js', '/app.css']) {
    const r = responses.get(p);
    assert.ok(r, `${p} was requested`);
    assert.equal(r.status(), 200, p);
    assert.equal(r.headers()['content-encoding'], 'gzip', p);
  }
  // The style sheet took effect: the header has its colour.
  const bg = await page.$eval('header', (h) => getComputedStyle(h).backgroundColor);
  assert.equal(bg, 'rgb(23, 50, 77)');
  await page.locator('#link', { hasText: 'connected' }).waitFor();
});

test('starting the program shows its result', async () => {
  await page.click('#run');
  await page.locator('#run-out', { hasText: 'Result 0' }).waitFor();
  assert.match(await page.textContent('#run-out'), /finished successfully/);
});

test('a photo is shown, decodes, and is a new picture on the next click', async () => {
  // A fingerprint of the pixels as the browser decoded them.
  const shot = async () => {
    const before = await page.getAttribute('#photo', 'src');
    await page.click('#shoot');
    await page.waitForFunction((old) => {
      const img = document.getElementById('photo');
      return img.getAttribute('src') !== old && img.complete && !document.getElementById('shoot').disabled;
    }, before);
    return page.$eval('#photo', (img) => {
      const c = document.createElement('canvas');
      c.width = img.naturalWidth;
      c.height = img.naturalHeight;
      c.getContext('2d').drawImage(img, 0, 0);
      return { w: img.naturalWidth, h: img.naturalHeight, src: img.getAttribute('src'), pixels: c.toDataURL() };
    });
  };
  const first = await shot();
  assert.ok(first.w > 0 && first.h > 0, 'the picture decodes');
  assert.match(first.src, /^blob:/);
  assert.ok(await page.isVisible('#photo'));
  const second = await shot();
  assert.ok(second.w > 0);
  assert.notEqual(second.src, first.src);
  assert.notEqual(second.pixels, first.pixels, 'the second picture differs from the first');
});

test('a failed photo keeps the last good picture and says why', async () => {
  const good = await page.getAttribute('#photo', 'src');
  const camera = device.file('take_photo');
  const stand_in = fs.readFileSync(camera);
  fs.writeFileSync(camera, '#!/bin/sh\nexit 3\n');
  try {
    await page.click('#shoot');
    await page.locator('#shoot-out.bad', { hasText: 'failed with exit code 3' }).waitFor();
    await page.waitForFunction(() => !document.getElementById('shoot').disabled);
    assert.match(await page.textContent('#shoot-out'), /last good one stays/);
    assert.equal(await page.getAttribute('#photo', 'src'), good);
    assert.ok(await page.$eval('#photo', (i) => i.complete && i.naturalWidth > 0), 'the last picture is still shown');
    // The device's log line of it reaches the console through the event stream.
    await page.locator('#log .dev', { hasText: 'photo program ended with status 768' }).waitFor();
  } finally {
    fs.writeFileSync(camera, stand_in);
  }
  await page.click('#shoot');
  await page.locator('#shoot-out.ok', { hasText: 'Taken at' }).waitFor();
  assert.notEqual(await page.getAttribute('#photo', 'src'), good, 'the camera back, a new picture');
  // The browser notes the refused picture as an error of its own.
  const refused = consoleErrors.findIndex((e) => /status of 500/.test(e));
  if (refused >= 0) consoleErrors.splice(refused, 1);
});

test('a 5 MB job uploads with the progress bar reaching the end, byte for byte', async () => {
  const size = 5 * 1024 * 1024;
  const job = Buffer.alloc(size);
  // G-code-like lines with pseudo-random numbers: no two blocks alike.
  let off = 0, x = 12345;
  while (off < size) {
    x = (x * 1103515245 + 12345) >>> 0;
    off += job.write(`G1 X${x % 1000}.${x % 97} Y${(x >>> 10) % 1000} F${x % 3000}\n`, off);
  }
  const jobPath = path.join(work, 'big-job.nc');
  fs.writeFileSync(jobPath, job);

  await page.setInputFiles('#up-file', jobPath);
  // Every value the bar takes on the way.
  await page.evaluate(() => {
    window.progressSeen = [];
    const bar = document.getElementById('up-bar');
    new MutationObserver(() => window.progressSeen.push([bar.value, bar.max]))
      .observe(bar, { attributes: true, attributeFilter: ['value'] });
  });
  // A link of about 32 Mbit/s, like the device's Wi-Fi: on loopback the
  // whole body would be gone before the first progress event.
  const cdp = await context.newCDPSession(page);
  await cdp.send('Network.enable');
  const throttle = (up) => cdp.send('Network.emulateNetworkConditions',
    { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: up });
  await throttle(4 * 1024 * 1024);
  await page.click('#up-go');
  await page.locator('#up-out', { hasText: 'stored as the job' }).waitFor({ timeout: 60000 });
  await throttle(-1);
  await cdp.detach();
  const seen = await page.evaluate(() => window.progressSeen);
  const [value, max] = await page.$eval('#up-bar', (b) => [b.value, b.max]);
  assert.equal(max, size);
  assert.equal(value, max, 'the bar is full');
  const between = seen.map(([v]) => v).filter((v) => v > 0 && v < size);
  assert.ok(between.length >= 3, `the bar moved while the bytes went out: ${JSON.stringify(seen)}`);
  assert.deepEqual(between, [...between].sort((a, b) => a - b), 'and only forward');
  assert.equal(sha256(fs.readFileSync(device.file('gcode.nc'))), sha256(job));
  // The device panel has it from the event stream: name, size, time, who.
  await page.locator('#dev-job', { hasText: /^big-job\.nc, 5 MB, \S+, \d.*, from 127\.0\.0\.1$/ }).waitFor();
});

test('Wi-Fi credentials reach the device and success is shown, the password nowhere in the page', async () => {
  const ssid = 'Desk Lab $5G';
  const password = 'pa;ss w0rd`x';
  await page.fill('#ssid', ssid);
  await page.fill('#pass', password);
  // Catches the password in the page also when it shows only for a moment.
  await page.evaluate((secret) => {
    window.leaks = [];
    new MutationObserver((records) => {
      for (const r of records) {
        const text = r.type === 'attributes' ? r.target.getAttribute(r.attributeName) || ''
          : r.type === 'characterData' ? r.target.data : r.target.textContent;
        if (text.includes(secret)) window.leaks.push(r.type);
      }
    }).observe(document.documentElement, { subtree: true, childList: true, characterData: true, attributes: true });
  }, 'w0rd');
  await page.press('#pass', 'Enter');
  await page.locator('#wifi-out', { hasText: 'Credentials stored; the device is connected' }).waitFor();
  assert.equal(await page.inputValue('#pass'), '', 'the password field is cleared');
  assert.deepEqual(await page.evaluate(() => window.leaks), [], 'the password never showed in the page');
  assert.ok(!(await page.content()).includes('w0rd'), 'the password is not in the page');
  assert.ok(!(await page.textContent('#log')).includes('pa;ss'), 'nor in the console');
  assert.equal(fs.readFileSync(device.file('wifi.conf'), 'utf8'),
    `./wifi_connect_ap_test ${ssid} ${password}`);
  const log = fs.readFileSync(device.file('wifi_connect.log'), 'utf8');
  assert.match(log, /connect ssid=\[Desk Lab \$5G\]/);
  assert.ok(!log.includes('w0rd'), 'the stand-in does not record the password');
  await page.locator('#dev-wifi', { hasText: 'Desk Lab $5G: connected' }).waitFor();
});

test('the console echoes a message', async () => {
  await page.fill('#con-in', 'hello <b>device</b>');
  await page.press('#con-in', 'Enter');
  await page.locator('#log .in', { hasText: '← hello <b>device</b>' }).waitFor();
  assert.equal(await page.locator('#log b').count(), 0, 'messages are shown as text');
  // Beside the echo, the device's own log lines from the event stream.
  assert.ok(await page.locator('#log .dev').count() > 0, 'the device\'s log lines stay beside the echo');
  // A line that the device would take as a Wi-Fi command is not sent.
  await page.fill('#con-in', 'wifi=a;secret');
  await page.press('#con-in', 'Enter');
  await page.locator('#log .sys', { hasText: 'Wi-Fi form' }).waitFor();
  assert.ok(!(await page.textContent('#log')).includes('secret'));
});

test('the files panel lists the folder itself: folders first, sizes and dates, names as text, in and out of a folder', async () => {
  const rows = () => page.$$eval('#files-list tr', (trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent)));
  await page.locator('#files-list a', { hasText: 'readme.txt' }).waitFor();
  let list = await rows();
  assert.deepEqual(list.map((r) => r[0]), ['sub/', '<b>bold.txt', 'big.nc', 'example.nc', 'readme.txt']);
  const byName = Object.fromEntries(list.map((r) => [r[0], r]));
  assert.equal(byName['<b>bold.txt'][1], '1.5 kB');
  assert.equal(byName['big.nc'][1], '2.5 MB');
  assert.equal(byName['sub/'][1], 'folder');
  // 1700000000 is in November 2023 in every time zone.
  assert.match(byName['<b>bold.txt'][2], /2023|23/);
  assert.ok(!list.some((r) => r[2].includes('1700000000')), 'times are dates, not seconds');
  assert.equal(await page.locator('#files-list b').count(), 0, 'a name is never markup');
  assert.equal(await page.isVisible('#files-up'), false, 'no way up out of files/');

  // A file opens in a tab of its own; this page stays as it was.
  const [tab] = await Promise.all([context.waitForEvent('page'), page.click('#files-list a:text-is("<b>bold.txt")')]);
  await tab.waitForLoadState();
  assert.equal(decodeURIComponent(new URL(tab.url()).pathname), '/files/<b>bold.txt');
  assert.equal(await tab.textContent('body'), 'x'.repeat(1536));
  await tab.close();

  await page.click('#files-list a:text-is("sub/")');
  await page.locator('#files-path', { hasText: 'files/sub/' }).waitFor();
  await page.locator('#files-list a', { hasText: 'inner.nc' }).waitFor();
  assert.deepEqual((await rows()).map((r) => r[0]), ['inner.nc']);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'files-up', 'focus goes to the way back');
  await page.keyboard.press('Enter');
  await page.locator('#files-list a', { hasText: 'readme.txt' }).waitFor();
  assert.equal(await page.textContent('#files-path'), 'files/');
  assert.equal(await page.isVisible('#files-up'), false);
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'sub/', 'focus is back on the folder left');
  assert.equal(new URL(page.url()).pathname, '/', 'the page itself never navigated');
});

test('a phone can use it: no sideways scrolling, every control labelled, keyboard reachable', async () => {
  await page.setViewportSize({ width: 375, height: 740 });
  const { scrollWidth, innerWidth } = await page.evaluate(() => (
    { scrollWidth: document.documentElement.scrollWidth, innerWidth: window.innerWidth }));
  assert.ok(scrollWidth <= innerWidth, `page is ${scrollWidth} px wide on a ${innerWidth} px screen`);
  // Scrolled down to the console, the connection badge is still in view and on top.
  await page.setViewportSize({ width: 375, height: 667 });
  await page.$eval('#log', (e) => e.scrollIntoView({ block: 'center' }));
  const badge = await page.$eval('#link', (e) => {
    const r = e.getBoundingClientRect();
    return { top: r.top, bottom: r.bottom, hit: document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2) === e,
      scrolled: window.scrollY };
  });
  assert.ok(badge.scrolled > 1000, `the page scrolled (${badge.scrolled} px)`);
  assert.ok(badge.top >= 0 && badge.bottom <= 667 && badge.hit, JSON.stringify(badge));
  if (process.env.TQ_SCREENSHOT) {
    await page.screenshot({ path: path.join(path.dirname(process.env.TQ_SCREENSHOT), 'phone.png') });
  }
  await page.evaluate(() => window.scrollTo(0, 0));
  const unlabelled = await page.$$eval('input, button, progress', (els) => els
    .filter((e) => !(e.labels && e.labels.length) && !e.getAttribute('aria-label') && !e.textContent.trim())
    .map((e) => e.id || e.outerHTML));
  assert.deepEqual(unlabelled, []);
  // Tab reaches the first button without a mouse.
  await page.click('header h1');
  let reached = false;
  for (let i = 0; i < 5 && !reached; i++) {
    await page.keyboard.press('Tab');
    reached = await page.evaluate(() => document.activeElement.id === 'run');
  }
  assert.ok(reached, 'Tab reaches "Start program"');
  await page.keyboard.press('Enter');
  await page.locator('#run-out', { hasText: 'Result 0' }).waitFor();
  await page.setViewportSize({ width: 1100, height: 1000 });
});

test('no console errors while the device was up', async () => {
  const shot = process.env.TQ_SCREENSHOT;
  if (shot) {
    fs.mkdirSync(path.dirname(shot), { recursive: true });
    await page.evaluate(() => window.scrollTo(0, 0));  // the sticky header at its place
    await page.screenshot({ path: shot, fullPage: true });
  }
  assert.deepEqual(consoleErrors, []);
});

test('offline, the actions are disabled; after the device restarts, the channel reconnects, stale messages go', async () => {
  assert.match(await page.textContent('#run-out'), /Result 0/);
  const restarted = device.restart(1500);
  await page.locator('#link.bad').waitFor();
  for (const id of ['run', 'shoot', 'up-go', 'wifi-go', 'con-go']) {
    assert.equal(await page.isDisabled('#' + id), true, id + ' is disabled while offline');
  }
  await page.locator('#dev-state', { hasText: 'offline' }).waitFor();
  await restarted;
  await page.locator('#link', { hasText: 'connected' }).waitFor({ timeout: 20000 });
  await page.locator('#log .sys', { hasText: 'connection restored' }).waitFor();
  await page.locator('#dev-state', { hasText: 'idle' }).waitFor({ timeout: 20000 });
  for (const id of ['run-out', 'shoot-out', 'up-out', 'wifi-out']) {
    assert.equal(await page.textContent('#' + id), '', id + ' is cleared');
  }
  assert.equal(await page.isDisabled('#run'), false);
  await page.fill('#con-in', 'back again');
  await page.press('#con-in', 'Enter');
  await page.locator('#log .in', { hasText: '← back again' }).waitFor();
});
