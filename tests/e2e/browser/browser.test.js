#!/usr/bin/env node
// Drives Debian's headless Chromium against a share's download page and checks that the saved
// file is byte-identical, over the direct path or through the fall-back to "/download".
//
//   node browser.test.js --driver PATH --source-dir DIR --artifacts DIR --scenario NAME [--query ?debug=1]
//
// Exit status: 0 passed, 1 failed, 77 skipped (no Chromium on this machine).
'use strict';

const { spawn } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const SKIP = 77;
const CHROMIUM = process.env.TVX_CHROMIUM || '/usr/bin/chromium';

function option(name, fallback) {
  const index = process.argv.indexOf(`--${name}`);
  return index >= 0 && index + 1 < process.argv.length ? process.argv[index + 1] : fallback;
}

// What each scenario runs and expects: the driver's switches, the environment, the link's query,
// the save method, and the path the page must end up on.
const SCENARIOS = {
  direct: { driverArgs: [], env: {}, query: '', expectPath: 'direct', screenshots: true },
  'direct-blob': { driverArgs: [], env: {}, query: '?save=blob', expectPath: 'direct' },
  'forced-relay': { driverArgs: ['--force-relay'], env: {}, query: '', expectPath: 'relay' },
  'forced-relay-url-on': { driverArgs: ['--force-relay'], env: {}, query: '?webrtc=on', expectPath: 'direct' },
  'disabled-by-environment': { driverArgs: [], env: { DISABLE_WEBRTC: 'True' }, query: '', expectPath: 'relay' },
  'sender-fails': { driverArgs: ['--fail-midway'], env: {}, query: '', expectPath: 'relay', size: 24 * 1024 * 1024, failsMidway: true },
  // The recipient picks the relay while the direct transfer runs: the same file is finished.
  'user-switches': { driverArgs: [], env: {}, query: '', expectPath: 'relay', size: 64 * 1024 * 1024, switchesMidway: true },
};

function sha256(file) {
  return crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex');
}

function startDriver(driver, args, env, sourceDir) {
  return new Promise((resolve, reject) => {
    const child = spawn(driver, args, { env: { ...process.env, ...env }, stdio: ['pipe', 'pipe', 'inherit'], cwd: sourceDir });
    let output = '';
    const timer = setTimeout(() => reject(new Error('the share server did not start')), 20000);
    child.stdout.on('data', (chunk) => {
      output += chunk.toString();
      const match = /^PORT (\d+)$/m.exec(output);
      if (match && !child.port) {
        child.port = Number(match[1]);
        clearTimeout(timer);
        resolve(child);
      }
    });
    child.output = () => output;
    child.on('exit', (code) => {
      if (!child.port) reject(new Error(`the share server exited with ${code}`));
    });
  });
}

async function stopDriver(child) {
  if (child.exitCode !== null) return;
  const exited = new Promise((resolve) => child.on('exit', resolve));
  child.stdin.end();
  const killer = setTimeout(() => child.kill('SIGKILL'), 10000);
  await exited;
  clearTimeout(killer);
}

