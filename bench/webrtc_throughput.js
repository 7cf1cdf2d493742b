#!/usr/bin/env node
// Throughput of the direct transfer against headless Chromium and Firefox ESR, beside the same
// file through "/download" and beside a data channel between two peers inside the same browser.
//
//   node bench/webrtc_throughput.js [--driver build/release/tests/e2e/browser/tvx_browser_share]
//                                   [--engine chromium|firefox|both] [--mib 256]
//                                   [--driver-args "--flag --other"]
//
// Runs as root only: it moves into a network namespace of its own (loopback and a veth pair with
// the default route, both ends inside), where Firefox finds a host candidate and nothing leaves the
// machine. Prints MB/s (10^6 bytes per second), the sharer's CPU seconds and CPU seconds per GiB, the browser's CPU seconds per GiB
// for each way, and each direct way's rate against the browser's own data channel.
'use strict';

const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.resolve(__dirname, '..');
const browserTests = path.join(root, 'tests/e2e/browser');
const { option, ENGINES, CHROMIUM_ARGS, launchPuppeteer, startDriver, stopDriver, waitForDownload, inNamespace } =
  require(path.join(browserTests, 'harness.js'));

const NAMESPACE_MARKER = 'TVX_BENCH_NETNS';
const TRANSFER_TIMEOUT_MS = 600000;
const FILE_NAME = 'payload.bin';
const GiB = 1024 ** 3;

const CLOCK_TICKS = 100;  // USER_HZ on Linux
function cpuSeconds(pid) {
  const fields = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) / CLOCK_TICKS;  // utime + stime
}

// CPU seconds of the processes below this one, apart from the sharer: the browser with its
// renderers, GPU and network processes. A helper that ended counts through its parent's reaped-child
// times, so closing a page between two readings loses nothing.
function browserCpuSeconds(sharerPid) {
  const children = new Map();
  const times = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    let fields;
    try {
      fields = fs.readFileSync(`/proc/${entry}/stat`, 'utf8').split(') ')[1].split(' ');
    } catch {
      continue;  // ended while we looked
    }
    const pid = Number(entry);
    const parent = Number(fields[1]);
    if (!children.has(parent)) children.set(parent, []);
    children.get(parent).push(pid);
    times.set(pid, (Number(fields[11]) + Number(fields[12]) + Number(fields[13]) + Number(fields[14])) / CLOCK_TICKS);
  }
  let total = 0;
  const pending = [...(children.get(process.pid) || [])];
  while (pending.length) {
    const pid = pending.pop();
    if (pid === sharerPid) continue;
    total += times.get(pid) || 0;
    pending.push(...(children.get(pid) || []));
  }
  return total;
}

const FINAL_STATES = ['done', 'relay-done', 'relay-browser', 'cancelled'];

// After the timed part: the page's verdict on the bytes it saved, and which saver and path it took.
// The page hashes alongside; "/download" saved by the browser itself the page cannot see.
async function pageOutcome(page) {
  const saver = await page.evaluate(() => document.body.dataset.saver || 'native');
  if (saver !== 'native') {
    await page.waitForFunction(() => document.body.dataset.verified, { polling: 100, timeout: TRANSFER_TIMEOUT_MS });
    const verdict = await page.evaluate(() => document.body.dataset.verified);
    if (verdict !== 'yes') throw new Error(`the page's SHA-256 check says ${verdict}`);
  }
  return { saver, path: await page.evaluate(() => document.body.dataset.path || 'relay') };
}

// Until the page is done with a saver that keeps nothing.
async function untilDone(page) {
  await page.waitForFunction((states) => states.includes(document.body.dataset.state), { polling: 50, timeout: TRANSFER_TIMEOUT_MS }, FINAL_STATES);
  return process.hrtime.bigint();
}

const elapsed = (started, ended) => Number(ended - started) / 1e9;

// Chromium through playwright: its download event tells when the browser holds the whole file.
async function chromiumThroughPage(browser, url, size, { remote, discard }) {
  const context = await browser.newContext({ acceptDownloads: true });
  try {
    const page = await context.newPage();
    // The sender pauses after each message for a local Chrome; the page reports itself remote.
    if (remote) {
      await page.route('**/answer', (route) => {
        const body = JSON.parse(route.request().postData());
        body.clientInfo.isLocalConnection = false;
        route.continue({ postData: JSON.stringify(body) });
      });
    }
    // Playwright's waitForFunction takes its argument before its options, puppeteer's after.
    const view = { evaluate: (fn, arg) => page.evaluate(fn, arg), waitForFunction: (fn, options, arg) => page.waitForFunction(fn, arg, options) };
    await page.goto(url);
    await page.waitForSelector('body[data-state="ready"]');
    const download = discard ? null : page.waitForEvent('download', { timeout: TRANSFER_TIMEOUT_MS });
    const started = process.hrtime.bigint();
    await page.click('#start');
    let ended;
    if (discard) {
      ended = await untilDone(view);
    } else {
      const saved = await (await download).path();  // resolves when the browser has the whole file
      ended = process.hrtime.bigint();
      const bytes = fs.statSync(saved).size;
      if (bytes !== size) throw new Error(`saved ${bytes} of ${size} bytes`);
    }
    return { seconds: elapsed(started, ended), ...(await pageOutcome(view)) };
  } finally {
    await context.close();
  }
}

