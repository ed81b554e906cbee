// SPDX-License-Identifier: MIT
// The page: hands the user's files to the engine's worker and shows what it reports. It
// starts no request of its own: the worker and the engine are in this file.
'use strict';

const $ = (selector) => document.querySelector(selector);
const canStream = typeof window.showSaveFilePicker === 'function' &&
                  typeof window.showDirectoryPicker === 'function';

// The worker, from its source in this page, and the engine's bytes handed to it; a second
// worker of the same source reads the files for it, while it digests, over a channel of their own.
const workerSource = URL.createObjectURL(
    new Blob([$('#worker-source').textContent], { type: 'text/javascript' }));
const worker = new Worker(workerSource);
const fileReader = new Worker(workerSource);
const readerChannel = new MessageChannel();
fileReader.postMessage({ type: 'reader', port: readerChannel.port2 }, [readerChannel.port2]);
worker.postMessage({ type: 'reader-port', port: readerChannel.port1 }, [readerChannel.port1]);
const engineBytes = Uint8Array.from(atob($('#engine-code').textContent.trim()),
                                    (c) => c.charCodeAt(0));
worker.postMessage({ type: 'start', engine: engineBytes.buffer }, [engineBytes.buffer]);

let nextId = 1;
const pending = new Map();  // job id -> {resolve, onProgress}

worker.onmessage = (event) => {
    const message = event.data;
    if (message.type === 'ready') {
        for (const select of [$('#pack-chip'), $('#repack-chip')]) {
            for (const chip of message.chips) select.add(new Option(chip, chip));
        }
        document.body.dataset.ready = 'true';
        updateButtons();
    } else if (message.type === 'failed') {
        showFailure('the engine could not start: ' + message.reason);
    } else if (message.type === 'progress') {
        const job = pending.get(message.id);
        if (job) job.onProgress(message);
    } else if (message.type === 'result') {
        const job = pending.get(message.id);
        pending.delete(message.id);
        if (job) job.resolve({ ...message.result, blobs: message.blobs || [] });
    }
};

function submit(message, label) {
    const id = nextId++;
    return new Promise((resolve) => {
        pending.set(id, { resolve, onProgress: (p) => showProgress(label, p) });
        if ($('#work').hidden) showProgress(label, { done: 0, total: 0, seconds: 0 });
        $('#work').hidden = false;
        worker.postMessage({ ...message, id });
    });
}

function sized(bytes) {
    const units = ['bytes', 'KiB', 'MiB', 'GiB', 'TiB'];
    let value = bytes;
    let unit = 0;
    while (value >= 1024 && unit < units.length - 1) { value /= 1024; unit++; }
    return unit === 0 ? `${bytes} bytes` : `${value.toFixed(1)} ${units[unit]}`;
}

// The worker runs one job at a time: the bar shows whichever reports.
function showProgress(label, { done, total, seconds }) {
    const fraction = total > 0 ? Math.min(1, done / total) : 0;
    $('#progress-fill').style.width = `${(fraction * 100).toFixed(1)}%`;
    const rate = seconds > 0 ? done / seconds : 0;
    let text = `${label}: ${sized(done)} of ${sized(total)}`;
    if (rate > 0) {
        text += `, ${sized(rate)}/s`;
        if (total > done) text += `, about ${Math.ceil((total - done) / rate)} s left`;
    }
    $('#progress-text').textContent = text;
}

function finishWork() {
    if (pending.size > 0) return;  // more work was given meanwhile
    $('#work').hidden = true;
}

$('#cancel').addEventListener('click', () => {
    for (const id of pending.keys()) worker.postMessage({ type: 'cancel', id });
});

function showFailure(line) {
    const box = $('#failure');
    box.textContent = line || '';
    box.hidden = !line;
}

// Views.
for (const tab of document.querySelectorAll('.tab')) {
    tab.addEventListener('click', () => {
        for (const other of document.querySelectorAll('.tab')) {
            other.setAttribute('aria-selected', String(other === tab));
        }
        for (const view of document.querySelectorAll('.view')) {
            view.hidden = view.id !== `view-${tab.dataset.view}`;
        }
        showFailure('');
    });
}

