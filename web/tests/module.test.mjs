// The WebAssembly module through web/zas.js, under node:
//   node module.test.mjs ZAS-MODULE.JS ZAS.JS
// Packs with each storage and reads back, adds a file by path from the
// module's file system, opens through a source larger than 4 GiB, and
// refuses what is not an archive, a cut one and an entry that claims 4 GiB.
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import test from 'node:test';
import path from 'node:path';

const require = createRequire(import.meta.url);
const [modulePath, wrapperPath] = process.argv.slice(2);
const createZasModule = require(path.resolve(modulePath));
const { Zas, ZasError } = require(path.resolve(wrapperPath));
const zas = await Zas.load(createZasModule);

const encoder = new TextEncoder();
const date = Date.UTC(2024, 4, 17, 10, 30, 12);
const files = {
  '\\data\\readme.txt': encoder.encode('The harbour at dawn.\n'.repeat(200)),
  '\\data\\maps\\harbour.map': Uint8Array.from({ length: 70000 }, (_, i) => (i * 7919) % 251),
  '\\data\\empty.bin': new Uint8Array(0),
};

function pack(storage) {
  const writer = zas.createWriter({ storage, seed: 42 });
  try {
    for (const [name, bytes] of Object.entries(files)) writer.addBuffer(name, bytes, date);
    return writer.finish().slice();
  } finally {
    writer.free();
  }
}

function expectStatus(status, body) {
  assert.throws(body, (error) => {
    assert.ok(error instanceof ZasError);
    assert.equal(error.status, status);
    assert.equal(error.message, zas.strerror(status));
    return true;
  });
}

// The scrambling of the header's end and of the tables, as the format has it.
function scramble(bytes, key, forward) {
  let seed = key === 0 ? 1 : key | 0;
  const next = (s) => {
    const q = (s / 177) | 0;
    return (171 * (s - 177 * q) - 2 * q) | 0;
  };
  for (let i = 0; i < bytes.length; ++i) {
    const mask = ((i + 3) * 6) & 0xff;
    const turn = i % 5;
    seed = next(seed);
    if (forward) {
      const b = ((bytes[i] - seed) & 0xff) ^ mask;
      bytes[i] = ((b >> turn) | (b << (8 - turn))) & 0xff;
    } else {
      const b = ((bytes[i] << turn) | (bytes[i] >> (8 - turn))) & 0xff;
      bytes[i] = ((b ^ mask) + seed) & 0xff;
    }
  }
}

test('what is packed with each storage reads back as it was', () => {
  for (const storage of [Zas.STORE, Zas.COMPRESS, Zas.COMPRESS_SMALLER]) {
    const archive = zas.openBytes(pack(storage));
    try {
      const entries = archive.entries();
      assert.deepEqual(entries.map((e) => e.path).sort(), Object.keys(files).sort());
      for (const entry of entries) {
        const expected = files[entry.path];
        assert.equal(entry.size, expected.length);
        assert.equal(entry.mtime, date);
        assert.equal(entry.compressed, storage === Zas.COMPRESS && expected.length > 0 ||
                                       storage === Zas.COMPRESS_SMALLER && entry.storedSize < expected.length);
        assert.deepEqual(archive.read(entry.index), expected);
        assert.equal(archive.test(entry.index), Zas.OK);
      }
      assert.deepEqual(archive.dirs().map((d) => d.name).sort(), ['\\data\\', '\\data\\maps\\']);
    } finally {
      archive.close();
    }
  }
});

test('a file added by path is read from the module file system when the archive is written', () => {
  const FS = zas.module.FS;
  FS.mkdir('/source');
  FS.writeFile('/source/units.ini', files['\\data\\readme.txt']);
  const writer = zas.createWriter({ storage: Zas.COMPRESS });
  const events = [];
  writer.target.onEvent = (event) => { events.push(event); return false; };
  writer.addPath('units/units.ini', '/source/units.ini');
  const bytes = writer.finish().slice();
  writer.free();
  assert.ok(events.some((e) => e.type === Zas.EVENT_WRITE_FILE && e.path === '\\source\\units.ini'));
  const archive = zas.openBytes(bytes);
  assert.equal(archive.entries()[0].path, '\\units\\units.ini');
  assert.deepEqual(archive.read(0), files['\\data\\readme.txt']);
  archive.close();
});

