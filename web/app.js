// app.js: the page. The library runs in a Web Worker (worker.js, started
// from the source zas-engine.js holds); this side only shows what it says.
// Names from an archive are text: they go into the page with textContent
// and attributes, never as markup.
'use strict';

(function () {
  const $ = (id) => document.getElementById(id);
  const body = document.body;

  // ---- The worker ----------------------------------------------------------

  const worker = new Worker(URL.createObjectURL(new Blob([ZAS_ENGINE_SOURCE], { type: 'text/javascript' })));
  const pending = new Map();
  let nextId = 1;
  worker.onmessage = (event) => {
    const reply = event.data;
    const call = pending.get(reply.id);
    if (!call) return;
    if (reply.progress) {
      if (call.onProgress) call.onProgress(reply.progress);
      return;
    }
    pending.delete(reply.id);
    if (reply.ok) call.resolve(reply.result);
    else call.reject(Object.assign(new Error(reply.message), { status: reply.status }));
  };
  worker.onerror = (event) => showError(`The archive engine failed: ${event.message || 'it could not start'}`);

  function call(op, message = {}, onProgress = null) {
    return new Promise((resolve, reject) => {
      const id = nextId++;
      pending.set(id, { resolve, reject, onProgress });
      worker.postMessage(Object.assign({ id, op }, message));
    });
  }

  // ---- Helpers ---------------------------------------------------------------

  function element(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  function showError(text) {
    const error = $('error');
    error.textContent = text;
    error.hidden = !text;
  }

  function setStatus(text) { $('status').textContent = text; }

  const two = (n) => String(n).padStart(2, '0');
  function formatDate(ms) {
    if (ms === null || ms === undefined) return '';
    const d = new Date(ms);
    return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
  }
  const sizeFormat = new Intl.NumberFormat('en');
  const formatSize = (n) => sizeFormat.format(n);

  let objectUrls = [];
  function objectUrl(blob) {
    const url = URL.createObjectURL(blob);
    objectUrls.push(url);
    return url;
  }
  function releaseUrls() {
    objectUrls.forEach((url) => URL.revokeObjectURL(url));
    objectUrls = [];
  }

  function saveBlob(blob, name) {
    const link = element('a');
    link.href = URL.createObjectURL(blob);
    link.download = name;
    document.body.appendChild(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(link.href), 60000);
  }

  // ---- The archive and its tree ----------------------------------------------

  let entries = [];
  let root = null;
  const open = new Set();
  let selected = null;
  window.zasTiming = {};

  // Directories and files, by the components of each stored path.
  function buildTree(list) {
    const top = { name: '', path: '', dirs: new Map(), files: [], size: 0, count: 0 };
    for (const entry of list) {
      const parts = entry.path.split('\\').filter((part) => part !== '');
      let node = top;
      for (const part of parts.slice(0, -1)) {
        if (!node.dirs.has(part)) {
          node.dirs.set(part, { name: part, path: `${node.path}\\${part}`, dirs: new Map(), files: [], size: 0, count: 0 });
        }
        node = node.dirs.get(part);
      }
      node.files.push(entry);
    }
    (function total(node) {
      node.size = node.files.reduce((sum, e) => sum + e.size, 0);
      node.count = node.files.length;
      for (const child of node.dirs.values()) {
        total(child);
        node.size += child.size;
        node.count += child.count;
      }
    })(top);
    return top;
  }

  // A directory of very many files shows this many; search finds the rest.
  const kRowsPerDirectory = 5000;

  const byName = (a, b) => (a.name.toLowerCase() < b.name.toLowerCase() ? -1 : a.name.toLowerCase() > b.name.toLowerCase() ? 1 : 0);

  function fileRow(entry, depth, showPath) {
    const row = element('tr', entry.damaged ? 'file damaged' : 'file');
    row.tabIndex = 0;
    row.dataset.index = String(entry.index);
    row.setAttribute('data-path', entry.path);
    row.dataset.size = String(entry.size);
    if (entry.mtime !== null) row.dataset.mtime = String(entry.mtime);
    const name = element('td', 'name');
    name.style.paddingLeft = `${0.5 + depth * 1.2}em`;
    name.appendChild(element('span', 'entry-name', entry.name));
    if (showPath && entry.directory) name.appendChild(element('span', 'path', `  ${entry.directory}`));
    if (entry.unsafe) {
      row.classList.add('unsafe');
      const mark = element('span', 'unsafe-mark', ' unsafe name');
      mark.title = 'zas -x would not extract this file: its name would lead outside the destination or is not a usable name';
      name.appendChild(mark);
    }
    row.appendChild(name);
    row.appendChild(element('td', 'number size', formatSize(entry.size)));
    row.appendChild(element('td', 'number stored', formatSize(entry.storedSize)));
    row.appendChild(element('td', 'storage', entry.damaged ? 'damaged' : entry.compressed ? 'compressed' : 'stored'));
    row.appendChild(element('td', 'date', formatDate(entry.mtime)));
    if (selected === entry.index) row.classList.add('selected');
    return row;
  }

  function dirRow(node, depth) {
    const row = element('tr', open.has(node.path) ? 'dir open' : 'dir');
    row.tabIndex = 0;
    row.setAttribute('data-dir', node.path);
    const name = element('td', 'name', node.name);
    name.style.paddingLeft = `${0.5 + depth * 1.2}em`;
    row.appendChild(name);
    row.appendChild(element('td', 'number', formatSize(node.size)));
    row.appendChild(element('td', 'number', ''));
    row.appendChild(element('td', '', `${node.count} ${node.count === 1 ? 'file' : 'files'}`));
    const cell = element('td');
    const button = element('button', 'zip', 'Save as .zip');
    button.type = 'button';
    button.title = `Save ${node.name} as a .zip`;
    cell.appendChild(button);
    row.appendChild(cell);
    return row;
  }

  function render() {
    const tree = $('tree');
    const rows = document.createDocumentFragment();
    const query = $('search').value.trim().toLowerCase();
    if (query) {
      const found = entries.filter((e) => e.name.toLowerCase().includes(query));
      const shown = found.slice(0, 5000);
      shown.forEach((entry) => rows.appendChild(fileRow(entry, 0, true)));
      $('summary').textContent = `${found.length} of ${entries.length} files match` +
        (shown.length < found.length ? ` (the first ${shown.length} shown)` : '');
    } else if (root) {
      (function add(node, depth) {
        for (const child of [...node.dirs.values()].sort(byName)) {
          rows.appendChild(dirRow(child, depth));
          if (open.has(child.path)) add(child, depth + 1);
        }
        const files = [...node.files].sort(byName);
        files.slice(0, kRowsPerDirectory).forEach((entry) => rows.appendChild(fileRow(entry, depth, false)));
        if (files.length > kRowsPerDirectory) {
          const more = element('tr', 'more');
          const cell = element('td', 'name', `… and ${files.length - kRowsPerDirectory} more files: search to find them`);
          cell.colSpan = 5;
          cell.style.paddingLeft = `${0.5 + depth * 1.2}em`;
          more.appendChild(cell);
          rows.appendChild(more);
        }
      })(root, 0);
      $('summary').textContent = `${entries.length} files, ${formatSize(root.size)} bytes`;
    }
    tree.replaceChildren(rows);
  }

  function forEachDir(node, body_) {
    for (const child of node.dirs.values()) {
      body_(child);
      forEachDir(child, body_);
    }
  }

  async function openArchive(file) {
    const started = performance.now();
    body.dataset.state = 'opening';
    showError('');
    setStatus(`Opening ${file.name}…`);
    $('archive-name').textContent = file.name;
    try {
      const result = await call('open', { file });
      entries = result.entries;
      root = buildTree(entries);
      open.clear();
      for (const child of root.dirs.values()) open.add(child.path);
      selected = null;
      clearPreview();
      $('search').value = '';
      render();
      ['search', 'expand-all', 'collapse-all', 'test-all', 'zip-all'].forEach((id) => { $(id).disabled = false; });
      $('hint').hidden = true;
      const damaged = entries.filter((e) => e.damaged).length;
      setStatus(damaged ? `${damaged} damaged ${damaged === 1 ? 'entry' : 'entries'}` : '');
      body.dataset.state = 'listed';
      window.zasTiming.list = performance.now() - started;
    } catch (error) {
      entries = [];
      root = null;
      $('tree').replaceChildren();
      $('summary').textContent = '';
      clearPreview();
      ['search', 'expand-all', 'collapse-all', 'test-all', 'zip-all'].forEach((id) => { $(id).disabled = true; });
      setStatus('');
      showError(`${file.name} cannot be opened: ${error.message}`);
      body.dataset.state = 'error';
    }
  }

  // ---- Preview -----------------------------------------------------------------

  const imageTypes = { bmp: 'image/bmp', png: 'image/png', gif: 'image/gif', jpg: 'image/jpeg', jpeg: 'image/jpeg' };
  const audioTypes = { wav: 'audio/wav', ogg: 'audio/ogg' };
  const textNames = /\.(txt|ini|cfg|conf|csv|json|xml|md|log|lst|lua|js|html?|css|bat|sh|inf|nfo)$/i;
  const kTextLimit = 1 << 20;
  const kHexLimit = 16 << 10;
  const kMediaLimit = 256 << 20;

  function extensionOf(name) {
    const dot = name.lastIndexOf('.');
    return dot < 0 ? '' : name.slice(dot + 1).toLowerCase();
  }

  function clearPreview() {
    releaseUrls();
    $('preview').dataset.kind = 'none';
    $('preview-name').textContent = 'No file selected';
    $('preview-info').textContent = '';
    $('preview-body').replaceChildren();
    $('test-result').textContent = '';
    $('download').disabled = true;
    $('test').disabled = true;
  }

  function hexDump(bytes) {
    const lines = [];
    for (let at = 0; at < bytes.length; at += 16) {
      const row = bytes.subarray(at, at + 16);
      let hex = '';
      let text = '';
      for (let i = 0; i < 16; ++i) {
        hex += i < row.length ? row[i].toString(16).padStart(2, '0') + ' ' : '   ';
        if (i === 7) hex += ' ';
        if (i < row.length) text += row[i] >= 0x20 && row[i] < 0x7f ? String.fromCharCode(row[i]) : '.';
      }
      lines.push(`${at.toString(16).padStart(8, '0')}  ${hex} |${text}|`);
    }
    return lines.join('\n');
  }

  function looksLikeText(bytes) {
    if (bytes.includes(0)) return false;
    try {
      new TextDecoder('utf-8', { fatal: true }).decode(bytes.subarray(0, Math.min(bytes.length, 4096)));
      return true;
    } catch (e) {
      // A cut at the end of the sample may split a character.
      return bytes.length > 4096;
    }
  }

  function showKind(kind) { $('preview').dataset.kind = kind; }

  async function preview(entry) {
    releaseUrls();
    selected = entry.index;
    document.querySelectorAll('#tree tr.selected').forEach((row) => row.classList.remove('selected'));
    const row = document.querySelector(`#tree tr[data-index="${entry.index}"]`);
    if (row) row.classList.add('selected');
    $('preview-name').textContent = entry.path;
    $('preview-info').textContent = `${formatSize(entry.size)} bytes, ${entry.compressed ? `compressed to ${formatSize(entry.storedSize)}` : 'stored'}` +
      (entry.mtime !== null ? `, ${formatDate(entry.mtime)}` : '');
    $('test-result').textContent = '';
    $('download').disabled = false;
    $('test').disabled = false;
    const area = $('preview-body');
    area.replaceChildren(element('p', '', 'Reading…'));
    showKind('loading');

    const extension = extensionOf(entry.name);
    const media = imageTypes[extension] || audioTypes[extension];
    const limit = media && entry.size <= kMediaLimit ? kMediaLimit : textNames.test(entry.name) ? kTextLimit : Math.max(kTextLimit, kHexLimit);
    let result;
    try {
      result = await call('read', { index: entry.index, limit });
    } catch (error) {
      if (selected !== entry.index) return;
      area.replaceChildren(element('p', 'damaged', `This file cannot be read: ${error.message}`));
      showKind(error.status === 7 ? 'damaged' : 'error');
      return;
    }
    if (selected !== entry.index) return;
    const bytes = new Uint8Array(await result.blob.arrayBuffer());
    if (selected !== entry.index) return;

    if (imageTypes[extension] && result.complete) {
      const image = element('img');
      image.alt = entry.name;
      image.onload = () => showKind('image');
      image.onerror = () => showHex(bytes, entry, 'The browser cannot show this image.');
      image.src = objectUrl(new Blob([bytes], { type: imageTypes[extension] }));
      area.replaceChildren(image);
      return;
    }
    if (audioTypes[extension] && result.complete) {
      const audio = element('audio');
      audio.controls = true;
      audio.src = objectUrl(new Blob([bytes], { type: audioTypes[extension] }));
      area.replaceChildren(audio);
      showKind('audio');
      return;
    }
    if (textNames.test(entry.name) || looksLikeText(bytes.subarray(0, kTextLimit))) {
      const shown = bytes.subarray(0, kTextLimit);
      const text = new TextDecoder(looksUtf8(shown) ? 'utf-8' : 'windows-1252').decode(shown);
      const nodes = [element('pre', 'text', text)];
      if (entry.size > shown.length) nodes.push(element('p', '', `The first ${formatSize(shown.length)} bytes are shown.`));
      area.replaceChildren(...nodes);
      showKind('text');
      return;
    }
    showHex(bytes, entry, '');
  }

  function looksUtf8(bytes) {
    try {
      new TextDecoder('utf-8', { fatal: true }).decode(bytes);
      return true;
    } catch (e) {
      return false;
    }
  }

  function showHex(bytes, entry, note) {
    const shown = bytes.subarray(0, kHexLimit);
    const nodes = [];
    if (note) nodes.push(element('p', '', note));
    nodes.push(element('pre', 'hex', hexDump(shown)));
    if (entry.size > shown.length) nodes.push(element('p', '', `The first ${formatSize(shown.length)} bytes are shown.`));
    $('preview-body').replaceChildren(...nodes);
    showKind('hex');
  }

  async function download() {
    const entry = entries[selected];
    if (!entry) return;
    try {
      const result = await call('read', { index: entry.index });
      saveBlob(result.blob, entry.name);
    } catch (error) {
      showError(`${entry.path} cannot be read: ${error.message}`);
    }
  }

  async function testSelected() {
    const entry = entries[selected];
    if (!entry) return;
    const result = await call('test', { index: entry.index });
    const out = $('test-result');
    out.textContent = result.status === 0 ? 'Sound.' : result.message;
    out.className = result.status === 0 ? '' : 'bad';
  }

  // The files below a directory (or all) as a .zip made in the worker.
  async function saveZip(node) {
    const indexes = [];
    (function gather(n) {
      n.files.forEach((entry) => indexes.push(entry.index));
      n.dirs.forEach(gather);
    })(node);
    const strip = node === root ? 0 : node.path.length - node.name.length;
    const name = `${node === root ? ($('archive-name').textContent.replace(/\.zas$/i, '') || 'archive') : node.name}.zip`;
    setStatus(`Saving ${name}…`);
    body.dataset.zip = 'running';
    try {
      const result = await call('zip', { indexes, strip }, (p) => setStatus(`Saving ${name}: ${p.done} of ${p.total} files`));
      saveBlob(result.blob, name);
      setStatus(`${name}: ${result.files} ${result.files === 1 ? 'file' : 'files'}` +
        (result.skipped ? `, ${result.skipped} left out (damaged, or names that would not extract safely)` : ''));
      body.dataset.zip = 'done';
    } catch (error) {
      setStatus('');
      showError(`${name} cannot be made: ${error.message}`);
      body.dataset.zip = 'error';
    }
  }

  async function testAll() {
    const started = performance.now();
    setStatus('Testing every file…');
    try {
      const result = await call('testAll');
      const bad = result.statuses.filter((status) => status !== 0).length;
      window.zasTiming.testAll = performance.now() - started;
      setStatus(bad ? `${bad} of ${result.statuses.length} files are damaged` : `All ${result.statuses.length} files are sound`);
    } catch (error) {
      setStatus('');
      showError(error.message);
    }
  }

  // ---- Packing -------------------------------------------------------------------

  let chosen = [];
  function choose(files, fromFolder) {
    chosen = [...files].map((file) => ({
      file,
      name: fromFolder && file.webkitRelativePath ? file.webkitRelativePath : file.name,
    }));
    $('pack-chosen').textContent = chosen.length ? `${chosen.length} ${chosen.length === 1 ? 'file' : 'files'} chosen, ` +
      `${formatSize(chosen.reduce((sum, c) => sum + c.file.size, 0))} bytes.` : 'No files chosen.';
    $('pack-go').disabled = chosen.length === 0;
    if (fromFolder && chosen.length) $('pack-name').value = `${chosen[0].name.split('/')[0]}.zas`;
  }

  async function pack() {
    const progress = $('pack-progress');
    const status = $('pack-status');
    const result = $('pack-result');
    const started = performance.now();
    $('pack-go').disabled = true;
    progress.hidden = false;
    progress.value = 0;
    result.hidden = true;
    status.textContent = 'Packing…';
    body.dataset.pack = 'running';
    try {
      const packed = await call('pack', { files: chosen, storage: Number($('pack-storage').value) }, (p) => {
        progress.value = p.total ? p.done / p.total : 1;
      });
      progress.value = 1;
      let name = $('pack-name').value.trim() || 'packed.zas';
      if (!/\.zas$/i.test(name)) name += '.zas';
      if (result.href) URL.revokeObjectURL(result.href);
      result.href = URL.createObjectURL(packed.blob);
      result.download = name;
      result.textContent = `Download ${name} (${formatSize(packed.blob.size)} bytes)`;
      result.hidden = false;
      status.textContent = `${packed.files} ${packed.files === 1 ? 'file' : 'files'} packed.`;
      window.zasTiming.pack = performance.now() - started;
      body.dataset.pack = 'done';
    } catch (error) {
      status.textContent = `Packing failed: ${error.message}`;
      body.dataset.pack = 'error';
    } finally {
      $('pack-go').disabled = chosen.length === 0;
    }
  }

  // ---- Wiring --------------------------------------------------------------------

  $('open-input').addEventListener('change', (event) => {
    const file = event.target.files[0];
    if (file) openArchive(file);
    event.target.value = '';
  });
  $('search').addEventListener('input', render);
  $('expand-all').addEventListener('click', () => { if (root) forEachDir(root, (d) => open.add(d.path)); render(); });
  $('collapse-all').addEventListener('click', () => { open.clear(); render(); });
  $('test-all').addEventListener('click', testAll);
  $('zip-all').addEventListener('click', () => { if (root) saveZip(root); });
  $('download').addEventListener('click', download);
  $('test').addEventListener('click', testSelected);
  $('pack-files').addEventListener('change', (event) => choose(event.target.files, false));
  $('pack-folder').addEventListener('change', (event) => choose(event.target.files, true));
  $('pack-go').addEventListener('click', pack);

  function activate(row) {
    if (row.dataset.dir !== undefined) {
      const path = row.getAttribute('data-dir');
      if (open.has(path)) open.delete(path);
      else open.add(path);
      render();
      const again = [...document.querySelectorAll('#tree tr.dir')].find((r) => r.getAttribute('data-dir') === path);
      if (again) again.focus();
    } else if (row.dataset.index !== undefined) {
      preview(entries[Number(row.dataset.index)]);
    }
  }
  function nodeOf(path) {
    let node = root;
    for (const part of path.split('\\').filter((p) => p !== '')) node = node && node.dirs.get(part);
    return node;
  }
  $('tree').addEventListener('click', (event) => {
    const row = event.target.closest('tr');
    if (!row) return;
    if (event.target.closest('button.zip')) {
      const node = nodeOf(row.getAttribute('data-dir'));
      if (node) saveZip(node);
      return;
    }
    activate(row);
  });
  $('tree').addEventListener('keydown', (event) => {
    const row = event.target.closest('tr');
    if (!row) return;
    if (event.key === 'Enter' || event.key === ' ') {
      event.preventDefault();
      activate(row);
    } else if (event.key === 'ArrowDown' && row.nextElementSibling) {
      event.preventDefault();
      row.nextElementSibling.focus();
    } else if (event.key === 'ArrowUp' && row.previousElementSibling) {
      event.preventDefault();
      row.previousElementSibling.focus();
    }
  });

  // Dropping a file anywhere opens it.
  let dragDepth = 0;
  window.addEventListener('dragenter', (event) => { event.preventDefault(); ++dragDepth; body.classList.add('dragging'); });
  window.addEventListener('dragleave', () => { if (--dragDepth <= 0) { dragDepth = 0; body.classList.remove('dragging'); } });
  window.addEventListener('dragover', (event) => event.preventDefault());
  window.addEventListener('drop', (event) => {
    event.preventDefault();
    dragDepth = 0;
    body.classList.remove('dragging');
    const file = event.dataTransfer.files[0];
    if (file) openArchive(file);
  });

  // For bench/compare-web: every entry read in the worker, and the time it
  // took there; the archive's bytes alone read there, the same way.
  window.zasPage = { readAll: () => call('readAll'), readBytes: () => call('readBytes') };

  call('test', { index: 0 }).catch(() => {}).finally(() => { body.dataset.state = 'ready'; });
})();