async function main() {
  const scenarioName = option('scenario', 'direct');
  const scenario = SCENARIOS[scenarioName];
  if (!scenario) throw new Error(`unknown scenario ${scenarioName}`);
  const driver = path.resolve(option('driver', ''));
  const sourceDir = option('source-dir', path.resolve(__dirname, '../../..'));
  const artifacts = option('artifacts', path.resolve(__dirname, '../artifacts'));
  if (!fs.existsSync(CHROMIUM)) {
    console.log(`SKIP: ${CHROMIUM} is not installed`);
    process.exit(SKIP);
  }
  const { chromium } = require('playwright-core');

  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'tvx-browser-'));
  const size = scenario.size || 6 * 1024 * 1024 + 4321;
  const source = path.join(work, 'shared file ä.bin');
  fs.writeFileSync(source, crypto.randomBytes(size));
  const uid = 'Br0wS3r1';

  const share = await startDriver(driver, [source, uid, ...scenario.driverArgs, '--resource-dir', sourceDir], scenario.env, sourceDir);
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    timeout: 30000,
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      // Chromium hides host candidates behind mDNS names and leaves loopback out by default;
      // the test's sender and browser share one machine.
      '--allow-loopback-in-peer-connection', '--disable-features=WebRtcHideLocalIpsWithMdns',
    ],
  });
  let failed = null;
  try {
    const context = await browser.newContext({ acceptDownloads: true });
    const page = await context.newPage();
    page.on('console', (message) => console.log(`[page] ${message.text()}`));
    // Uncaught errors and unhandled promise rejections of the page's script.
    const pageErrors = [];
    page.on('pageerror', (error) => pageErrors.push(error.message));
    // Every request the page makes on its own (an icon, an asset) must be answered.
    const refused = [];
    page.on('response', (response) => {
      if (response.status() >= 400) refused.push(`${response.status()} ${response.url()}`);
    });
    const url = `http://127.0.0.1:${share.port}/${uid}/${option('query', scenario.query)}`;
    await page.goto(url, { timeout: 20000 });
    await page.waitForSelector('body[data-state="ready"]', { timeout: 10000 });
    if ((await page.textContent('#file-name')) !== path.basename(source)) throw new Error('the page shows the wrong name');
    // Headless Chromium asks for no icon at all; a desktop browser asks for /favicon.ico (a 404 on
    // every load) unless the page names an icon that loads.
    const icon = await page.evaluate(async () => {
      const link = document.querySelector('link[rel~="icon"]');
      return link ? (await fetch(link.href)).ok : false;
    });
    if (!icon) throw new Error('the page names no icon that loads');
    // Sizes read as on the sharer's command line.
    const sizes = [0, 1, 999, 1000, 1024, 1500, 123456789, 1e9, 1024 ** 3, 1e12, 1024 ** 4];
    const expected = ['0 Bytes', '1 Bytes', '999 Bytes', '1K', '1K', '2K', '123M', '1G', '1.1G', '1.0T', '1.10T'];
    const shown = await page.evaluate((list) => list.map((n) => formatSize(n)), sizes);
    if (JSON.stringify(shown) !== JSON.stringify(expected)) throw new Error(`size texts ${JSON.stringify(shown)}`);

    // One download whatever happens: a direct transfer that fails is finished through the relay
    // into the same file.
    const download = page.waitForEvent('download', { timeout: 90000 });
    let downloads = 0;
    page.on('download', () => { downloads += 1; });
    await page.click('#start');
    const focused = await page.evaluate(() => document.activeElement && document.activeElement.id);
    if (!['fallback-link', 'status'].includes(focused)) throw new Error(`focus went to "${focused}" after Download`);
    if (scenario.screenshots) {
      await page.waitForSelector('body[data-state="receiving"], body[data-state="done"]', { timeout: 20000 });
      fs.mkdirSync(artifacts, { recursive: true });
      await page.screenshot({ path: path.join(artifacts, 'page-during-transfer.png') });
    }
    if (scenario.switchesMidway) {
      await page.waitForSelector('body[data-state="receiving"]', { timeout: 20000 });
      await page.waitForFunction(() => /[1-9]/.test(document.getElementById('amount').textContent.split(' of ')[0]), null, {
        timeout: 20000,
      });
      await page.evaluate(() => document.getElementById('fallback-link').click());
    }
    const saved = path.join(work, 'saved.bin');
    await (await download).saveAs(saved);
    const finalState = scenario.expectPath === 'direct' ? '="done"' : '^="relay"';
    await page.waitForSelector(`body[data-state${finalState}]`, { timeout: 30000 });
    const pathShown = await page.evaluate(() => document.body.dataset.path || 'relay');
    // Finished or handed to the browser, the page offers nothing more: no relay link, no
    // "Downloading…" button.
    await page.waitForFunction(() => document.getElementById('fallback-help').hidden, null, { timeout: 10000 })
      .catch(() => { throw new Error('the page still offers the relay link after the download'); });
    const button = await page.textContent('#start');
    if (button === 'Downloading…') throw new Error('the button still says "Downloading…" after the download');
    if (scenario.screenshots) await page.screenshot({ path: path.join(artifacts, 'page-after-transfer.png') });

    if (pathShown !== scenario.expectPath) throw new Error(`the page went ${pathShown}, expected ${scenario.expectPath}`);
    if (refused.length) throw new Error(`the page got error answers: ${refused.join(', ')}`);
    if (downloads !== 1) throw new Error(`the browser saw ${downloads} downloads`);
    if (pageErrors.length) throw new Error(`the page's script failed: ${pageErrors.join('; ')}`);
    if (sha256(saved) !== sha256(source)) throw new Error('the saved file differs from the shared one');
    if (scenario.expectPath === 'direct' && !/Finish transfer .* for \[#/.test(share.output()))
      throw new Error('the sender did not report a direct transfer');
    if (scenario.failsMidway && !/closing every peer mid-transfer/.test(share.output()))
      throw new Error('the direct transfer never started');
    if (scenario.expectPath === 'relay' && !/Downloading by user/.test(share.output()))
      throw new Error('the server did not serve /download');
    console.log(`PASS ${scenarioName}: ${size} bytes ${scenario.expectPath}, byte-identical`);
  } catch (error) {
    failed = error;
  } finally {
    await browser.close().catch(() => {});
    await stopDriver(share);
    if (failed) console.log(share.output());
    fs.rmSync(work, { recursive: true, force: true });
  }
  if (failed) throw failed;
}

const watchdog = setTimeout(() => {
  console.error('FAIL: the scenario took longer than 170 s');
  process.exit(1);
}, 170000);
watchdog.unref();

// Under a heavy load the direct path may not open within the page's 10 s before the sender's
// failure is due; that run proves nothing about the failure, so it is run once more.
async function withRetry() {
  const scenario = SCENARIOS[option('scenario', 'direct')];
  for (let attempt = 1; ; attempt += 1) {
    try {
      return await main();
    } catch (error) {
      if (!(scenario && scenario.failsMidway && attempt < 3 && /never started/.test(String(error)))) throw error;
      console.log(`the direct transfer did not start in attempt ${attempt}; trying again`);
    }
  }
}

withRetry().then(
  () => process.exit(0),
  (error) => {
    console.error(`FAIL: ${error.stack || error}`);
    process.exit(1);
  },
);
