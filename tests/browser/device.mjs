// A simulated device for the browser tests: the host build of the service
// (device paths relative to its working directory, an ephemeral port of
// 127.0.0.1) started in a temporary copy of the simulated device's folder,
// and a TCP front door on a fixed port of its own, so that the page keeps
// its address when the device behind it restarts.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

// The stand-in programs and the web root: what the device's storage holds
// before the service has written anything.
const DEVICE_FILES = ['hello', 'take_photo', 'wifi_connect_ap_test', 'web_root'];

// The TCP port on which the process listens, read from /proc, or 0.
function listeningPort(pid) {
  const inodes = new Set();
  let fds;
  try { fds = fs.readdirSync(`/proc/${pid}/fd`); } catch { return 0; }
  for (const fd of fds) {
    try {
      const m = /^socket:\[(\d+)\]$/.exec(fs.readlinkSync(`/proc/${pid}/fd/${fd}`));
      if (m) inodes.add(m[1]);
    } catch { /* closed meanwhile */ }
  }
  for (const line of fs.readFileSync('/proc/net/tcp', 'utf8').split('\n').slice(1)) {
    const p = line.trim().split(/\s+/);
    if (p.length > 9 && p[3] === '0A' && inodes.has(p[9])) return parseInt(p[1].split(':')[1], 16);
  }
  return 0;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export class Device {
  constructor(service, simDir) {
    this.service = service;
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tq-ui-'));
    for (const name of DEVICE_FILES) {
      fs.cpSync(path.join(simDir, name), path.join(this.dir, name), { recursive: true });
    }
    this.front = null;
    this.sockets = new Set();
    this.port = 0;      // the service's own, ephemeral port
    this.proc = null;
    this.starts = 0;
  }

  file(name) { return path.join(this.dir, name); }

  async startService() {
    this.starts++;
    const out = fs.openSync(this.file(`service-${this.starts}.log`), 'w');
    this.proc = spawn(this.service, [], { cwd: this.dir, stdio: ['ignore', out, out] });
    fs.closeSync(out);
    this.exited = new Promise((r) => this.proc.once('exit', (code, sig) => r({ code, sig })));
    const deadline = Date.now() + 20000;
    while (Date.now() < deadline) {
      if (this.proc.exitCode !== null) throw new Error('service exited at start:\n' + this.log());
      const port = listeningPort(this.proc.pid);
      if (port) { this.port = port; return; }
      await sleep(20);
    }
    throw new Error('service did not listen');
  }

  // Starts the service and the front door; resolves to the page's base URL.
  async start() {
    await this.startService();
    this.front = net.createServer((client) => {
      if (!this.port) return client.destroy();  // the device is down
      const upstream = net.connect(this.port, '127.0.0.1');
      for (const s of [client, upstream]) {
        this.sockets.add(s);
        s.on('close', () => this.sockets.delete(s));
        s.on('error', () => { client.destroy(); upstream.destroy(); });
      }
      client.pipe(upstream).pipe(client);
    });
    await new Promise((r) => this.front.listen(0, '127.0.0.1', r));
    return `http://127.0.0.1:${this.front.address().port}/`;
  }

  // Kills the service and every connection through the front door, waits,
  // then starts a new service process on the same device folder.
  async restart(downMs) {
    await this.kill();
    for (const s of this.sockets) s.destroy();
    this.port = 0;
    await sleep(downMs);
    await this.startService();
  }

  async kill() {
    if (this.proc && this.proc.exitCode === null && this.proc.signalCode === null) {
      this.proc.kill('SIGKILL');
      await this.exited;
    }
  }

  log() {
    return fs.readFileSync(this.file(`service-${this.starts}.log`), 'utf8');
  }

  // Ends everything; throws when the service had died on its own.
  async stop() {
    const died = this.proc && (this.proc.exitCode !== null || this.proc.signalCode !== null);
    const log = this.proc ? this.log() : '';
    await this.kill();
    for (const s of this.sockets) s.destroy();
    if (this.front) await new Promise((r) => this.front.close(r));
    fs.rmSync(this.dir, { recursive: true, force: true });
    if (died) throw new Error(`service died (${this.proc.exitCode ?? this.proc.signalCode}):\n${log}`);
  }
}
