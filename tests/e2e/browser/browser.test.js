#!/usr/bin/env node
// Drives a real browser against a share's download page and checks which way the page saved the
// file, which path its bytes took, that the saved file is byte-identical and that the page checked
// its SHA-256. Chromium and Firefox ESR through puppeteer-core (CDP and WebDriver BiDi), WebKitGTK's
// MiniBrowser through WebKitWebDriver under Xvfb (webkit.js).
//
//   node browser.test.js --engine chromium|firefox|webkit --scenario NAME --driver PATH
//                        [--source-dir DIR] [--artifacts DIR]
//
// Run as root, the scenario moves into a network namespace of its own whose only way out is a veth
// pair with both ends inside: Firefox gathers ICE candidates only on the default route's address.
// Exit status: 0 passed, 1 failed, 77 skipped (the engine is not installed, or no namespace).
'use strict';

const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { option, ENGINES, launchPuppeteer, startDriver, stopDriver, sleep, waitForDownload, inNamespace } = require('./harness.js');

const SKIP = 77;

// What each scenario runs and expects: the driver's switches, the environment, the link's query,
// the saver the page must have used, and the path its bytes took in the end.
const MiB = 1024 * 1024;
const SCENARIOS = {
  direct: { query: '', saver: 'stream', path: 'direct', screenshots: true },
  'direct-blob': { query: '?save=blob', saver: 'blob', path: 'direct' },
  // The debug switch that drops what arrives: the page still hashes it, finishes and tells the sender.
  'direct-discard': { query: '?save=discard', saver: 'discard', path: 'direct', discards: true },
  'forced-relay': { driverArgs: ['--force-relay'], saver: 'native', path: 'relay' },
  'forced-relay-url-on': { driverArgs: ['--force-relay'], query: '?webrtc=on', saver: 'stream', path: 'direct' },
  'disabled-by-environment': { env: { DISABLE_WEBRTC: 'True' }, saver: 'native', path: 'relay' },
  // Finished through the relay from the byte saved, into the same file.
  'sender-fails': { driverArgs: ['--fail-midway'], saver: 'stream', path: 'relay', size: 24 * MiB, failsMidway: true },
  // The recipient picks the relay while the direct transfer runs: the same file is finished.
  'user-switches': { saver: 'stream', path: 'relay', size: 64 * MiB, switchesMidway: true },
  // The worker never sees the download's request: the page must not feed it and takes the next saver.
  'worker-bypassed': { query: '?sw=bypass', saver: 'blob', path: 'direct', bypassed: true },
  // The bytes saved are not the file the sharer hashed: the page says so instead of "verified".
  'sum-mismatch': { driverArgs: ['--wrong-sum'], saver: 'stream', path: 'direct', verdict: 'mismatch', shownSum: '0'.repeat(64) },
  // The recipient cancels the browser's download: nothing more is fetched and nothing counts.
  cancel: { saver: 'stream', size: 96 * MiB, cancels: true },
};
// A browser without WebRTC (Debian's WebKitGTK) takes the relay whatever the link says.
const WEBKIT = {
  direct: { query: '', saver: 'native', path: 'relay' },
  'forced-relay': { driverArgs: ['--force-relay'], saver: 'native', path: 'relay' },
};

function sha256(file) {
  return crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex');
}

// The page as the test sees it, whichever driver is underneath.
class PuppeteerPage {
  static async open(engine, downloads) {
    const browser = await launchPuppeteer(engine, downloads);
    const self = new PuppeteerPage();
    self.engine = engine;
    self.browser = browser;
    self.page = await browser.newPage();
    self.pageErrors = [];
    self.refused = [];
    self.page.on('console', (message) => console.log(`[page] ${message.text()}`));
    self.page.on('pageerror', (error) => self.pageErrors.push(error.message));
    self.page.on('response', (response) => {
      if (response.status() >= 400) self.refused.push(`${response.status()} ${response.url()}`);
    });
    if (engine === 'chromium') {
      self.cdp = await browser.target().createCDPSession();
      self.guids = [];
      self.cdp.on('Browser.downloadWillBegin', (event) => self.guids.push(event.guid));
      await self.cdp.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: downloads, eventsEnabled: true });
    }
    return self;
  }

  goto(url) { return this.page.goto(url, { timeout: 20000 }); }
  evaluate(fn, ...args) { return this.page.evaluate(fn, ...args); }
  click(selector) { return this.page.click(selector); }
  async waitFor(fn, timeoutMs, arg) { await this.page.waitForFunction(fn, { timeout: timeoutMs, polling: 100 }, arg); }
  screenshot(file) { return this.page.screenshot({ path: file }); }

  // The recipient cancels the download in the browser's own downloads list where the driver can do
  // that (Chromium); elsewhere the worker's stream is cancelled as the browser would cancel it.
  async cancelDownload() {
    if (this.cdp) {
      if (!this.guids.length) throw new Error('the browser started no download to cancel');
      await this.cdp.send('Browser.cancelDownload', { guid: this.guids[0] });
      return;
    }
    await this.evaluate(() => window.__tvxCancelStream());
  }

  close() { return this.browser.close().catch(() => {}); }
}