// Saving: straight to disk through the File System Access API where the browser has it.
const saveChoices = document.querySelectorAll('input[name="save"]');
for (const choice of saveChoices) {
    choice.checked = choice.value === (canStream ? 'disk' : 'download');
    if (choice.value === 'disk') choice.disabled = !canStream;
}
const HELD = 'Through the downloads, the browser holds each file until it is complete: a download ' +
             'needs as much free memory or temporary space as its size.';
$('#save-note').textContent = canStream
    ? 'Straight to disk, each file goes to the place you choose as it is made. ' + HELD
    : 'This browser cannot write a download to disk as it is made. ' + HELD;
const streaming = () => document.querySelector('input[name="save"]:checked').value === 'disk';

function offerDownload(list, blob, name) {
    const url = URL.createObjectURL(blob);
    const item = document.createElement('li');
    const link = document.createElement('a');
    link.href = url;
    link.download = name;
    link.textContent = `${name} (${sized(blob.size)})`;
    item.append(link);
    list.append(item);
    link.click();
}

function noteSaved(list, text) {
    const item = document.createElement('li');
    item.textContent = text;
    list.append(item);
}

// A made image: saved where one was chosen, else offered for download.
function showImage(list, result, name, chosen) {
    if (chosen) noteSaved(list, `${name}: ${result.image_size} bytes written, MD5 ${result.md5}`);
    else offerDownload(list, result.blobs[0], name);
}

// The end of work that writes files: after a failure, the files it made are removed and its
// line is shown; true when it succeeded.
async function workSucceeded(result) {
    finishWork();
    if (result.failure === undefined) return true;
    await removeCreated();
    showFailure(result.failure);
    return false;
}

// Check: info's report for each image, verify's summary for them all.
const verdicts = [];
function cell(row, text, className) {
    const td = row.insertCell();
    td.textContent = text;
    if (className) td.className = className;
    return td;
}

function addReportRow(result) {
    const body = $('#check-table tbody');
    const report = result.report;
    const row = body.insertRow();
    row.className = 'report';
    row.dataset.report = JSON.stringify(report);
    row.dataset.checked = result.checked;
    row.dataset.seconds = result.seconds;
    row.dataset.engineMemory = result.engine_memory;
    const headKnown = report.tag === 'QVFW';
    cell(row, report.file);
    cell(row, report.file_size === null ? '-' : sized(report.file_size), 'num');
    cell(row, report.compression);
    cell(row, headKnown ? `0x${report.version.toString(16).padStart(8, '0')}` : '-', 'nowrap');
    cell(row, headKnown ? report.release_time : '-', 'nowrap');
    cell(row, headKnown ? `${report.chip}${report.chip_name ? ` (${report.chip_name})` : ''}` : '-', 'nowrap');
    cell(row, headKnown ? `${sized(report.loader_size)} at ${report.loader_offset}` : '-', 'num');
    cell(row, headKnown ? `${sized(report.os_image_size)} at ${report.os_image_offset}` : '-', 'num');
    cell(row, headKnown && report.trailer_size !== null ? String(report.trailer_size) : '-', 'num');
    cell(row, report.md5, `verdict-${report.md5}`);
    cell(row, result.verdict.replace(/_/g, ' '), `verdict-${result.verdict}`);
    const detailsRow = body.insertRow();
    detailsRow.className = 'details';
    const td = detailsRow.insertCell();
    td.colSpan = 11;
    const details = document.createElement('details');
    const summary = document.createElement('summary');
    summary.textContent = result.lines.at(-1);
    const pre = document.createElement('pre');
    pre.className = 'info-lines';
    pre.textContent = result.lines.join('\n');
    details.append(summary, pre);
    td.append(details);
    $('#check-table').hidden = false;
    return details;
}

// info --pack_args: the pack options that rebuild the image from its pieces, as one line to
// paste after "tolvane pack", or the line saying why none do.
async function readPackArgs(file, details) {
    const result = await submit({ type: 'pack_args', file, name: file.name },
                                `Reading the pack options of ${file.name}`);
    if (!result.cancelled) addPackArgs(details, result);
    return result;
}

function addPackArgs(details, result) {
    const pre = document.createElement('pre');
    pre.className = 'pack-args';
    if (result.failure !== undefined) {
        pre.dataset.failure = result.failure;
        pre.textContent = result.failure;
    } else {
        pre.dataset.words = JSON.stringify(result.words);
        pre.textContent = `pack options: ${result.words.join(' ')}`;
    }
    details.append(pre);
}

