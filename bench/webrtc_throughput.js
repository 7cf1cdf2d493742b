#!/usr/bin/env node
// Throughput of the direct transfer against headless Chromium on loopback, beside the same file
// through "/download" and beside a data channel between two peers inside one Chromium.
//
//   node bench/webrtc_throughput.js --driver build/release/tests/e2e/browser/tvx_browser_share [--mib 256]
//
// Prints MB/s (10^6 bytes per second) and the sharer's CPU seconds for each way.
'use strict';

const { spawn } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.resolve(__dirname, '..');
const { chromium } = require(path.join(root, 'tests/e2e/browser/node_modules/playwright-core'));

function option(name, fallback) {
  const index = process.argv.indexOf(`--${name}`);
  return index >= 0 && index + 1 < process.argv.length ? process.argv[index + 1] : fallback;
}

const CLOCK_TICKS = 100;  // USER_HZ on Linux
function cpuSeconds(pid) {
  const fields = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) / CLOCK_TICKS;  // utime + stime
}

function startShare(driver, file, uid) {
  return new Promise((resolve, reject) => {
    const child = spawn(driver, [file, uid, '--resource-dir', root], { stdio: ['pipe', 'pipe', 'inherit'], cwd: root });
    let output = '';
    child.stdout.on('data', (chunk) => {
      output += chunk.toString();
      const match = /^PORT (\d+)$/m.exec(output);
      if (match && !child.port) {
        child.port = Number(match[1]);
        resolve(child);
      }
    });
    child.on('exit', (code) => { if (!child.port) reject(new Error(`share server exited with ${code}`)); });
  });
}

async function throughPage(browser, port, uid, query, size, tweakAnswer) {
  const context = await browser.newContext({ acceptDownloads: true });
  const page = await context.newPage();
  if (tweakAnswer) {
    await page.route('**/answer', (route) => {
      const body = JSON.parse(route.request().postData());
      tweakAnswer(body);
      route.continue({ postData: JSON.stringify(body) });
    });
  }
  await page.goto(`http://127.0.0.1:${port}/${uid}/${query}`);
  await page.waitForSelector('body[data-state="ready"]');
  const download = page.waitForEvent('download', { timeout: 600000 });
  const started = process.hrtime.bigint();
  await page.click('#start');
  const saved = await (await download).path();  // resolves when the browser has the whole file
  const seconds = Number(process.hrtime.bigint() - started) / 1e9;
  const bytes = fs.statSync(saved).size;
  const state = await page.evaluate(() => document.body.dataset.path || 'relay');
  await context.close();
  if (bytes !== size) throw new Error(`saved ${bytes} of ${size} bytes`);
  return { seconds, state };
}

async function browserToBrowser(browser, size) {
  const context = await browser.newContext();
  const page = await context.newPage();
  const seconds = await page.evaluate(async (total) => {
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
    await a.setLocalDescription(await a.createOffer());
    await b.setRemoteDescription(a.localDescription);
    await b.setLocalDescription(await b.createAnswer());
    await a.setRemoteDescription(b.localDescription);
    await new Promise((resolve) => { channel.onopen = resolve; });
    const chunk = new Uint8Array(262144);
    const started = performance.now();
    // The same stop-and-wait as the sharer: the next message once the buffer has drained.
    channel.bufferedAmountLowThreshold = 0;
    for (let sent = 0; sent < total; sent += chunk.length) {
      if (channel.bufferedAmount > 0) await new Promise((resolve) => { channel.onbufferedamountlow = resolve; });
      channel.send(chunk.subarray(0, Math.min(chunk.length, total - sent)));
    }
    channel.send('EOF');
    await received;
    return (performance.now() - started) / 1000;
  }, size);
  await context.close();
  return seconds;
}

async function main() {
  const driver = path.resolve(option('driver', path.join(root, 'build/release/tests/e2e/browser/tvx_browser_share')));
  const mib = Number(option('mib', '256'));
  const size = mib * 1024 * 1024;
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'tvx-bench-'));
  const file = path.join(work, 'payload.bin');
  const block = crypto.randomBytes(1024 * 1024);
  const fd = fs.openSync(file, 'w');
  for (let i = 0; i < mib; i += 1) fs.writeSync(fd, block);
  fs.closeSync(fd);
  const uid = 'BenchUid';
  const share = await startShare(driver, file, uid);
  const browser = await chromium.launch({
    executablePath: process.env.TVX_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--allow-loopback-in-peer-connection', '--disable-features=WebRtcHideLocalIpsWithMdns'],
  });
  const rows = [];
  const measure = async (name, run) => {
    const cpuBefore = cpuSeconds(share.pid);
    const result = await run();
    const seconds = typeof result === 'number' ? result : result.seconds;
    rows.push({ name, mbps: size / seconds / 1e6, seconds, cpu: cpuSeconds(share.pid) - cpuBefore, path: result.state });
  };
  try {
    await measure('data channel, local Chrome (47 ms pause)', () => throughPage(browser, share.port, uid, '?save=stream', size));
    await measure('data channel, Chrome as if remote (no pause)', () =>
      throughPage(browser, share.port, uid, '?save=stream', size, (body) => { body.clientInfo.isLocalConnection = false; }));
    await measure('"/download" through the page', () => throughPage(browser, share.port, uid, '?webrtc=off', size));
    const b2b = await browserToBrowser(browser, size);
    rows.push({ name: 'browser-to-browser data channel', mbps: size / b2b / 1e6, seconds: b2b, cpu: NaN });
  } finally {
    await browser.close();
    share.stdin.end();
    fs.rmSync(work, { recursive: true, force: true });
  }
  console.log(`${mib} MiB on loopback, ${os.cpus().length} cores (${os.cpus()[0].model})`);
  for (const row of rows) {
    const cpu = Number.isNaN(row.cpu) ? '   n/a' : row.cpu.toFixed(2).padStart(6);
    console.log(`${row.name.padEnd(46)} ${row.mbps.toFixed(1).padStart(7)} MB/s ${row.seconds.toFixed(1).padStart(6)} s  sharer CPU ${cpu} s${row.path ? `  (${row.path})` : ''}`);
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