// Firefox through puppeteer over WebDriver BiDi, which reports no download events: the file is
// finished once it is in the downloads folder with no ".part" beside it.
async function firefoxThroughPage(browser, downloads, url, size, { discard }) {
  const page = await browser.newPage();
  try {
    await page.goto(url, { timeout: 20000 });
    await page.waitForFunction(() => document.body.dataset.state === 'ready', { polling: 100, timeout: 20000 });
    const started = process.hrtime.bigint();
    await page.click('#start');
    const ended = discard ? await untilDone(page) : (await waitForDownload(downloads, FILE_NAME, size, TRANSFER_TIMEOUT_MS, 50)).seenAt;
    return { seconds: elapsed(started, ended), ...(await pageOutcome(page)) };
  } finally {
    await page.close();
    for (const entry of fs.readdirSync(downloads)) fs.rmSync(path.join(downloads, entry), { recursive: true, force: true });
  }
}

// Two peers inside one page, sending as the sharer does: 256 KiB messages, the next once the
// buffered amount has drained to the low threshold of 0.
async function browserToBrowser(page, size) {
  return page.evaluate(async (total) => {
    const a = new RTCPeerConnection();
    const b = new RTCPeerConnection();
    a.onicecandidate = (e) => e.candidate && b.addIceCandidate(e.candidate);
    b.onicecandidate = (e) => e.candidate && a.addIceCandidate(e.candidate);
    const channel = a.createDataChannel('filetransfer', { ordered: true });
    channel.binaryType = 'arraybuffer';
    const received = new Promise((resolve) => {
      b.ondatachannel = ({ channel: incoming }) => {
        let got = 0;
        incoming.onmessage = (event) => {
          if (typeof event.data === 'string') resolve(got);
          else got += event.data.byteLength;
        };
      };
    });
    const opened = new Promise((resolve) => { channel.onopen = resolve; });
    await a.setLocalDescription(await a.createOffer());
    await b.setRemoteDescription(a.localDescription);
    await b.setLocalDescription(await b.createAnswer());
    await a.setRemoteDescription(b.localDescription);
    await opened;
    const chunk = new Uint8Array(262144);
    const started = performance.now();
    channel.bufferedAmountLowThreshold = 0;
    for (let sent = 0; sent < total; sent += chunk.length) {
      if (channel.bufferedAmount > 0) await new Promise((resolve) => { channel.onbufferedamountlow = resolve; });
      channel.send(chunk.subarray(0, Math.min(chunk.length, total - sent)));
    }
    channel.send('EOF');
    const got = await received;
    a.close();
    b.close();
    if (got !== total) throw new Error(`the second peer got ${got} of ${total} bytes`);
    return { seconds: (performance.now() - started) / 1000 };
  }, size);
}

async function chromiumRows(measure, share, uid, size) {
  const { chromium } = require(path.join(browserTests, 'node_modules/playwright-core'));
  const browser = await chromium.launch({ executablePath: ENGINES.chromium, headless: true, args: ['--headless', ...CHROMIUM_ARGS] });
  const url = (query) => `http://127.0.0.1:${share.port}/${uid}/${query}`;
  try {
    await measure('direct, local Chrome (47 ms pause)', true, () => chromiumThroughPage(browser, url('?save=stream'), size, {}));
    await measure('direct, as if remote (no pause)', true, () => chromiumThroughPage(browser, url('?save=stream'), size, { remote: true }));
    await measure('direct, as if remote (no pause)', true, () => chromiumThroughPage(browser, url('?save=discard'), size, { remote: true, discard: true }));
    await measure('"/download" through the page', false, () => chromiumThroughPage(browser, url('?webrtc=off'), size, {}));
    await measure('browser-to-browser data channel', false, async () => {
      const context = await browser.newContext();
      try {
        return await browserToBrowser(await context.newPage(), size);
      } finally {
        await context.close();
      }
    }, true);
  } finally {
    await browser.close();
  }
}

async function firefoxRows(measure, share, uid, size, work) {
  const downloads = fs.mkdtempSync(path.join(work, 'firefox-downloads-'));
  const browser = await launchPuppeteer('firefox', downloads, { protocolTimeout: TRANSFER_TIMEOUT_MS + 60000 });
  const url = (query) => `http://127.0.0.1:${share.port}/${uid}/${query}`;
  try {
    // The sender pauses for local Chrome and Edge only: Firefox is never paused.
    await measure('direct (no pause)', true, () => firefoxThroughPage(browser, downloads, url(''), size, {}));
    await measure('direct (no pause)', true, () => firefoxThroughPage(browser, downloads, url('?save=discard'), size, { discard: true }));
    await measure('"/download" through the page', false, () => firefoxThroughPage(browser, downloads, url('?webrtc=off'), size, {}));
    await measure('browser-to-browser data channel', false, async () => {
      const page = await browser.newPage();
      try {
        return await browserToBrowser(page, size);
      } finally {
        await page.close();
      }
    }, true);
  } finally {
    await browser.close();
  }
}