async function checkFiles(files) {
    showFailure('');
    for (const file of files) {
        const result = await submit({ type: 'check', file, name: file.name }, `Checking ${file.name}`);
        if (result.cancelled) { showFailure(result.failure); break; }
        if (result.failure !== undefined) { showFailure(result.failure); continue; }
        verdicts.push(result.verdict);
        const details = addReportRow(result);
        await refreshSummary();
        // A plain image gives its pack options at once (they lie at known places); a
        // compressed one would be decoded again to its end, so only when asked.
        if (result.report.compression === 'none') {
            const packArgs = await readPackArgs(file, details);
            if (packArgs.cancelled) { showFailure(packArgs.failure); break; }
        } else {
            const button = document.createElement('button');
            button.className = 'read-pack-args';
            button.textContent = 'Read the pack options (decodes the image again)';
            button.addEventListener('click', async () => {
                button.remove();
                const packArgs = await readPackArgs(file, details);
                finishWork();
                if (packArgs.cancelled) showFailure(packArgs.failure);
            });
            details.append(button);
        }
    }
    finishWork();
}

async function refreshSummary() {
    const count = (v) => verdicts.filter((x) => x === v).length;
    const result = await submitQuiet({ type: 'summary',
        counts: [count('ok'), count('mismatch'), count('unchecked'), count('not_an_image'),
                 count('unreadable')] });
    const summary = $('#verify-summary');
    summary.textContent = result.line;
    summary.hidden = false;
}

function submitQuiet(message) {
    const id = nextId++;
    return new Promise((resolve) => {
        pending.set(id, { resolve, onProgress: () => {} });
        worker.postMessage({ ...message, id });
    });
}

$('#check-files').addEventListener('change', (event) => {
    checkFiles([...event.target.files]);
    event.target.value = '';
});
for (const drop of document.querySelectorAll('.drop')) {
    drop.addEventListener('dragover', (event) => { event.preventDefault(); drop.classList.add('over'); });
    drop.addEventListener('dragleave', () => drop.classList.remove('over'));
    drop.addEventListener('drop', (event) => {
        event.preventDefault();
        drop.classList.remove('over');
        const input = drop.querySelector('input');
        const files = [...event.dataTransfer.files];
        if (input.id === 'check-files') checkFiles(files);
        else if (files.length) { chosenImage = files[0]; updateButtons(); }
    });
}

// Take apart.
let chosenImage = null;
const PIECES = ['boot.bin', 'firmware.img', 'md5.bin'];
$('#unpack-file').addEventListener('change', (event) => {
    chosenImage = event.target.files[0] || null;
    updateButtons();
});

// The files to write straight to disk, or null for the browser's downloads. A failure or a
// cancel leaves each file chosen as it was: a file that was there is untouched (the browser
// writes into a file of its own beside it and drops that), and a file the page had to create,
// or that the save dialog created for it, is removed again.
let removeCreated = async () => {};
async function handlesFor(names, suggested) {
    removeCreated = async () => {};
    if (!streaming()) return null;
    if (names.length === 1) {
        const asked = Date.now();
        const handle = await window.showSaveFilePicker({ suggestedName: suggested || names[0] });
        // The dialog makes the file it is asked for when there is none: an empty file made
        // since it opened (file systems keep times to 2 s at worst) is the dialog's.
        const found = await handle.getFile();
        if (found.size === 0 && found.lastModified >= asked - 2000 &&
            typeof handle.remove === 'function') {
            removeCreated = async () => { await handle.remove().catch(() => {}); };
        }
        return [handle];
    }
    const directory = await window.showDirectoryPicker({ mode: 'readwrite' });
    const created = [];
    const handles = [];
    for (const name of names) {
        try {
            handles.push(await directory.getFileHandle(name));
        } catch (error) {
            handles.push(await directory.getFileHandle(name, { create: true }));
            created.push(name);
        }
    }
    removeCreated = async () => {
        for (const name of created) await directory.removeEntry(name).catch(() => {});
    };
    return handles;
}