// Lets the test cancel a worker's stream the way the browser's downloads list does.
const CANCEL_HOOK = `window.__tvxCancelStream = async () => {
  const registration = await navigator.serviceWorker.getRegistration('static/assets/');
  registration.active.postMessage({ type: 'cancel-stream' });
};`;

async function main() {
  const engine = option('engine', 'chromium');
  const scenarioName = option('scenario', 'direct');
  const scenario = (engine === 'webkit' ? WEBKIT : SCENARIOS)[scenarioName];
  if (!scenario) throw new Error(`no scenario ${scenarioName} for ${engine}`);
  const driver = path.resolve(option('driver', ''));
  const sourceDir = option('source-dir', path.resolve(__dirname, '../../..'));
  const artifacts = option('artifacts', path.resolve(__dirname, '../artifacts'));

  const work = fs.mkdtempSync(path.join(os.tmpdir(), `tvx-${engine}-`));
  const downloads = path.join(work, 'downloads');
  fs.mkdirSync(downloads);
  const size = scenario.size || 6 * MiB + 4321;
  const name = 'shared file ä.bin';
  const source = path.join(work, name);
  fs.writeFileSync(source, crypto.randomBytes(size));
  const uid = 'Br0wS3r1';

  const share = await startDriver(driver, [source, uid, ...(scenario.driverArgs || []), '--resource-dir', sourceDir], scenario.env || {}, sourceDir);
  let page = null;
  let failed = null;
  try {
    page = engine === 'webkit' ? await require('./webkit.js').open(ENGINES.webkit, downloads) : await PuppeteerPage.open(engine, downloads);
    const url = `http://127.0.0.1:${share.port}/${uid}/${scenario.query || ''}`;
    await page.goto(url);
    await page.waitFor(() => document.body.dataset.state === 'ready', 10000);
    if ((await page.evaluate(() => document.getElementById('file-name').textContent)) !== name) throw new Error('the page shows the wrong name');
    // A desktop browser asks for /favicon.ico (a 404 on every load) unless the page names an icon that loads.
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
    // The sharer's sum reaches the page without the recipient doing anything.
    await page.waitFor(() => /^[0-9a-f]{64}$/.test(document.getElementById('sha256').textContent), 20000);
    if ((await page.evaluate(() => document.getElementById('sha256').textContent)) !== (scenario.shownSum || sha256(source))) {
      throw new Error('the page shows a SHA-256 other than the file\'s');
    }
    if (scenario.cancels) await page.evaluate(CANCEL_HOOK);

    await page.click('#start');
    const focused = await page.evaluate(() => document.activeElement && document.activeElement.id);
    if (!['fallback-link', 'status'].includes(focused)) throw new Error(`focus went to "${focused}" after Download`);
    if (scenario.screenshots) {
      await page.waitFor(() => ['receiving', 'done'].includes(document.body.dataset.state), 20000);
      fs.mkdirSync(artifacts, { recursive: true });
      await page.screenshot(path.join(artifacts, `page-during-transfer-${engine}.png`));
    }
    const transferStarted = () => document.body.dataset.state === 'receiving' &&
      /[1-9]/.test(document.getElementById('amount').textContent.split(' of ')[0]);
    if (scenario.switchesMidway) {
      await page.waitFor(transferStarted, 20000);
      await page.evaluate(() => document.getElementById('fallback-link').click());
    }
    if (scenario.cancels) {
      await page.waitFor(transferStarted, 20000);
      await page.cancelDownload();
      await page.waitFor(() => document.body.dataset.state === 'cancelled', 10000);
      // Long enough for a relay download or a completion notice that should not come.
      await sleep(3000);
      const output = share.output();
      if (/Downloading by user/.test(output)) throw new Error('the page went on through the relay after the cancel');
      if (/TEST: download counted/.test(output)) throw new Error('the sender counted a cancelled download');
      const saver = await page.evaluate(() => document.body.dataset.saver);
      if (saver !== scenario.saver) throw new Error(`the page saved through ${saver}, expected ${scenario.saver}`);
      const left = fs.readdirSync(downloads).filter((entry) => entry === name && fs.statSync(path.join(downloads, entry)).size === size);
      if (left.length) throw new Error('a cancelled download left a whole file');
      console.log(`PASS ${engine} ${scenarioName}: cancelled through ${saver}, nothing counted`);
      return;
    }

    const { file: saved, entries } = scenario.discards ? { file: null, entries: [] } : await waitForDownload(downloads, name, size, 120000);
    const finals = { direct: ['done'], relay: ['relay-done', 'relay-browser'] }[scenario.path];
    await page.waitFor((states) => states.includes(document.body.dataset.state), 30000, finals);
    const state = await page.evaluate(() => ({ ...document.body.dataset }));
    // Finished or handed to the browser, the page offers nothing more: no relay link, no
    // "Downloading…" button.
    await page.waitFor(() => document.getElementById('fallback-help').hidden, 10000)
      .catch(() => { throw new Error('the page still offers the relay link after the download'); });
    const button = await page.evaluate(() => document.getElementById('start').textContent);
    if (button === 'Downloading…') throw new Error('the button still says "Downloading…" after the download');
    if (state.saver !== scenario.saver) throw new Error(`the page saved through ${state.saver}, expected ${scenario.saver}`);
    if ((state.path || 'relay') !== scenario.path) throw new Error(`the page went ${state.path}, expected ${scenario.path}`);
    // The page hashes what it saved itself; the browser's own download it cannot see.
    if (scenario.saver !== 'native') {
      await page.waitFor(() => document.body.dataset.verified, 30000);
      const verdict = await page.evaluate(() => document.body.dataset.verified);
      if (verdict !== (scenario.verdict || 'yes')) throw new Error(`the page's SHA-256 check says ${verdict}`);
      if (verdict === 'mismatch' && !/damaged/.test(await page.evaluate(() => document.getElementById('status').textContent))) {
        throw new Error('the page does not tell the recipient that the file is damaged');
      }
    }
    if (scenario.screenshots) await page.screenshot(path.join(artifacts, `page-after-transfer-${engine}.png`));

    // The sender counts a direct download once the page has confirmed it, which may come after
    // the page's own verdict.
    for (let waited = 0; scenario.path === 'direct' && waited < 10000; waited += 100) {
      if (/TEST: download counted/.test(share.output())) break;
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
    const output = share.output();
    const refused = page.refused.filter((entry) => !(scenario.bypassed && /\/stream\//.test(entry)));
    if (refused.length) throw new Error(`the page got error answers: ${refused.join(', ')}`);
    if (scenario.discards) {
      const left = fs.readdirSync(downloads);
      if (left.length) throw new Error(`the discarding page left ${left.join(', ')}`);
    } else if (entries.length !== 1) throw new Error(`the browser left ${entries.join(', ')}`);
    if (page.pageErrors.length) throw new Error(`the page's script failed: ${page.pageErrors.join('; ')}`);
    if (saved && sha256(saved) !== sha256(source)) throw new Error('the saved file differs from the shared one');
    if (scenario.path === 'direct' && !/Finish transfer .* for \[#/.test(output)) throw new Error('the sender did not report a direct transfer');
    if (scenario.path === 'direct' && !/TEST: download counted/.test(output)) throw new Error('the direct download was not counted');
    if (scenario.failsMidway && !/closing every peer mid-transfer/.test(output)) throw new Error('the direct transfer never started');
    if (scenario.path === 'relay' && !/Downloading by user/.test(output)) throw new Error('the server did not serve /download');
    // The sharer's live line names the recipient's way and browser, from the page's client
    // information (direct) or the request's User-Agent (relay).
    const family = { chromium: 'Chrome', firefox: 'Firefox', webkit: 'Safari' }[engine];
    const recipientLine = new RegExp(`Recipient #\\d+ \\(${scenario.path === 'direct' ? 'direct' : 'relay'}, ${family}[^)]*\\): (started|finished)`);
    if (!recipientLine.test(output)) throw new Error(`no "Recipient #n (${scenario.path}, ${family} …)" line from the sharer`);
    const outcome = scenario.discards ? 'dropped, its SHA-256 verified' : 'byte-identical';
    console.log(`PASS ${engine} ${scenarioName}: ${size} bytes through ${state.saver}, ${scenario.path}, ${outcome}`);
  } catch (error) {
    failed = error;
  } finally {
    if (page) await page.close();
    await stopDriver(share);
    if (failed) console.log(share.output());
    fs.rmSync(work, { recursive: true, force: true });
  }
  if (failed) throw failed;
}

const engine = option('engine', 'chromium');
if (!fs.existsSync(ENGINES[engine] || '')) {
  console.log(`SKIP: ${ENGINES[engine] || engine} is not installed`);
  process.exit(SKIP);
}
const status = inNamespace('TVX_BROWSER_NETNS');
if (status !== null) process.exit(status);
if (engine === 'firefox' && process.env.TVX_BROWSER_NETNS !== '1') {
  console.log('SKIP: Firefox needs a namespace with a default route (run as root)');
  process.exit(SKIP);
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
