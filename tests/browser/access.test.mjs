// The owner's access in the device's page, in headless Chromium against the
// running service: the open device's banner sets the password, and from then
// on the page signs out and in, drives every feature with its cookie (the
// WebSocket included), changes the password and manages API keys; a browser
// without the cookie, and the page after a restart of the service, get the
// sign-in form. A damaged access file is explained, not offered a sign-in.
//
// No password, key or cookie is ever printed: assertions about them carry
// their own messages instead of the values.
//
//   TQ_SERVICE    the host build of the service (device-service-e2e)
//   TQ_SIM_DIR    the simulated device's folder of the build tree
//   TQ_SCREENSHOT its folder gets access.png, the signed-in page with its keys
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { Device } from './device.mjs';
import { launch, needBrowser, openDevice } from './browser.mjs';

const browser = await needBrowser(['TQ_SERVICE', 'TQ_SIM_DIR']);

const PASSWORD = 'first owner pass';
const NEW_PASSWORD = 'second — pässword';
const shotDir = process.env.TQ_SCREENSHOT && path.dirname(process.env.TQ_SCREENSHOT);

let device, base, context, page, work;
const pageErrors = [];

before(async () => {
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'tq-access-'));
  device = new Device(process.env.TQ_SERVICE, process.env.TQ_SIM_DIR);
  base = await device.start();
  context = await launch(browser, path.join(work, 'profile'), { viewport: { width: 1100, height: 1000 } });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: base.replace(/\/$/, '') });
  page = context.pages()[0] || await context.newPage();
  page.setDefaultTimeout(15000);
  page.on('pageerror', (e) => pageErrors.push(String(e)));
});

after(async () => {
  if (context) await context.close();
  if (work) fs.rmSync(work, { recursive: true, force: true });
  if (device && shotDir) {
    fs.mkdirSync(shotDir, { recursive: true });
    for (let i = 1; i <= device.starts; i++) {
      fs.copyFileSync(device.file(`service-${i}.log`), path.join(shotDir, `access-service-${i}.log`));
    }
  }
  if (device) await device.stop();
});

// What the page's own fetch gets, with its cookie (or without, once gone).
const status = (p, route, method = 'POST') =>
  p.evaluate(async ([r, m]) => (await fetch(r, { method: m })).status, [route, method]);
const inert = (p) => p.$eval('main', (m) => m.inert);

async function signIn(p, password) {
  await p.fill('#in-pw', password);
  await p.press('#in-pw', 'Enter');
}

test('the owner protects the device from its page and drives it signed in', async () => {
  await page.goto(base);
  await page.locator('#banner', { hasText: 'Anyone on this network can control this device' }).waitFor();
  await page.locator('#link', { hasText: 'connected' }).waitFor();
  assert.ok(await page.isHidden('#signin'));
  assert.ok(await page.isHidden('#acc'), 'no keys panel while the device is open');
  if (shotDir) await page.screenshot({ path: path.join(shotDir, 'access-open.png') });

  // The two fields must agree before anything is sent.
  await page.fill('#set-pw', PASSWORD);
  await page.fill('#set-pw2', PASSWORD + 'x');
  await page.click('#set-form button');
  await page.locator('#set-out', { hasText: 'differ' }).waitFor();
  assert.ok(!fs.existsSync(device.file('access.conf')));

  await page.fill('#set-pw', PASSWORD);
  await page.fill('#set-pw2', PASSWORD);
  await page.press('#set-pw2', 'Enter');
  await page.locator('#acc').waitFor();
  assert.ok(await page.isHidden('#banner'));
  assert.ok(await page.isHidden('#signin'));
  assert.equal(await page.inputValue('#set-pw'), '', 'the password fields are cleared');
  const conf = fs.readFileSync(device.file('access.conf'), 'utf8');
  assert.ok(!conf.includes(PASSWORD), 'the access file does not hold the password');
  assert.equal(fs.statSync(device.file('access.conf')).mode & 0o777, 0o600);

  // Signed out: the sign-in form, the rest of the page out of reach.
  await page.click('#signout');
  await page.locator('#signin').waitFor();
  assert.ok(await inert(page), 'the page is inert while signed out');
  assert.ok(await page.isHidden('#acc'));
  assert.equal(await page.evaluate(() => document.activeElement.id), 'in-pw', 'the password field has the focus');
  assert.equal(await status(page, '/process/start'), 401, 'the cookie is gone');

  await signIn(page, 'not the password');
  await page.locator('#in-out', { hasText: 'Wrong password' }).waitFor();
  assert.ok(await page.isVisible('#signin'));
  await signIn(page, PASSWORD);
  await page.locator('#acc').waitFor();
  assert.ok(await page.isHidden('#signin'));
  assert.ok(!(await inert(page)));
  await page.locator('#link', { hasText: 'connected' }).waitFor();

  // Every guarded feature, with the cookie the browser sends by itself.
  await page.click('#run');
  await page.locator('#run-out', { hasText: 'Result 0: finished successfully' }).waitFor();
  assert.match(device.log(), /hello ret:0/);

  await page.click('#shoot');
  await page.locator('#shoot-out', { hasText: 'Taken at' }).waitFor();
  assert.ok(await page.$eval('#photo', (i) => i.complete && i.naturalWidth > 0), 'the photo decodes');
  assert.ok(fs.existsSync(device.file('image.jpg')));

  const job = 'G21\nG1 X10 Y10 F600 ; signed-in job\n';
  const jobPath = path.join(work, 'job.nc');
  fs.writeFileSync(jobPath, job);
  await page.setInputFiles('#up-file', jobPath);
  await page.click('#up-go');
  await page.locator('#up-out', { hasText: 'stored as the job' }).waitFor();
  assert.equal(fs.readFileSync(device.file('gcode.nc'), 'utf8'), job);
});