test('a source past 4 GiB keeps its 64-bit size', () => {
  // The archive, then zeros up to 4 GiB and 10 bytes: cut to 32 bits, its
  // size would be 10 bytes and opening would fail.
  const bytes = pack(Zas.COMPRESS);
  const size = 2 ** 32 + 10;
  const archive = zas.open((offset, count) => {
    const piece = new Uint8Array(Math.min(count, size - offset));
    if (offset < bytes.length) piece.set(bytes.subarray(offset, offset + count));
    return piece;
  }, size);
  assert.deepEqual(archive.read(archive.entries().find((e) => e.name === 'harbour.map').index),
                   files['\\data\\maps\\harbour.map']);
  archive.close();
  expectStatus(Zas.E_TOO_LARGE, () => zas.open(() => new Uint8Array(0), 2 ** 54));
});

test('hostile archives are refused with a status', () => {
  const bytes = pack(Zas.STORE);
  expectStatus(Zas.E_NOT_ARCHIVE, () => zas.openBytes(encoder.encode('not an archive at all, just text')));
  expectStatus(Zas.E_NOT_ARCHIVE, () => zas.openBytes(new Uint8Array(0)));
  expectStatus(Zas.E_TRUNCATED, () => zas.openBytes(bytes.slice(0, 60)));
  expectStatus(Zas.E_READ, () => zas.open(() => { throw new Error('unreadable'); }, bytes.length));
});

test('an entry that claims 4 GiB is damaged, never allocated', () => {
  const bytes = pack(Zas.COMPRESS);
  const view = new DataView(bytes.buffer);
  const key = view.getUint32(4, true);
  const header = bytes.subarray(8, 44);
  scramble(header, key, false);
  const tableSize = new DataView(header.buffer, header.byteOffset).getUint32(8, true);
  const table = bytes.subarray(44, 44 + tableSize);
  scramble(table, key, false);
  const fields = table.indexOf(0) + 1;   // the first entry's size follows its name
  new DataView(table.buffer, table.byteOffset).setUint32(fields, 0xfffffff0, true);
  scramble(table, key, true);
  scramble(header, key, true);

  const archive = zas.openBytes(bytes);
  const entry = archive.entries()[0];
  assert.equal(entry.size, 0xfffffff0);
  assert.ok(entry.damaged);
  expectStatus(Zas.E_ENTRY_DAMAGED, () => archive.read(0));
  assert.equal(archive.test(0), Zas.E_ENTRY_DAMAGED);
  archive.close();
});

test('a Blob is read a chunk at a time, ahead of a pass in table order, and gives the same bytes in any order', async () => {
  const many = {};
  for (let i = 0; i < 40; ++i)
    many[`\\data\\f${String(i).padStart(2, '0')}.bin`] = Uint8Array.from({ length: (i * 977) % 4000 }, (_, j) => (i + j * 31) % 256);
  const writer = zas.createWriter({ storage: Zas.STORE, seed: 7 });
  for (const [name, content] of Object.entries(many)) writer.addBuffer(name, content, date);
  const bytes = writer.finish().slice();
  writer.free();

  // Sizes far below the real ones, so that entries straddle chunks and
  // chunks are dropped; the async reads fail in the second round, when
  // every byte must come through the synchronous reads.
  for (const failing of [false, true]) {
    const blob = new Blob([bytes]);
    const source = failing
      ? { size: blob.size, slice: () => ({ arrayBuffer: () => Promise.reject(new Error('unreadable')) }) }
      : blob;
    let syncReads = 0;
    const archive = zas.openBlob(source, {
      syncRead: 1000, prefetchRead: 4096, held: 3 * 4096,
      readSync: (start, end) => { ++syncReads; return bytes.slice(start, end); },
    });
    try {
      const entries = archive.entries();
      const opening = syncReads;
      for (const entry of entries) {
        await archive.prefetch(entry);
        assert.deepEqual(archive.read(entry.index), many[entry.path], entry.path);
      }
      if (failing) assert.ok(syncReads > opening);
      else assert.equal(syncReads, opening, 'a pass in table order reads ahead, never on the spot');
      for (const entry of entries.reverse())
        assert.deepEqual(archive.read(entry.index), many[entry.path], entry.path);
      assert.ok(source === blob || archive.source.chunks.every((c) => c.bytes !== null));
      assert.ok(archive.source.chunks.reduce((sum, c) => sum + c.end - c.start, 0) <= 3 * 4096 + 4000);
    } finally {
      archive.close();
    }
  }
});
