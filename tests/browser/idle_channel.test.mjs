// The device's own page keeps its WebSocket however long it is idle: the
// service pings a silent WebSocket and closes it when nothing answers, and
// the browser answers pings by itself. Against the short-timeout build
// (a ping after 1 s of silence, 1 s for the answer).
//
//   TQ_SERVICE_SHORT  the short-timeout host build (device-service-short)
//   TQ_SIM_DIR        the simulated device's folder of the build tree
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { Device } from './device.mjs';
import { launch, needBrowser } from './browser.mjs';

const browser = await needBrowser(['TQ_SERVICE_SHORT', 'TQ_SIM_DIR']);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

let device, base, context, page, work;

before(async () => {
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'tq-idle-'));
  device = new Device(process.env.TQ_SERVICE_SHORT, process.env.TQ_SIM_DIR);
  base = await device.start();
  context = await launch(browser, path.join(work, 'profile'));
  page = context.pages()[0] || await context.newPage();
  page.setDefaultTimeout(15000);
});

after(async () => {
  if (context) await context.close();
  if (work) fs.rmSync(work, { recursive: true, force: true });
  if (device) await device.stop();
});

test('an idle page keeps its channel through many pings', async () => {
  const cdp = await context.newCDPSession(page);
  await cdp.send('Network.enable');
  const opcodes = [];
  cdp.on('Network.webSocketFrameReceived', (e) => opcodes.push(e.response.opcode));
  await page.goto(base);
  await page.locator('#link', { hasText: 'connected' }).waitFor();
  await sleep(6000);  // pings at 1 s of silence; unanswered, a close at 2 s
  const log = await page.textContent('#log');
  assert.ok(!/lost|restored/.test(log), `the channel stayed: ${log}`);
  await page.fill('#con-in', 'still here');
  await page.press('#con-in', 'Enter');
  await page.locator('#log .in', { hasText: '← still here' }).waitFor();
  // The page itself sent nothing meanwhile (no echo came back before ours):
  // only the browser's own answers to the pings kept the channel.
  assert.deepEqual(opcodes, [1]);
  await cdp.detach();
});
