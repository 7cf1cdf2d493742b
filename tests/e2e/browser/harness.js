// What the browser tests and bench/webrtc_throughput.js both need to put a real browser in front of
// a share's download page: where the engines are, how each is launched, the share driver's
// process, the downloads folder, and a network namespace of the run's own.
'use strict';

const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

// The value after "--name" on the command line.
function option(name, fallback) {
  const index = process.argv.indexOf(`--${name}`);
  return index >= 0 && index + 1 < process.argv.length ? process.argv[index + 1] : fallback;
}

const ENGINES = {
  chromium: process.env.TVX_CHROMIUM || '/usr/bin/chromium',
  firefox: process.env.TVX_FIREFOX || '/usr/bin/firefox-esr',
  webkit: process.env.TVX_WEBKIT_DRIVER || '/usr/bin/WebKitWebDriver',
};

const CHROMIUM_ARGS = [
  '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
  // Chromium hides host candidates behind mDNS names and leaves loopback out by default; the
  // sender and the browser share one machine.
  '--allow-loopback-in-peer-connection', '--disable-features=WebRtcHideLocalIpsWithMdns',
];

function firefoxPrefs(downloads) {
  return {
    // Host candidates with their addresses, on every interface the namespace has.
    'media.peerconnection.ice.obfuscate_host_addresses': false,
    'media.peerconnection.ice.loopback': true,
    'media.peerconnection.ice.default_address_only': false,
    'media.peerconnection.ice.no_host': false,
    'media.peerconnection.ice.link_local': true,
    // Downloads go to the given folder without a question.
    'browser.download.folderList': 2,
    'browser.download.dir': downloads,
    'browser.download.useDownloadDir': true,
    'browser.download.always_ask_before_handling_new_types': false,
    'browser.download.start_downloads_in_tmp_dir': false,
    'browser.download.alwaysOpenPanel': false,
    'browser.helperApps.neverAsk.saveToDisk': 'application/octet-stream',
    'dom.serviceWorkers.testing.enabled': true,
  };
}

// Chromium over CDP, Firefox ESR over WebDriver BiDi; Firefox saves downloads into `downloads`.
function launchPuppeteer(engine, downloads, overrides = {}) {
  const puppeteer = require('puppeteer-core');
  const common = { executablePath: ENGINES[engine], headless: true, timeout: 30000, protocolTimeout: 60000, ...overrides };
  if (engine === 'chromium') return puppeteer.launch({ ...common, browser: 'chrome', args: CHROMIUM_ARGS });
  return puppeteer.launch({ ...common, browser: 'firefox', extraPrefsFirefox: firefoxPrefs(downloads) });
}

// The share driver (tvx_browser_share), resolved once it prints its port. `child.output()` is all
// it printed so far.
function startDriver(driver, args, env, cwd) {
  return new Promise((resolve, reject) => {
    const child = spawn(driver, args, { env: { ...process.env, ...env }, stdio: ['pipe', 'pipe', 'inherit'], cwd });
    let output = '';
    // Long enough for a driver that hashes a large file before it listens.
    const timer = setTimeout(() => reject(new Error('the share server did not start')), 60000);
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

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function safeDecode(text) {
  try {
    return decodeURIComponent(text);
  } catch (error) {
    return text;
  }
}

// The one finished file in the download folder, once no partial file is left beside it (Firefox
// writes "NAME.part" and renames it at the end, Chromium ".crdownload"). `seenAt` is when it was
// first seen finished, before the pause that makes sure nothing else turns up.
async function waitForDownload(folder, name, size, timeoutMs, pollMs = 200) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const entries = fs.readdirSync(folder);
    const partial = entries.some((entry) => /\.(crdownload|part)$/.test(entry) || entry.startsWith('.com.google.Chrome'));
    // MiniBrowser keeps the percent-encoding of the "filename*" it was given in the name it saves.
    const found = entries.find((entry) => entry === name || safeDecode(entry) === name);
    const target = path.join(folder, found || name);
    if (!partial && found && fs.statSync(target).size === size) {
      const seenAt = process.hrtime.bigint();
      await sleep(300);
      if (fs.readdirSync(folder).length === entries.length) return { file: target, entries, seenAt };
    }
    if (Date.now() > deadline) throw new Error(`no finished download in ${timeoutMs / 1000} s (folder: ${entries.join(', ') || 'empty'})`);
    await sleep(pollMs);
  }
}

// Runs this same script again, as root, in a network namespace of its own: loopback plus a veth
// pair whose both ends stay inside, with the default route on it. Firefox gathers ICE candidates
// only on the default route's address; nothing leaves the machine. Returns the exit status of that
// run, or null where this is that run already (`marker` set) or there is no root to make one.
function inNamespace(marker) {
  if (process.env[marker] === '1') return null;
  if (typeof process.getuid !== 'function' || process.getuid() !== 0) return null;
  const setup = [
    'ip link set lo up',
    'ip link add tvx0 type veth peer name tvx1',
    'ip addr add 10.203.0.1/24 dev tvx0',
    'ip addr add 10.203.0.2/24 dev tvx1',
    'ip link set tvx0 up',
    'ip link set tvx1 up',
    'ip route add default via 10.203.0.2',
  ].join(' && ');
  const args = process.argv.slice(1).map((arg) => `'${arg.replace(/'/g, "'\\''")}'`).join(' ');
  const result = spawnSync('unshare', ['-n', 'bash', '-c', `${setup} && exec '${process.execPath}' ${args}`], {
    stdio: 'inherit',
    env: { ...process.env, [marker]: '1' },
  });
  return result.status === null ? 1 : result.status;
}

module.exports = {
  option, ENGINES, CHROMIUM_ARGS, firefoxPrefs, launchPuppeteer, startDriver, stopDriver, sleep, waitForDownload, inNamespace,
};
