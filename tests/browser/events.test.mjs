// Two pages on one device, as two people would have them: what one does,
// the other sees from the event stream, and can stop.
//
//   TQ_SERVICE, TQ_SIM_DIR, CHROMIUM as for ui.test.mjs
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { Device } from './device.mjs';
import { launch, needBrowser } from './browser.mjs';

const browser = await needBrowser(['TQ_SERVICE', 'TQ_SIM_DIR']);

let device, base, contexts = [], work, first, second;
const errors = [];

async function openPage(name) {
  const context = await launch(browser, path.join(work, name), { viewport: { width: 1000, height: 900 } });
  contexts.push(context);
  const page = context.pages()[0] || await context.newPage();
  page.setDefaultTimeout(15000);
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(base);
  await page.waitForFunction(() => document.getElementById('dev-state').textContent === 'idle');
  return page;
}

before(async () => {
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'tq-events-'));
  device = new Device(process.env.TQ_SERVICE, process.env.TQ_SIM_DIR);
  base = await device.start();
  // A program that takes its time, as a job on a machine would.
  fs.writeFileSync(device.file('hello'), '#!/bin/sh\nsleep 30\n', { mode: 0o755 });
  first = await openPage('first');
  second = await openPage('second');
});

after(async () => {
  for (const c of contexts) await c.close();
  if (work) fs.rmSync(work, { recursive: true, force: true });
  if (device) await device.stop();
});

test('a run started on one page is shown running on the other, with the one queued behind it, and stopped there', async () => {
  await first.click('#run');
  await second.waitForFunction(() => /running hello for/.test(document.getElementById('dev-state').textContent));
  assert.equal(await second.isDisabled('#run'), true);
  assert.equal(await second.isVisible('#stop'), true);
  // A second run, as a script would send it, waits behind the first.
  const queued = second.evaluate(() => fetch('/process/start', { method: 'POST' }).then((r) => r.json()));
  for (const p of [first, second]) {
    await p.waitForFunction(() => /^running hello for \d+ s; 1 queued$/.test(document.getElementById('dev-state').textContent));
  }
  await second.click('#stop');
  await first.waitForFunction(() => /ended by signal 15/.test(document.getElementById('run-out').textContent));
  assert.deepEqual(await queued, { result: -1 }, 'the queued run was dropped');
  for (const p of [first, second]) {
    await p.waitForFunction(() => document.getElementById('dev-state').textContent === 'idle');
    assert.equal(await p.isVisible('#stop'), false);
  }
});

test('an upload from one page shows its progress on the other, and the job on both', async () => {
  const file = path.join(work, 'bracket v2.nc');
  fs.writeFileSync(file, Buffer.alloc(48 * 1024 * 1024, 'G1 X1\n'));
  // The second page notes every upload state it draws.
  await second.evaluate(() => {
    window.seen = [];
    new MutationObserver(() => window.seen.push(document.getElementById('dev-state').textContent))
      .observe(document.getElementById('dev-state'), { childList: true, characterData: true, subtree: true });
  });
  await first.setInputFiles('#up-file', file);
  await first.click('#up-go');
  for (const p of [first, second]) {
    await p.waitForFunction(() => /^bracket v2\.nc, 48 MB, .*from 127\.0\.0\.1$/.test(document.getElementById('dev-job').textContent), null, { timeout: 60000 });
  }
  const seen = await second.evaluate(() => window.seen);
  assert.ok(seen.some((t) => /^uploading bracket v2\.nc: .* of 48 MB from 127\.0\.0\.1$/.test(t)), seen.join('\n'));
  assert.deepEqual(errors, []);
  if (process.env.TQ_SCREENSHOT) {
    await second.screenshot({ path: path.join(path.dirname(process.env.TQ_SCREENSHOT), 'events.png'), fullPage: true });
  }
});