test('the password changes only with the current one', async () => {
  await page.fill('#pw-cur', 'a wrong guess');
  await page.fill('#pw-new', NEW_PASSWORD);
  await page.press('#pw-new', 'Enter');
  await page.locator('#pw-out', { hasText: 'The current password is wrong' }).waitFor();
  assert.ok(await page.isHidden('#signin'), 'a wrong current password does not sign out');

  await page.fill('#pw-cur', PASSWORD);
  await page.fill('#pw-new', 'short');
  await page.press('#pw-new', 'Enter');
  await page.locator('#pw-out', { hasText: '8 to 128 bytes' }).waitFor();

  await page.fill('#pw-cur', PASSWORD);
  await page.fill('#pw-new', NEW_PASSWORD);
  await page.press('#pw-new', 'Enter');
  await page.locator('#pw-out', { hasText: 'Password changed' }).waitFor();
  assert.equal(await status(page, '/process/start'), 200, 'this session stays signed in');
});

test('an API key is shown once, copied, listed with its use, and dead once revoked', async () => {
  for (const name of ['slicer', 'phone app']) {
    await page.fill('#key-name', name);
    await page.press('#key-name', 'Enter');
    await page.locator('#keys tr', { hasText: name }).waitFor();
  }
  await page.locator('#key-for', { hasText: 'phone app' }).waitFor();
  const key = await page.inputValue('#key-val');
  assert.ok(key.length >= 20, 'the new key is shown');
  await page.click('#key-copy');
  await page.locator('#key-out', { hasText: 'Key copied' }).waitFor();
  assert.ok(await page.evaluate(() => navigator.clipboard.readText()) === key, 'the clipboard holds the key');

  // On a phone the keys table and the new key fit the screen.
  await page.setViewportSize({ width: 375, height: 740 });
  const { scrollWidth, innerWidth } = await page.evaluate(() => (
    { scrollWidth: document.documentElement.scrollWidth, innerWidth: window.innerWidth }));
  assert.ok(scrollWidth <= innerWidth, `page is ${scrollWidth} px wide on a ${innerWidth} px screen`);
  await page.setViewportSize({ width: 1100, height: 1000 });

  const row = page.locator('#keys tr', { hasText: 'phone app' });
  assert.equal(await row.locator('td').nth(2).textContent(), 'never');
  assert.match(await row.locator('td').nth(1).textContent(), new RegExp(String(new Date().getFullYear() % 100)));

  // A script with the key, as a slicer would send it.
  const withKey = (route) => fetch(base + route, { method: 'POST', headers: { 'X-Api-Key': key } });
  assert.equal((await withKey('process/start')).status, 200);
  await page.reload();
  await page.locator('#keys tr', { hasText: 'phone app' }).waitFor();
  assert.notEqual(await row.locator('td').nth(2).textContent(), 'never', 'the use is listed');
  assert.ok(await page.isHidden('#key-new'), 'a key is shown only when created');
  assert.ok(!(await page.content()).includes(key), 'nor anywhere in the page later');

  if (shotDir) {
    await page.fill('#key-name', 'printer host');
    await page.press('#key-name', 'Enter');
    await page.locator('#key-new').waitFor();
    await page.screenshot({ path: path.join(shotDir, 'access.png'), fullPage: true, mask: [page.locator('#key-val')] });
    await page.setViewportSize({ width: 375, height: 740 });
    await page.locator('#acc').screenshot({ path: path.join(shotDir, 'access-phone.png'), mask: [page.locator('#key-val')] });
    await page.setViewportSize({ width: 1100, height: 1000 });
    await page.click('#keys tr:has-text("printer host") button');
    await page.locator('#keys tr', { hasText: 'printer host' }).waitFor({ state: 'detached' });
  }

  await page.click('#keys tr:has-text("phone app") button');
  await page.locator('#key-out', { hasText: 'Key “phone app” revoked' }).waitFor();
  assert.equal(await page.locator('#keys tr', { hasText: 'phone app' }).count(), 0);
  assert.equal(await page.locator('#keys tr', { hasText: 'slicer' }).count(), 1);
  const refused = await withKey('process/start');
  assert.equal(refused.status, 401, 'the revoked key is refused');
  assert.equal(refused.headers.get('www-authenticate'), 'Bearer realm="device"');
});

