// Headless Chromium for the browser tests: Debian's chromium (or CHROMIUM)
// driven by playwright-core. A test that cannot have either exits with 77,
// which ctest counts as skipped.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

export const SKIP = 77;

function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const dir of (process.env.PATH || '').split(':')) {
    for (const name of ['chromium', 'chromium-browser']) {
      const p = path.join(dir, name);
      if (fs.existsSync(p)) return p;
    }
  }
  return null;
}

// Exits with SKIP when something the test needs is missing.
export async function needBrowser(vars) {
  let chromium;
  try {
    ({ chromium } = await import('playwright-core'));
  } catch {
    console.log('skipped: playwright-core is not installed (npm ci in tests/browser)');
    process.exit(SKIP);
  }
  const executablePath = findChromium();
  if (!executablePath) {
    console.log('skipped: no chromium on PATH (set CHROMIUM)');
    process.exit(SKIP);
  }
  for (const v of vars) {
    if (!process.env[v]) {
      console.log(`skipped: ${v} is not set`);
      process.exit(SKIP);
    }
  }
  return { chromium, executablePath };
}

// A fresh browser with the flags this closed network needs.
export function launch({ chromium, executablePath }, profile, options = {}) {
  return chromium.launchPersistentContext(profile, {
    executablePath,
    headless: true,
    args: ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    ...options,
  });
}

// A simulated device in a temporary folder (setup(device) may add files
// before it starts) and one page of a fresh browser. close() ends both and
// throws when the service had died on its own.
export async function openDevice(browser, Device, setup) {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'tq-browser-'));
  const device = new Device(process.env.TQ_SERVICE, process.env.TQ_SIM_DIR);
  if (setup) setup(device);
  const base = await device.start();
  const context = await launch(browser, path.join(work, 'profile'));
  const page = context.pages()[0] || await context.newPage();
  page.setDefaultTimeout(15000);
  const close = async () => {
    await context.close();
    fs.rmSync(work, { recursive: true, force: true });
    await device.stop();
  };
  return { device, base, page, close };
}
