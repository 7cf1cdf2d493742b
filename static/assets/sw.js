// Streams a file that the download page receives piece by piece straight into the browser's
// download manager, so that large files never have to fit in memory.
'use strict';

const streams = new Map();

self.addEventListener('install', () => self.skipWaiting());
self.addEventListener('activate', (event) => event.waitUntil(self.clients.claim()));

self.addEventListener('message', (event) => {
  const data = event.data || {};
  if (data.type !== 'stream' || !event.ports[0]) return;  // pings only keep us awake
  const port = event.ports[0];
  const id = String(data.id).replace(/[^A-Za-z0-9-]/g, '');
  const url = new URL(`stream/${id}/${encodeURIComponent(data.filename || 'download')}`, self.registration.scope).href;
  const stream = new ReadableStream({
    start(controller) {
      port.onmessage = ({ data: message }) => {
        if (message === 'end') {
          controller.close();
          streams.delete(url);
        } else if (message === 'abort') {
          controller.error(new Error('The transfer was abandoned'));
          streams.delete(url);
        } else if (message instanceof ArrayBuffer) {
          controller.enqueue(new Uint8Array(message));
        }
      };
    },
    cancel() {
      // The user cancelled the download in the browser.
      port.postMessage({ type: 'cancelled' });
      streams.delete(url);
    },
  });
  streams.set(url, { stream, filename: data.filename || 'download', size: Number(data.size) || 0 });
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
  event.respondWith(new Response(entry.stream, { headers }));
});
