// The service's directory listing in headless Chromium: its script sorts
// the rows by the clicked column, a second click reverses, and the order is
// kept in the location fragment.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Device } from './device.mjs';
import { needBrowser, openDevice } from './browser.mjs';

const browser = await needBrowser(['TQ_SERVICE', 'TQ_SIM_DIR']);

// name -> [size in bytes, modification time in seconds]
const FILES = { 'a.txt': [10, 3000], 'B.txt': [2000, 2000], 'c.txt': [300, 1000] };
const DIRS = { 'alpha': 500, 'beta': 600 };

let base, page, close;

before(async () => {
  ({ base, page, close } = await openDevice(browser, Device, (device) => {
    const dir = device.file('web_root/sorted');
    fs.mkdirSync(dir);
    for (const [name, [size, mtime]] of Object.entries(FILES)) {
      fs.writeFileSync(path.join(dir, name), Buffer.alloc(size, 'x'));
      fs.utimesSync(path.join(dir, name), mtime, mtime);
    }
    for (const [name, mtime] of Object.entries(DIRS)) {
      fs.mkdirSync(path.join(dir, name));
      fs.utimesSync(path.join(dir, name), mtime, mtime);
    }
  }));
});

after(async () => {
  if (close) await close();
});

const rows = () => page.$$eval('#tb tr', (trs) => trs.map((tr) => tr.cells[0].textContent.trim()));
const files = (names) => names.filter((n) => n in FILES);
const dirsFirst = (names) => names.slice(0, 3).every((n) => n === '..' || n.endsWith('/'));
const dirsLast = (names) => names.slice(3).every((n) => n === '..' || n.endsWith('/'));
const hash = () => page.evaluate(() => window.location.hash);

async function click(column) {
  await page.click(`thead a:text-is("${column}")`);
}

test('on load the rows are sorted by size, directories first', async () => {
  await page.goto(base + 'sorted/');
  const names = await rows();
  assert.equal(names.length, 6);
  assert.ok(dirsFirst(names), names.join());
  assert.deepEqual(files(names), ['B.txt', 'c.txt', 'a.txt']);
  assert.equal(await hash(), '');
});

test('name: ascending by the locale, then reversed', async () => {
  await click('Name');
  let names = await rows();
  assert.deepEqual(names, ['..', 'alpha/', 'beta/', 'a.txt', 'B.txt', 'c.txt']);
  assert.equal(await hash(), '#sc=0&so=1');
  await click('Name');
  names = await rows();
  assert.deepEqual(names, ['c.txt', 'B.txt', 'a.txt', 'beta/', 'alpha/', '..']);
  assert.equal(await hash(), '#sc=0&so=-1');
});

test('modified and size compare their numbers; the direction carries over', async () => {
  // The direction stays -1 from the last click: oldest first, files first.
  await click('Modified');
  let names = await rows();
  assert.ok(dirsLast(names), names.join());
  assert.deepEqual(files(names), ['c.txt', 'B.txt', 'a.txt']);
  assert.equal(await hash(), '#sc=1&so=-1');
  await click('Modified');
  names = await rows();
  assert.deepEqual(names, ['beta/', 'alpha/', '..', 'a.txt', 'B.txt', 'c.txt']);
  assert.equal(await hash(), '#sc=1&so=1');
  await click('Size');
  names = await rows();
  assert.ok(dirsFirst(names), names.join());
  assert.deepEqual(files(names), ['B.txt', 'c.txt', 'a.txt']);
  await click('Size');
  names = await rows();
  assert.ok(dirsLast(names), names.join());
  assert.deepEqual(files(names), ['a.txt', 'c.txt', 'B.txt']);
  assert.equal(await hash(), '#sc=2&so=-1');
});

test('the fragment brings the order back on a new load', async () => {
  await page.goto('about:blank');
  await page.goto(base + 'sorted/#sc=1&so=1');
  assert.deepEqual(files(await rows()), ['a.txt', 'B.txt', 'c.txt']);
});
