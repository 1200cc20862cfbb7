// worker.js: the page's Web Worker, where the library runs (web/zas.js over
// the WebAssembly module). The page sends { id, op, ... } and gets back
// { id, ok: true, result } or { id, ok: false, status, message }, and while
// packing { id, progress: { done, total, path } }.
//
//   open { file }            -> { entries, dirs }   the listing; the archive stays open
//   read { index, limit }    -> { blob, size, complete }  limit: stop after that many bytes
//   test { index }           -> { status, message }
//   testAll                  -> { statuses: [status per entry] }
//   pack { files: [{ file, name }], storage } -> { blob, files }
//   zip { indexes, strip }   -> { blob, files, skipped }  those entries as a .zip (fflate), their
//                               paths less the first strip characters; unsafe and damaged ones left out
//   readAll                  -> { entries, bytes, ms }  every entry read and dropped (bench/compare-web)
//   readBytes                -> { bytes, ms }  the archive's bytes alone read as readAll reads them, dropped
'use strict';

let zasReady = null;
let archive = null;
let entries = [];  // the open archive's, as listed
let packs = 0;

function zas() {
  zasReady = zasReady || Zas.load(createZasModule);
  return zasReady;
}

function failure(id, error) {
  if (error instanceof ZasError) return { id, ok: false, status: error.status, message: error.message };
  return { id, ok: false, status: -1, message: String(error && error.message ? error.message : error) };
}

const ops = {
  async open(message) {
    const z = await zas();
    if (archive) {
      archive.close();
      archive = null;
      entries = [];
    }
    const opened = z.openBlob(message.file);
    archive = opened;
    entries = opened.entries();
    return { entries, dirs: opened.dirs(), version: z.version };
  },

  async read(message) {
    const z = await zas();
    if (!archive) throw z.error(Zas.E_STATE);
    const pieces = [];
    let size = 0;
    const limit = message.limit || Infinity;
    // A preview reads its first bytes only; a whole entry is read ahead.
    if (!message.limit && entries[message.index]) await archive.prefetch(entries[message.index]);
    const status = archive.readPieces(message.index, (piece) => {
      pieces.push(new Blob([piece]));
      size += piece.length;
      return size < limit;
    });
    if (status !== Zas.OK) throw z.error(status);
    return { blob: new Blob(pieces), size, complete: size < limit };
  },

  async test(message) {
    const z = await zas();
    if (!archive) throw z.error(Zas.E_STATE);
    const status = archive.test(message.index);
    return { status, message: z.strerror(status) };
  },

  async testAll() {
    const z = await zas();
    if (!archive) throw z.error(Zas.E_STATE);
    const statuses = [];
    for (let index = 0; index < archive.entryCount; ++index) statuses.push(archive.test(index));
    return { statuses };
  },

  async zip(message, id) {
    const z = await zas();
    if (!archive) throw z.error(Zas.E_STATE);
    const list = entries;
    const parts = [];
    let failed = null;
    const zip = new fflate.Zip((error, data) => {
      if (error) failed = error;
      else parts.push(data);
    });
    let files = 0;
    let skipped = 0;
    for (const index of message.indexes) {
      const entry = list[index];
      // The library's judgement of a name: one that extraction here would
      // refuse ("..", empty components) goes into no zip either.
      const parts_ = entry.path.slice(message.strip).split(/[\\/]/).filter((part) => part !== '');
      if (entry.unsafe || entry.damaged || parts_.some((part) => part === '.' || part === '..')) {
        ++skipped;
        continue;
      }
      const name = parts_.join('/');
      const member = new fflate.ZipDeflate(name, { level: 6, mtime: entry.mtime === null ? undefined : new Date(entry.mtime) });
      zip.add(member);
      await archive.prefetch(entry);
      const status = archive.readPieces(index, (piece) => member.push(piece.slice()));
      if (status !== Zas.OK) {
        member.push(new Uint8Array(0), true);
        throw z.error(status);
      }
      member.push(new Uint8Array(0), true);
      ++files;
      postMessage({ id, progress: { done: files, total: message.indexes.length, path: entry.path } });
    }
    zip.end();
    if (failed) throw failed;
    return { blob: new Blob(parts, { type: 'application/zip' }), files, skipped };
  },

  async readAll() {
    const z = await zas();
    if (!archive) throw z.error(Zas.E_STATE);
    const started = performance.now();
    let bytes = 0;
    for (const entry of entries) {
      await archive.prefetch(entry);
      const status = archive.readPieces(entry.index, (piece) => { bytes += piece.length; });
      if (status !== Zas.OK) throw z.error(status);
    }
    return { entries: entries.length, bytes, ms: performance.now() - started };
  },

  async readBytes() {
    const z = await zas();
    if (!archive || !archive.source) throw z.error(Zas.E_STATE);
    const blob = archive.source.blob;
    const started = performance.now();
    const piece = archive.source.prefetchRead;
    let bytes = 0;
    let next = blob.slice(0, piece).arrayBuffer();
    for (let at = 0; at < blob.size; at += piece) {
      const held = await next;
      next = blob.slice(at + piece, at + 2 * piece).arrayBuffer();
      bytes += held.byteLength;
    }
    return { bytes, ms: performance.now() - started };
  },

  // The files are mounted (WORKERFS: read through FileReaderSync when the
  // archive is written, never loaded whole) and added by path, dated as the
  // browser reports them.
  async pack(message, id) {
    const z = await zas();
    const FS = z.module.FS;
    const mount = `/pack${++packs}`;
    FS.mkdir(mount);
    const blobs = message.files.map((entry, i) => ({ name: `f${i}`, data: entry.file }));
    FS.mount(z.module.WORKERFS, { blobs }, mount);
    let lastPost = 0;
    const writer = z.createWriter({
      storage: message.storage,
      onEvent(event) {
        const now = Date.now();
        if (event.type === Zas.EVENT_WRITE_FILE && (now - lastPost > 50 || event.done === 0)) {
          lastPost = now;
          postMessage({ id, progress: { done: event.done, total: event.total, path: event.path } });
        }
        return false;
      },
    });
    try {
      message.files.forEach((entry, i) => {
        const path = `${mount}/f${i}`;
        FS.lookupPath(path).node.timestamp = entry.file.lastModified;
        writer.addPath(entry.name, path);
      });
      const bytes = writer.finish();
      postMessage({ id, progress: { done: 1, total: 1, path: '' } });
      return { blob: new Blob([bytes], { type: 'application/octet-stream' }), files: message.files.length };
    } finally {
      writer.free();
      FS.unmount(mount);
      FS.rmdir(mount);
    }
  },
};

// One operation at a time, in the order they came: one that waits for the
// file's bytes (prefetch) must not find its archive closed by the next.
let running = Promise.resolve();
self.onmessage = (event) => {
  const message = event.data;
  running = running.then(async () => {
    try {
      const result = await ops[message.op](message, message.id);
      postMessage({ id: message.id, ok: true, result });
    } catch (error) {
      postMessage(failure(message.id, error));
    }
  });
};