function printRows(rows, mib, hashCpu, loadBefore) {
  const load = (values) => values.map((value) => value.toFixed(2)).join(' ');
  const size = mib * 1024 * 1024;
  console.log(`${mib} MiB in a private network namespace, ${os.cpus().length} cores (${os.cpus()[0].model})`);
  console.log(`load average before ${load(loadBefore)}, after ${load(os.loadavg())}`);
  console.log(`sharer hashed the file before listening: ${hashCpu.toFixed(2)} CPU s (added to each direct row)`);
  console.log(`${'engine'.padEnd(9)}${'way'.padEnd(44)}${'saver'.padEnd(8)}${'path'.padEnd(7)}${'MB/s'.padStart(7)}${'s'.padStart(7)}`
    + `${'CPU s'.padStart(8)}${'CPU s/GiB'.padStart(10)}${'/b2b'.padStart(7)}${'browser s/GiB'.padStart(14)}`);
  for (const row of rows) {
    const b2b = rows.find((other) => other.engine === row.engine && other.b2b);
    const cpu = Number.isNaN(row.cpu) ? 'n/a' : row.cpu.toFixed(2);
    const perGiB = Number.isNaN(row.cpu) ? 'n/a' : (row.cpu / (size / GiB)).toFixed(2);
    const ratio = row.direct && b2b ? (row.mbps / b2b.mbps).toFixed(2) : '';
    console.log(`${row.engine.padEnd(9)}${row.name.padEnd(44)}${(row.saver || '').padEnd(8)}${(row.path || '').padEnd(7)}`
      + `${row.mbps.toFixed(1).padStart(7)}${row.seconds.toFixed(1).padStart(7)}${cpu.padStart(8)}${perGiB.padStart(10)}${ratio.padStart(7)}`
      + `${(row.browserCpu / (size / GiB)).toFixed(2).padStart(14)}`);
  }
}

async function main() {
  const driver = path.resolve(option('driver', path.join(root, 'build/release/tests/e2e/browser/tvx_browser_share')));
  const engineOption = option('engine', 'both');
  const engines = engineOption === 'both' ? ['chromium', 'firefox'] : [engineOption];
  for (const engine of engines) {
    if (!['chromium', 'firefox'].includes(engine)) throw new Error(`--engine takes chromium, firefox or both, not ${engine}`);
    if (!fs.existsSync(ENGINES[engine])) throw new Error(`${ENGINES[engine]} is not installed`);
  }
  const driverArgs = option('driver-args', '').split(' ').filter(Boolean);
  const mib = Number(option('mib', '256'));
  if (!(mib > 0)) throw new Error('--mib takes a positive number');
  const size = mib * 1024 * 1024;
  const loadBefore = os.loadavg();

  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'tvx-bench-'));
  const file = path.join(work, FILE_NAME);
  const block = crypto.randomBytes(1024 * 1024);
  const fd = fs.openSync(file, 'w');
  for (let i = 0; i < mib; i += 1) fs.writeSync(fd, block);
  fs.closeSync(fd);
  const uid = 'BenchUid';
  let share = null;
  const rows = [];
  let hashCpu = NaN;
  try {
    share = await startDriver(driver, [file, uid, '--sha256', ...driverArgs, '--resource-dir', root], {}, root);
    const hashed = /^SHA256 [0-9a-f]{64} CPU ([\d.]+)$/m.exec(share.output());
    if (!hashed) throw new Error('the driver printed no "SHA256 … CPU …" line before its port');
    hashCpu = Number(hashed[1]);
    for (const engine of engines) {
      const measure = async (name, direct, run, b2b = false) => {
        const cpuBefore = cpuSeconds(share.pid);
        const browserBefore = browserCpuSeconds(share.pid);
        const result = await run();
        const cpu = b2b ? NaN : cpuSeconds(share.pid) - cpuBefore + (direct ? hashCpu : 0);
        const browserCpu = browserCpuSeconds(share.pid) - browserBefore;
        rows.push({ engine, name, direct, b2b, mbps: size / result.seconds / 1e6, seconds: result.seconds, cpu, browserCpu, saver: result.saver, path: result.path });
      };
      if (engine === 'chromium') await chromiumRows(measure, share, uid, size);
      else await firefoxRows(measure, share, uid, size, work);
    }
  } finally {
    if (share) await stopDriver(share);
    fs.rmSync(work, { recursive: true, force: true });
  }
  printRows(rows, mib, hashCpu, loadBefore);
}

if (typeof process.getuid !== 'function' || process.getuid() !== 0) {
  console.error('webrtc_throughput.js must run as root: it runs in a network namespace of its own (unshare -n), '
    + 'where Firefox finds a host candidate and nothing leaves the machine');
  process.exit(1);
}
const status = inNamespace(NAMESPACE_MARKER);
if (status !== null) process.exit(status);

main().then(
  () => process.exit(0),
  (error) => {
    console.error(error);
    process.exit(1);
  },
);