$('#unpack-run').addEventListener('click', async () => {
    showFailure('');
    const mask = [...document.querySelectorAll('.piece:checked')]
        .reduce((sum, box) => sum | Number(box.value), 0);
    const wanted = PIECES.filter((_, i) => (mask >> i) & 1);
    let chosen;
    try {
        chosen = await handlesFor(wanted);
    } catch (error) {
        return;  // the picker was dismissed
    }
    const handles = [null, null, null];
    if (chosen) PIECES.forEach((name, i) => { if ((mask >> i) & 1) handles[i] = chosen[wanted.indexOf(name)]; });
    const list = $('#unpack-downloads');
    list.replaceChildren();
    const result = await submit({ type: 'unpack', file: chosenImage, name: chosenImage.name,
                                  pieces: mask, handles: chosen ? handles : null, names: PIECES },
                                `Taking ${chosenImage.name} apart`);
    if (!(await workSucceeded(result))) return;
    PIECES.forEach((name, i) => {
        if (!((mask >> i) & 1)) return;
        if (chosen) noteSaved(list, `${name}: ${result.sizes[i]} bytes written`);
        else offerDownload(list, result.blobs[i], name);
    });
});

// Make.
function localTimeNow() {
    const now = new Date();
    const two = (n) => String(n).padStart(2, '0');
    return `${now.getFullYear()}-${two(now.getMonth() + 1)}-${two(now.getDate())}T` +
           `${two(now.getHours())}:${two(now.getMinutes())}:${two(now.getSeconds())}`;
}

for (const id of ['#pack-loader', '#pack-os']) $(id).addEventListener('change', updateButtons);
for (const box of document.querySelectorAll('.piece')) box.addEventListener('change', updateButtons);

$('#pack-run').addEventListener('click', async () => {
    showFailure('');
    const loader = $('#pack-loader').files[0];
    const osImage = $('#pack-os').files[0];
    const name = $('#pack-name').value || 'update.img';
    const list = $('#pack-downloads');
    list.replaceChildren();
    const request = {
        loader: loader.name, os_image: osImage.name, chip: $('#pack-chip').value,
        release_time: $('#pack-time').value.trim() || localTimeNow(),
        non_android_os: $('#pack-non-android').checked, output: name,
    };
    // Pack's checks first: an image it refuses asks for no file.
    if (streaming()) {
        const checked = await submit({ type: 'pack', loader, osImage, handles: null,
                                       request: { ...request, check_only: true } },
                                     `Checking the inputs of ${name}`);
        finishWork();
        if (checked.failure !== undefined) { showFailure(checked.failure); return; }
    }
    let chosen;
    try {
        chosen = await handlesFor([name], name);
    } catch (error) {
        return;
    }
    const result = await submit({ type: 'pack', loader, osImage, request, handles: chosen,
                                  names: [name] },
                                `Making ${name}`);
    if (!(await workSucceeded(result))) return;
    showImage(list, result, name, chosen);
    const note = document.createElement('li');
    note.className = 'md5';
    note.textContent = `MD5 ${result.md5}`;
    if (!chosen) list.append(note);
});

// Change: repack's image, the fields not given kept as the image has them.
$('#repack-file').addEventListener('change', () => updateButtons());
$('#repack-run').addEventListener('click', async () => {
    showFailure('');
    const file = $('#repack-file').files[0];
    const name = $('#repack-name').value || 'repacked.img';
    const list = $('#repack-downloads');
    list.replaceChildren();
    const request = { image: file.name, output: name, accept_mismatch: $('#repack-accept').checked };
    if ($('#repack-chip').value) request.chip = $('#repack-chip').value;
    if ($('#repack-time').value.trim()) request.release_time = $('#repack-time').value.trim();
    if ($('#repack-os-type').value) request.non_android_os = $('#repack-os-type').value === 'other';
    let chosen;
    try {
        chosen = await handlesFor([name], name);
    } catch (error) {
        return;
    }
    const result = await submit({ type: 'repack', file, request, handles: chosen, names: [name] },
                                `Changing ${file.name}`);
    if (!(await workSucceeded(result))) return;
    showImage(list, result, name, chosen);
});

function updateButtons() {
    const ready = document.body.dataset.ready === 'true';
    const anyPiece = document.querySelectorAll('.piece:checked').length > 0;
    $('#unpack-run').disabled = !ready || !chosenImage || !anyPiece;
    $('#unpack-label').textContent = chosenImage ? chosenImage.name : 'Choose an update image to take apart.';
    $('#pack-run').disabled = !ready || !$('#pack-loader').files[0] || !$('#pack-os').files[0];
    $('#repack-run').disabled = !ready || !$('#repack-file').files[0];
}
