// zas.js: the zas library (libzas built as WebAssembly) for JavaScript.
//
// Everything here is synchronous, as the C library is: use it in a Web
// Worker (web/worker.js does), where a File or Blob is read with
// FileReaderSync a slice at a time, never whole. Under node it works on
// bytes in memory (the module's tests).
//
//   const zas = await Zas.load();                 // createZasModule must be defined
//   const archive = zas.openBlob(file);           // or zas.open(readAt, size), zas.openBytes(bytes)
//   archive.entries();                            // [{ index, path, name, size, storedSize, mtime, ... }]
//   archive.read(index);                          // Uint8Array; throws ZasError (status, message)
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
  // Bytes of a Blob read at once (openBlob).
  const kBlobWindow = 8 << 20;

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

    // A File or Blob, read slice by slice (in a worker: FileReaderSync).
    // Each FileReaderSync call costs far more than its bytes, so a small
    // read takes a window of kBlobWindow bytes that the next reads come from
    // (8 MiB: larger windows cost the listing more than they save).
    openBlob(blob) {
      const reader = new FileReaderSync();
      const slice = (from, to) => new Uint8Array(reader.readAsArrayBuffer(blob.slice(from, to)));
      let start = 0;
      let window = new Uint8Array(0);
      return this.open((offset, size) => {
        if (offset >= start && offset + size <= start + window.length) {
          return window.subarray(offset - start, offset - start + size);
        }
        if (size >= kBlobWindow) return slice(offset, offset + size);
        start = offset;
        window = slice(offset, Math.min(blob.size, offset + kBlobWindow));
        return window.subarray(0, Math.min(size, window.length));
      }, blob.size);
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

  class ZasArchive {
    constructor(zas, handle, token) {
      this.zas = zas;
      this.handle = handle;
      this.token = token;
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

    // Reads entry index through a stream, kReadPiece bytes at a time, each
    // piece given to onPiece(Uint8Array) (a copy), which may return false to
    // stop there. Returns a status:
    // E_ENTRY_DAMAGED where the stored bytes turn out unsound.
    readPieces(index, onPiece) {
      const m = this.zas.module;
      const whole = this.readWhole(index);
      if (whole !== null) {
        if (whole instanceof Uint8Array) onPiece(whole);
        return whole instanceof Uint8Array ? constants.OK : whole;
      }
      return this.zas.withMemory(8 + kReadPiece, (memory) => {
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
            if (onPiece(m.HEAPU8.slice(buffer, buffer + count)) === false) return constants.OK;
          }
        } finally {
          m._zas_fclose(stream);
        }
      });
    }

    // An entry of at most kWholeEntry bytes read in one call
    // (zas_read_index, which decodes faster than a stream): its bytes, or a
    // status when that failed; null for a larger or damaged entry, read as
    // a stream.
    readWhole(index) {
      const m = this.zas.module;
      const size = this.zas.withMemory(12 * 8 + 3 * 4, (numbers) => {
        const status = m._zasweb_stat(this.handle, index, numbers, numbers + 12 * 8);
        return status === constants.OK && (m.HEAPF64[(numbers >> 3) + 4] & constants.STAT_DAMAGED) === 0
          ? m.HEAPF64[numbers >> 3] : -1;
      });
      if (size < 0 || size > kWholeEntry) return null;
      return this.zas.withMemory(4 + Math.max(size, 1), (memory) => {
        const status = m._zas_read_index(this.handle, index, 0, memory + 4, size, memory);
        return status === constants.OK ? m.HEAPU8.slice(memory + 4, memory + 4 + size) : status;
      });
    }

    // The entry's bytes; throws ZasError (E_ENTRY_DAMAGED for a damaged one).
    read(index) {
      const pieces = [];
      let length = 0;
      this.check(this.readPieces(index, (piece) => {
        pieces.push(piece);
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