test('after a restart the page asks for sign-in, then its WebSocket works again', async () => {
  // A restart ends every session: the page's reconnecting WebSocket is
  // refused, and that alone brings up the sign-in form.
  await device.restart(300);
  await page.locator('#signin').waitFor({ timeout: 20000 });
  await page.locator('#link', { hasText: 'sign-in needed' }).waitFor();
  await signIn(page, PASSWORD);
  await page.locator('#in-out', { hasText: 'Wrong password' }).waitFor();
  await signIn(page, NEW_PASSWORD);
  await page.locator('#link', { hasText: 'connected' }).waitFor();
  assert.ok(!(await inert(page)));

  const ssid = 'Owner Net';
  const wifiPass = 'wifi secret 9';
  await page.fill('#ssid', ssid);
  await page.fill('#pass', wifiPass);
  await page.press('#pass', 'Enter');
  await page.locator('#wifi-out', { hasText: 'Credentials stored' }).waitFor();
  assert.ok(fs.readFileSync(device.file('wifi.conf'), 'utf8') === `./wifi_connect_ap_test ${ssid} ${wifiPass}`,
    'wifi.conf holds the credentials');
  await page.fill('#con-in', 'still here');
  await page.press('#con-in', 'Enter');
  await page.locator('#log .in', { hasText: '← still here' }).waitFor();
});

test('a browser without the cookie gets the sign-in form, and guessing is stopped', async () => {
  const other = await launch(browser, path.join(work, 'other'));
  try {
    const p = other.pages()[0] || await other.newPage();
    p.setDefaultTimeout(15000);
    await p.goto(base);
    await p.locator('#signin').waitFor();
    assert.ok(await inert(p));
    assert.ok(await p.isHidden('#banner'), 'a protected device shows no banner');
    assert.ok(await p.isHidden('#acc'));
    assert.equal(await status(p, '/camera/take_photo'), 401);
    // The 4th failure within a minute from one address is refused; every
    // failed check before it says so.
    let text = '';
    for (let i = 0; i < 6 && !/Too many/.test(text); i++) {
      await p.$eval('#in-out', (o) => { o.textContent = ''; });
      await signIn(p, 'guess number ' + i);
      await p.waitForFunction(() => /Wrong|Too many/.test(document.getElementById('in-out').textContent));
      text = await p.textContent('#in-out');
    }
    assert.match(text, /^Too many attempts, try again in [1-9]\d* s$/);
  } finally {
    await other.close();
  }
  // The owner's page is signed in and never refused by the guessing limit.
  assert.equal(await status(page, '/process/start'), 200);
  assert.deepEqual(pageErrors, []);
});

test('a damaged access file is explained and no sign-in is offered', async () => {
  const d = await openDevice(browser, Device, (dev) => fs.writeFileSync(dev.file('access.conf'), ''));
  try {
    await d.page.goto(d.base);
    await d.page.locator('#damaged', { hasText: 'access.conf' }).waitFor();
    assert.equal(await d.page.textContent('#h-in'), 'Access file damaged');
    assert.ok(await d.page.isHidden('#in-form'));
    assert.ok(await d.page.isHidden('#banner'), 'a damaged file never opens the device');
    assert.ok(await inert(d.page));
  } finally {
    await d.close();
  }
});
