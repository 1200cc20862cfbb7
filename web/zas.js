// zas.js: the zas library (libzas built as WebAssembly) for JavaScript.
//
// Everything here is synchronous, as the C library is: use it in a Web
// Worker (web/worker.js does), where a File or Blob is read with
// FileReaderSync a chunk at a time, never whole, and read ahead of a pass
// over its entries with archive.prefetch (the one asynchronous call). Under
// node it works on bytes in memory (the module's tests).
//
//   const zas = await Zas.load();                 // createZasModule must be defined
//   const archive = zas.openBlob(file);           // or zas.open(readAt, size), zas.openBytes(bytes)
//   archive.entries();                            // [{ index, path, name, size, storedSize, mtime, ... }]
//   await archive.prefetch(entry);                // before each entry of a pass in table order
//   archive.read(index);                          // Uint8Array; throws ZasError (status, message)
//   archive.readPieces(index, (view) => ...);     // no copy: the bytes seen in the module's memory
//   archive.test(index);                          // a status: Zas.OK or Zas.E_ENTRY_DAMAGED
//   archive.close();
//   const writer = zas.createWriter({ storage: Zas.COMPRESS_SMALLER, onEvent });
//   writer.addBuffer('\\data\\readme.txt', bytes, Date.now()); writer.addPath(name, fsPath);
//   const bytes = writer.finish();                // the archive; writer.free()
(function (root) {
  'use strict';

  const constants = {
    OK: 0, E_INVALID: 1, E_NOMEM: 2, E_OPEN: 3, E_NOT_ARCHIVE: 4, E_VERSION: 5, E_DAMAGED: 6,
    E_ENTRY_DAMAGED: 7, E_NOT_FOUND: 8, E_INDEX: 9, E_READ: 10, E_WRITE: 11, E_CREATE: 12, E_EXISTS: 13,
    E_NAME: 14, E_TOO_LARGE: 15, E_CANCELLED: 16, E_STATE: 17, E_INCOMPLETE: 18, E_CHANGED: 19,
    E_INTERNAL: 20, E_TRUNCATED: 21,
    STAT_COMPRESSED: 0x1, STAT_HAS_DATE: 0x2, STAT_NO_DIRECTORY: 0x4, STAT_UNSAFE: 0x8, STAT_DAMAGED: 0x10,
    STORE: 0, COMPRESS: 1, COMPRESS_SMALLER: 2,
    OPT_COMPRESS: 10, OPT_THREADS: 11, OPT_SEED: 12,
    EVENT_HEARTBEAT: 1, EVENT_SOURCE_LEFT_OUT: 12, EVENT_WRITE_FILE: 20,
  };
  // Bytes read from a stream per call: the memory a read of a large entry
  // needs in the module, whatever the entry's size.
  const kReadPiece = 1 << 20;
  // Entries up to this size are read whole in one call (that much memory).
  const kWholeEntry = 16 << 20;
  // A Blob (openBlob): bytes read at once where nothing was read ahead, and
  // where something was (a pass over the entries in table order); at most
  // this much held.
  const kBlobSyncRead = 4 << 20;
  const kBlobPrefetchRead = 16 << 20;
  const kBlobHeld = 64 << 20;

  class ZasError extends Error {
    constructor(status, message) {
      super(message);
      this.name = 'ZasError';
      this.status = status;
    }
  }

  // Names are stored as bytes: UTF-8 where they are, else one byte a
  // character as Windows (code page 1252) wrote them.
  const utf8 = new TextDecoder('utf-8', { fatal: true });
  let latin;
  function decodeName(bytes) {
    try {
      return utf8.decode(bytes);
    } catch (e) {
      latin = latin || new TextDecoder('windows-1252');
      return latin.decode(bytes);
    }
  }

  class Zas {
    // Instantiates the module made by createZasModule (zas-module.js).
    static async load(factory) {
      const create = factory || root.createZasModule;
      return new Zas(await create());
    }

    constructor(module) {
      this.module = module;
      this.sources = new Map();
      this.targets = new Map();
      this.nextToken = 1;
      module.zaswebReadAt = (token, offset, pointer, size) => {
        const source = this.sources.get(token);
        try {
          const bytes = source(offset, size);
          if (bytes.length > size) return -1;
          module.HEAPU8.set(bytes, pointer);
          return bytes.length;
        } catch (e) {
          return -1;
        }
      };
      module.zaswebWriteAt = (token, offset, pointer, size) => {
        const target = this.targets.get(token);
        try {
          target.write(offset, module.HEAPU8.subarray(pointer, pointer + size));
          return 0;
        } catch (e) {
          return 1;
        }
      };
      module.zaswebEvent = (token, type, index, size, done, total, path) => {
        const target = this.targets.get(token);
        if (!target || !target.onEvent) return 0;
        try {
          return target.onEvent({ type, index, size, done, total, path: path ? this.string(path) : '' }) ? 1 : 0;
        } catch (e) {
          return 1;
        }
      };
    }

    get version() { return this.module.UTF8ToString(this.module._zas_version_string()); }
    strerror(status) { return this.module.UTF8ToString(this.module._zas_strerror(status)); }
    error(status) { return new ZasError(status, this.strerror(status)); }

    // A NUL-terminated name in the module's memory.
    string(pointer) {
      const heap = this.module.HEAPU8;
      let end = pointer;
      while (heap[end] !== 0) ++end;
      return decodeName(heap.slice(pointer, end));
    }

    // Runs body(pointer) with size bytes of the module's memory, freed after.
    withMemory(size, body) {
      const pointer = this.module._malloc(size);
      if (pointer === 0) throw this.error(constants.E_NOMEM);
      try {
        return body(pointer);
      } finally {
        this.module._free(pointer);
      }
    }

    // A NUL-terminated UTF-8 copy of text, freed after body(pointer).
    withString(text, body) {
      const length = this.module.lengthBytesUTF8(text) + 1;
      return this.withMemory(length, (pointer) => {
        this.module.stringToUTF8(text, pointer, length);
        return body(pointer);
      });
    }

    // Opens an archive of size bytes that readAt(offset, size) gives as a
    // Uint8Array (shorter only at the end). Throws ZasError.
    open(readAt, size) {
      const token = this.nextToken++;
      this.sources.set(token, readAt);
      const handle = this.withMemory(4, (out) => {
        const status = this.module._zasweb_open(token, size, out);
        if (status !== constants.OK) {
          this.sources.delete(token);
          throw this.error(status);
        }
        return this.module.HEAPU32[out >> 2];
      });
      return new ZasArchive(this, handle, token);
    }

    openBytes(bytes) {
      return this.open((offset, size) => bytes.subarray(offset, offset + size), bytes.length);
    }

    // A File or Blob, read a chunk at a time and never whole (see
    // BlobSource); the archive's prefetch(entry) reads ahead. options
    // (tests): syncRead, prefetchRead and held, sizes in bytes (see
    // BlobSource); readSync(start, end), a synchronous reader of the Blob's
    // bytes there (default: FileReaderSync's).
    openBlob(blob, options = {}) {
      const source = new BlobSource(blob, options);
      const archive = this.open((offset, size) => source.read(offset, size), blob.size);
      archive.source = source;
      return archive;
    }

    // A writer whose archive grows in memory. options: storage (Zas.STORE,
    // COMPRESS, COMPRESS_SMALLER), seed, onEvent(event) returning true to
    // cancel.
    createWriter(options = {}) {
      const token = this.nextToken++;
      const target = new GrowingBuffer(options.onEvent);
      this.targets.set(token, target);
      const handle = this.withMemory(4, (out) => {
        const status = this.module._zasweb_writer_open(token, out);
        if (status !== constants.OK) {
          this.targets.delete(token);
          throw this.error(status);
        }
        return this.module.HEAPU32[out >> 2];
      });
      const writer = new ZasWriter(this, handle, token, target);
      try {
        if (options.storage !== undefined) writer.setOption(constants.OPT_COMPRESS, options.storage);
        if (options.seed !== undefined) writer.setOption(constants.OPT_SEED, options.seed);
      } catch (e) {
        writer.free();
        throw e;
      }
      return writer;
    }
  }
  Object.assign(Zas, constants);

  // The bytes of a Blob (a File) as the library reads them: synchronously,
  // at any offset. Each read of a Blob costs far more than its bytes, so the
  // bytes are held in chunks that the library's many small reads are served
  // from. A read that no held chunk covers reads kBlobSyncRead bytes from
  // its offset on there and then (FileReaderSync: only a worker may).
  // prefetch() instead reads coming chunks of kBlobPrefetchRead bytes with
  // Blob.arrayBuffer(), which the browser fetches while the module decodes
  // what it holds. At most kBlobHeld bytes are held or being read: chunks
  // behind the last read are dropped first.
  class BlobSource {
    constructor(blob, options) {
      this.blob = blob;
      this.syncRead = options.syncRead || kBlobSyncRead;
      this.prefetchRead = options.prefetchRead || kBlobPrefetchRead;
      this.limit = options.held || kBlobHeld;
      this.readSync = options.readSync ||
        ((start, end) => new FileReaderSync().readAsArrayBuffer(blob.slice(start, end)));
      this.chunks = []; // { start, end, bytes: a Uint8Array once held, pending: a Promise while read }
      this.last = 0;    // where the last read (or prefetch) began
    }

    // The bytes at [offset, offset + size), shorter only at the Blob's end.
    read(offset, size) {
      const end = Math.min(offset + size, this.blob.size);
      if (end <= offset) return new Uint8Array(0);
      this.last = offset;
      const covering = this.covering(offset, end);
      if (covering.length === 1) {
        const chunk = covering[0];
        return chunk.bytes.subarray(offset - chunk.start, end - chunk.start);
      }
      if (covering.length > 1) {
        const bytes = new Uint8Array(end - offset);
        for (const chunk of covering) {
          const from = Math.max(offset, chunk.start);
          const to = Math.min(end, chunk.end);
          bytes.set(chunk.bytes.subarray(from - chunk.start, to - chunk.start), from - offset);
        }
        return bytes;
      }
      const to = Math.min(this.blob.size, Math.max(end, offset + this.syncRead));
      const bytes = new Uint8Array(this.readSync(offset, to));
      this.hold({ start: offset, end: offset + bytes.length, bytes, pending: null });
      return bytes.subarray(0, Math.min(end - offset, bytes.length));
    }

    // The held chunks that cover [offset, end) one after the other, or none
    // when they do not.
    covering(offset, end) {
      const found = [];
      for (let at = offset; at < end;) {
        const chunk = this.chunks.find((c) => c.bytes !== null && c.start <= at && at < c.end);
        if (!chunk) return [];
        found.push(chunk);
        at = chunk.end;
      }
      return found;
    }

    // Resolves once [offset, offset + length) is held, or its first
    // prefetchRead bytes where it is longer; has the next prefetchRead
    // bytes read meanwhile.
    prefetch(offset, length) {
      const size = this.blob.size;
      this.last = offset;
      const needed = Math.min(offset + Math.max(length, 1), offset + this.prefetchRead, size);
      const wanted = Math.min(needed + this.prefetchRead, size);
      const waits = [];
      for (let at = offset; at < wanted;) {
        let chunk = this.chunks.find((c) => c.start <= at && at < c.end);
        if (!chunk) {
          const next = this.chunks.filter((c) => c.start > at).reduce((a, c) => Math.min(a, c.start), size);
          chunk = this.fetch(at, Math.min(at + this.prefetchRead, next));
        }
        if (chunk.pending && chunk.start < needed) waits.push(chunk.pending);
        at = chunk.end;
      }
      return Promise.all(waits);
    }

    fetch(start, end) {
      const chunk = { start, end, bytes: null, pending: null };
      chunk.pending = this.blob.slice(start, end).arrayBuffer().then(
        (buffer) => {
          chunk.pending = null;
          if (!this.chunks.includes(chunk)) return;
          chunk.bytes = new Uint8Array(buffer);
          chunk.end = start + chunk.bytes.length;
          this.trim(chunk);
        },
        () => {
          // Read again when needed, where a failure reaches the library.
          chunk.pending = null;
          this.chunks = this.chunks.filter((c) => c !== chunk);
        });
      this.hold(chunk);
      return chunk;
    }

    hold(chunk) {
      this.chunks.push(chunk);
      this.trim(chunk);
    }

    // Drops held chunks, those behind the last read first, farthest first,
    // until at most limit bytes are held or being read; never keep.
    trim(keep) {
      const total = () => this.chunks.reduce((sum, c) => sum + (c.end - c.start), 0);
      const distance = (c) => (c.end <= this.last ? Number.MAX_SAFE_INTEGER / 2 : 0) + Math.abs(c.start - this.last);
      const order = this.chunks.filter((c) => c !== keep && c.bytes !== null).sort((a, b) => distance(b) - distance(a));
      for (const drop of order) {
        if (total() <= this.limit) break;
        this.chunks = this.chunks.filter((c) => c !== drop);
      }
    }
  }

  class ZasArchive {
    constructor(zas, handle, token) {
      this.zas = zas;
      this.handle = handle;
      this.token = token;
      this.source = null;
      this.scratchPointer = 0;
      this.scratchSize = 0;
    }

    check(status) {
      if (status !== constants.OK) throw this.zas.error(status);
    }

    count(function_) {
      return this.zas.withMemory(8, (out) => {
        this.check(function_(this.handle, out));
        const heap = this.zas.module.HEAPU32;
        return heap[out >> 2] + heap[(out >> 2) + 1] * 4294967296;
      });
    }

    get entryCount() { return this.count(this.zas.module._zas_entry_count); }
    get dirCount() { return this.count(this.zas.module._zas_dir_count); }

    // Every file entry, in table order.
    entries() {
      const m = this.zas.module;
      const count = this.entryCount;
      const list = [];
      this.zas.withMemory(12 * 8 + 3 * 4, (numbers) => {
        const strings = numbers + 12 * 8;
        for (let index = 0; index < count; ++index) {
          this.check(m._zasweb_stat(this.handle, index, numbers, strings));
          const n = m.HEAPF64.subarray(numbers >> 3, (numbers >> 3) + 12);
          const s = m.HEAPU32.subarray(strings >> 2, (strings >> 2) + 3);
          const flags = n[4];
          list.push({
            index,
            path: this.zas.string(s[0]),
            name: this.zas.string(s[1]),
            directory: this.zas.string(s[2]),
            size: n[0],
            storedSize: n[1],
            offset: n[2],
            mtime: Number.isNaN(n[3]) ? null : n[3],
            date: { year: n[6], month: n[7], day: n[8], hour: n[9], minute: n[10], second: n[11] },
            flags,
            dirIndex: n[5],
            compressed: (flags & constants.STAT_COMPRESSED) !== 0,
            damaged: (flags & constants.STAT_DAMAGED) !== 0,
            unsafe: (flags & constants.STAT_UNSAFE) !== 0,
          });
        }
      });
      return list;
    }

    // Every directory entry, in table order.
    dirs() {
      const m = this.zas.module;
      const count = this.dirCount;
      const list = [];
      this.zas.withMemory(2 * 8 + 4, (numbers) => {
        const name = numbers + 16;
        for (let index = 0; index < count; ++index) {
          this.check(m._zasweb_dir_stat(this.handle, index, numbers, name));
          const date = m.HEAPF64[numbers >> 3];
          list.push({ index, name: this.zas.string(m.HEAPU32[name >> 2]), mtime: Number.isNaN(date) ? null : date,
                      unsafe: m.HEAPF64[(numbers >> 3) + 1] !== 0 });
        }
      });
      return list;
    }

    // Reads entry index, giving its bytes to onPiece(Uint8Array) in one
    // piece or, for a large or damaged entry, through a stream kReadPiece
    // bytes at a time; onPiece may return false to stop there. Each piece is
    // a view of the module's memory, valid only until onPiece returns: copy
    // what is kept (piece.slice() or new Blob([piece]) do), and read nothing
    // else of this archive inside onPiece. Returns a status:
    // E_ENTRY_DAMAGED where the stored bytes turn out unsound.
    readPieces(index, onPiece) {
      const m = this.zas.module;
      const whole = this.readWhole(index);
      if (whole !== null) {
        if (whole instanceof Uint8Array) onPiece(whole);
        return whole instanceof Uint8Array ? constants.OK : whole;
      }
      const memory = this.scratch(8 + kReadPiece);
      const file = memory;
      const got = memory + 4;
      const buffer = memory + 8;
      let status = m._zas_fopen_index(this.handle, index, 0, file);
      if (status !== constants.OK) return status;
      const stream = m.HEAPU32[file >> 2];
      try {
        for (;;) {
          status = m._zas_fread(stream, buffer, kReadPiece, got);
          if (status !== constants.OK) return status;
          const count = m.HEAPU32[got >> 2];
          if (count === 0) return constants.OK;
          if (onPiece(m.HEAPU8.subarray(buffer, buffer + count)) === false) return constants.OK;
        }
      } finally {
        m._zas_fclose(stream);
      }
    }

    // An entry of at most kWholeEntry bytes read in one call
    // (zas_read_index, which decodes faster than a stream): a view of its
    // bytes in the module's memory (see readPieces), or a status when that
    // failed; null for a larger or damaged entry, read as a stream.
    readWhole(index) {
      const m = this.zas.module;
      const size = this.zas.withMemory(12 * 8 + 3 * 4, (numbers) => {
        const status = m._zasweb_stat(this.handle, index, numbers, numbers + 12 * 8);
        return status === constants.OK && (m.HEAPF64[(numbers >> 3) + 4] & constants.STAT_DAMAGED) === 0
          ? m.HEAPF64[numbers >> 3] : -1;
      });
      if (size < 0 || size > kWholeEntry) return null;
      const memory = this.scratch(4 + size);
      const status = m._zas_read_index(this.handle, index, 0, memory + 4, size, memory);
      return status === constants.OK ? m.HEAPU8.subarray(memory + 4, memory + 4 + size) : status;
    }

    // size bytes of the module's memory that the archive keeps for its reads
    // (one buffer, grown as needed, freed by close()).
    scratch(size) {
      if (size > this.scratchSize) {
        const m = this.zas.module;
        m._free(this.scratchPointer);
        this.scratchPointer = 0;
        this.scratchSize = 0;
        const pointer = m._malloc(size);
        if (pointer === 0) throw this.zas.error(constants.E_NOMEM);
        this.scratchPointer = pointer;
        this.scratchSize = size;
      }
      return this.scratchPointer;
    }

    // Resolves once the stored bytes of entry (one of entries()) are held,
    // where the archive is a Blob (openBlob), and has the following ones
    // read meanwhile: awaited before each entry of a pass in table order,
    // reading the file overlaps with decoding it.
    prefetch(entry) {
      return this.source ? this.source.prefetch(entry.offset, entry.storedSize) : Promise.resolve();
    }

    // The entry's bytes, a copy; throws ZasError (E_ENTRY_DAMAGED for a
    // damaged one).
    read(index) {
      const pieces = [];
      let length = 0;
      this.check(this.readPieces(index, (piece) => {
        pieces.push(piece.slice());
        length += piece.length;
      }));
      if (pieces.length === 1) return pieces[0];
      const bytes = new Uint8Array(length);
      let at = 0;
      for (const piece of pieces) {
        bytes.set(piece, at);
        at += piece.length;
      }
      return bytes;
    }

    // Decodes the entry and drops the bytes: Zas.OK or a status.
    test(index) {
      return this.zas.module._zas_test_index(this.handle, index, 0);
    }

    close() {
      if (this.handle === 0) return;
      this.zas.module._zas_close(this.handle);
      this.zas.module._free(this.scratchPointer);
      this.scratchPointer = 0;
      this.scratchSize = 0;
      this.zas.sources.delete(this.token);
      this.handle = 0;
    }
  }

  // The archive a writer writes: bytes at offsets, in a buffer that doubles.
  class GrowingBuffer {
    constructor(onEvent) {
      this.bytes = new Uint8Array(1 << 16);
      this.length = 0;
      this.onEvent = onEvent;
    }

    write(offset, data) {
      const end = offset + data.length;
      if (data.length === 0) {
        this.length = offset;   // the last call: the archive's length
        return;
      }
      if (end > this.bytes.length) {
        let capacity = this.bytes.length;
        while (capacity < end) capacity *= 2;
        const grown = new Uint8Array(capacity);
        grown.set(this.bytes.subarray(0, this.length));
        this.bytes = grown;
      }
      this.bytes.set(data, offset);
      if (end > this.length) this.length = end;
    }
  }

  class ZasWriter {
    constructor(zas, handle, token, target) {
      this.zas = zas;
      this.handle = handle;
      this.token = token;
      this.target = target;
    }

    check(status) {
      if (status !== constants.OK) throw this.zas.error(status);
    }

    setOption(option, value) {
      this.check(this.zas.module._zasweb_writer_set_option(this.handle, option, value));
    }

    // name: a path in the archive, "/" or "\" between its parts; mtime: ms
    // since 1970 (UTC) or null for none.
    addBuffer(name, bytes, mtime) {
      const m = this.zas.module;
      this.zas.withString(name, (text) => this.zas.withMemory(Math.max(bytes.length, 1), (data) => {
        m.HEAPU8.set(bytes, data);
        this.check(m._zasweb_writer_add_buffer(this.handle, text, data, bytes.length, mtime == null ? NaN : mtime));
      }));
    }

    // A file read from the module's file system (e.g. a WORKERFS mount) when
    // the archive is written, dated as that file is.
    addPath(name, path) {
      this.zas.withString(name, (text) => this.zas.withString(path, (source) => {
        this.check(this.zas.module._zas_writer_add_path(this.handle, text, source));
      }));
    }

    addDir(name, mtime) {
      this.zas.withString(name, (text) => {
        this.check(this.zas.module._zasweb_writer_add_dir(this.handle, text, mtime == null ? NaN : mtime));
      });
    }

    // Writes the archive and returns its bytes.
    finish() {
      this.check(this.zas.module._zas_writer_finish(this.handle));
      return this.target.bytes.subarray(0, this.target.length);
    }

    free() {
      if (this.handle === 0) return;
      this.zas.module._zas_writer_free(this.handle);
      this.zas.targets.delete(this.token);
      this.handle = 0;
    }
  }

  root.Zas = Zas;
  root.ZasError = ZasError;
  if (typeof module === 'object' && module.exports) module.exports = { Zas, ZasError };
})(typeof self !== 'undefined' ? self : globalThis);
