// Streams a file that the download page receives piece by piece straight into the browser's
// download manager, so that large files never have to fit in memory.
//
// On each stream's message port the worker tells the page: {type:'ready', url} (the download URL
// to open), {type:'fetched'} (the browser really asked this worker for it: some browsers bypass
// the worker for downloads, and the page must not feed a stream nobody reads), {type:'room',
// received, queued} (how much it holds that the browser has not read yet: the page sends no more
// than a window ahead), {type:'written'} (the browser has read every byte after the end) and
// {type:'cancelled'} (the recipient cancelled the download).
'use strict';

const streams = new Map();
// Streams the browser is reading, by the way each is cancelled.
const reading = new Set();

self.addEventListener('install', () => self.skipWaiting());
self.addEventListener('activate', (event) => event.waitUntil(self.clients.claim()));

// The page's bytes wait here until the browser pulls them, so that `queued` says exactly how far
// the browser is behind.
function makeStream(port) {
  const queue = [];
  let queued = 0;
  let received = 0;
  let ended = false;
  let waiting = null;  // the pull that found the queue empty
  let closed = false;
  const report = () => port.postMessage({ type: 'room', received, queued });
  const finish = (message) => {
    if (closed) return;
    closed = true;
    port.postMessage({ type: message });
  };
  let controller = null;
  const pull = () => {
    if (closed) return undefined;
    if (queue.length) {
      const chunk = queue.shift();
      queued -= chunk.byteLength;
      controller.enqueue(chunk);
      report();
      return undefined;
    }
    if (ended) {
      controller.close();
      finish('written');
      return undefined;
    }
    return new Promise((resolve) => { waiting = resolve; }).then(pull);
  };
  const stream = new ReadableStream({
    start(c) { controller = c; },
    pull,
    cancel() { finish('cancelled'); },
  }, { highWaterMark: 0 });
  const wake = () => {
    if (!waiting) return;
    const resolve = waiting;
    waiting = null;
    resolve();
  };
  port.onmessage = ({ data: message }) => {
    if (message === 'end') {
      ended = true;
      wake();
    } else if (message === 'abort') {
      // The browser marks the download failed instead of keeping a cut file as complete.
      queue.length = 0;
      if (!closed) {
        closed = true;
        try { controller.error(new Error('The transfer was abandoned')); } catch (error) { /* already over */ }
      }
      wake();
    } else if (message instanceof ArrayBuffer) {
      const chunk = new Uint8Array(message);
      queue.push(chunk);
      queued += chunk.byteLength;
      received += chunk.byteLength;
      report();
      wake();
    }
  };
  const cancel = () => {
    if (closed) return;
    try { controller.error(new Error('The download was cancelled')); } catch (error) { /* already over */ }
    finish('cancelled');
  };
  return { stream, abandon: () => finish('cancelled'), cancel, isClosed: () => closed };
}

self.addEventListener('message', (event) => {
  const data = event.data || {};
  // What the browser does when the recipient cancels the download, for tests of browsers whose
  // driver cannot cancel one.
  if (data.type === 'cancel-stream') {
    for (const cancel of reading) cancel();
    reading.clear();
    return;
  }
  if (data.type !== 'stream' || !event.ports[0]) return;  // pings only keep us awake
  const port = event.ports[0];
  const id = String(data.id).replace(/[^A-Za-z0-9-]/g, '');
  const url = new URL(`stream/${id}/${encodeURIComponent(data.filename || 'download')}`, self.registration.scope).href;
  const { stream, abandon, cancel } = makeStream(port);
  // `bypass` stands in for a browser that sends downloads past the worker.
  if (!data.bypass) {
    streams.set(url, { stream, port, cancel, filename: data.filename || 'download', size: Number(data.size) || 0 });
  }
  // A page that gives up on this stream (it took another saver) must not leave it waiting.
  setTimeout(() => { if (streams.get(url)) { streams.delete(url); abandon(); } }, 60000);
  port.postMessage({ type: 'ready', url });
});

self.addEventListener('fetch', (event) => {
  const entry = streams.get(event.request.url);
  if (!entry) return;  // everything else goes to the network as usual
  streams.delete(event.request.url);
  const headers = new Headers({
    'Content-Type': 'application/octet-stream',
    'Content-Disposition': `attachment; filename*=UTF-8''${encodeURIComponent(entry.filename)}`,
    'Content-Security-Policy': "default-src 'none'",
    'X-Content-Type-Options': 'nosniff',
  });
  if (entry.size > 0) headers.set('Content-Length', String(entry.size));
  entry.port.postMessage({ type: 'fetched' });
  reading.add(entry.cancel);
  event.respondWith(new Response(entry.stream, { headers }));
});
