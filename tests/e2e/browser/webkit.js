// WebKitGTK for the browser tests: MiniBrowser in automation mode under a private Xvfb, driven
// through WebKitWebDriver's W3C WebDriver endpoint with plain HTTP requests. Gives the page the
// same surface as browser.test.js's puppeteer page.
'use strict';

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
    server.on('error', reject);
  });
}

function miniBrowser() {
  for (const dir of ['/usr/lib/x86_64-linux-gnu', '/usr/lib/aarch64-linux-gnu', '/usr/lib']) {
    for (const version of ['webkit2gtk-4.1', 'webkit2gtk-4.0', 'webkitgtk-6.0']) {
      const candidate = path.join(dir, version, 'MiniBrowser');
      if (fs.existsSync(candidate)) return candidate;
    }
  }
  throw new Error('no MiniBrowser next to WebKitWebDriver');
}

async function startXvfb(home) {
  for (let display = 91; display < 120; display += 1) {
    if (fs.existsSync(`/tmp/.X11-unix/X${display}`) || fs.existsSync(`/tmp/.X${display}-lock`)) continue;
    const child = spawn('Xvfb', [`:${display}`, '-nolisten', 'tcp', '-screen', '0', '1280x800x24'], { stdio: 'ignore' });
    for (let i = 0; i < 50 && child.exitCode === null; i += 1) {
      if (fs.existsSync(`/tmp/.X11-unix/X${display}`)) return { child, display: `:${display}` };
      await sleep(100);
    }
    child.kill('SIGKILL');
  }
  throw new Error(`no free X display for Xvfb (home ${home})`);
}

class WebKitPage {
  static async open(driverPath, downloads) {
    const self = new WebKitPage();
    self.refused = [];  // WebDriver classic does not show the page's responses
    self.pageErrors = [];
    self.home = path.join(path.dirname(downloads), 'home');
    fs.mkdirSync(self.home, { recursive: true });
    self.xvfb = await startXvfb(self.home);
    const port = await freePort();
    // MiniBrowser saves downloads to the XDG download folder.
    fs.writeFileSync(path.join(self.home, 'user-dirs.dirs'), `XDG_DOWNLOAD_DIR="${downloads}"\n`);
    const env = {
      ...process.env,
      DISPLAY: self.xvfb.display,
      HOME: self.home,
      XDG_CONFIG_HOME: self.home,
      XDG_DOWNLOAD_DIR: downloads,
      XDG_RUNTIME_DIR: self.home,
      WEBKIT_DISABLE_COMPOSITING_MODE: '1',
      LIBGL_ALWAYS_SOFTWARE: '1',
    };
    self.driver = spawn(driverPath, [`--port=${port}`, '--host=127.0.0.1'], { env, stdio: ['ignore', 'inherit', 'inherit'] });
    self.base = `http://127.0.0.1:${port}`;
    for (let i = 0; ; i += 1) {
      try {
        await fetch(`${self.base}/status`);
        break;
      } catch (error) {
        if (i > 100) throw new Error('WebKitWebDriver did not start');
        await sleep(100);
      }
    }
    const session = await self.call('POST', '/session', {
      capabilities: {
        alwaysMatch: {
          browserName: 'MiniBrowser',
          'webkitgtk:browserOptions': { binary: miniBrowser(), args: ['--automation'] },
        },
      },
    });
    self.session = `/session/${session.sessionId}`;
    return self;
  }

  async call(method, url, body) {
    const response = await fetch(`${this.base}${url}`, {
      method,
      headers: { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const answer = await response.json();
    if (!response.ok) throw new Error(`WebDriver ${method} ${url}: ${JSON.stringify(answer.value)}`);
    return answer.value;
  }

  goto(url) { return this.call('POST', `${this.session}/url`, { url }); }

  async evaluate(fn, ...args) {
    const script = `const done = arguments[arguments.length - 1];
      Promise.resolve().then(() => (${fn.toString()}).apply(null, ${JSON.stringify(args)}))
        .then((value) => done({ value }), (error) => done({ error: String(error) }));`;
    const result = await this.call('POST', `${this.session}/execute/async`, { script, args: [] });
    if (result && result.error) throw new Error(result.error);
    return result ? result.value : undefined;
  }

  async click(selector) {
    const element = await this.call('POST', `${this.session}/element`, { using: 'css selector', value: selector });
    const id = element[Object.keys(element)[0]];
    await this.call('POST', `${this.session}/element/${id}/click`, {});
  }

  async waitFor(fn, timeoutMs, arg) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      if (await this.evaluate(fn, arg)) return;
      if (Date.now() > deadline) throw new Error(`timed out waiting for ${fn.toString().slice(0, 120)}`);
      await sleep(150);
    }
  }

  async screenshot(file) {
    const data = await this.call('GET', `${this.session}/screenshot`);
    fs.writeFileSync(file, Buffer.from(data, 'base64'));
  }

  async cancelDownload() { throw new Error('WebKitWebDriver cannot cancel a download'); }

  async close() {
    if (this.session) await this.call('DELETE', this.session).catch(() => {});
    for (const child of [this.driver, this.xvfb && this.xvfb.child]) {
      if (child && child.exitCode === null) {
        const exited = new Promise((resolve) => child.on('exit', resolve));
        child.kill('SIGTERM');
        await Promise.race([exited, sleep(3000)]);
        if (child.exitCode === null) child.kill('SIGKILL');
      }
    }
  }
}

module.exports = { open: WebKitPage.open };
