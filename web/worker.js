// SPDX-License-Identifier: MIT
// The engine's worker: runs tolvane.wasm and gives it what it asks of its host, the files the
// user chose read a slice at a time (Blob.slice, FileReaderSync) and sinks for what it writes.
// A job advances a step at a time; between steps the worker reports progress, hears a cancel
// and writes what the sinks were given, so memory stays at a few slices whatever the size.
'use strict';

const reader = new FileReaderSync();
let engine = null;
let memory = null;
const sources = [];     // index: the engine's source number; a BlockedSource
let sinks = [];         // index: the engine's sink number; {write(bytes)} for this job
let cancelled = new Set();
const queue = [];
let running = false;

function bytesAt(pointer, size) {
    return new Uint8Array(memory.buffer, pointer, size);
}

function textAt(pointer) {
    const bytes = new Uint8Array(memory.buffer, pointer);
    return new TextDecoder().decode(bytes.subarray(0, bytes.indexOf(0)));
}

// The file's bytes come in blocks: each step's blocks are asked for (Blob.arrayBuffer) before
// the step, while the one before it runs, so that reading overlaps the digest; a block the
// engine asks for that has not come is read there and then (FileReaderSync). Blocks behind the
// last read are dropped: memory stays at the blocks ahead, whatever the file's size.
const BLOCK = 4 * 1024 * 1024;
const AHEAD = 8;  // blocks asked for ahead of the last read: two steps of the engine
class BlockedSource {
    constructor(blob) {
        this.blob = blob;
        this.blocks = new Map();    // block number -> Uint8Array
        this.asked = new Map();     // block number -> Promise
        this.next = 0;              // the offset after the last read
    }
    block(number) {
        let bytes = this.blocks.get(number);
        if (!bytes) {
            const start = number * BLOCK;
            bytes = new Uint8Array(reader.readAsArrayBuffer(this.blob.slice(start, start + BLOCK)));
            this.blocks.set(number, bytes);
        }
        return bytes;
    }
    read(offset, into) {
        const number = Math.floor(offset / BLOCK);
        const bytes = this.block(number);
        const from = offset - number * BLOCK;
        const count = Math.max(0, Math.min(into.length, bytes.length - from));
        into.set(bytes.subarray(from, from + count));
        this.next = offset + count;
        for (const kept of this.blocks.keys()) {
            if (kept < number) this.blocks.delete(kept);
        }
        return count;
    }
    // Asks for the blocks ahead of the last read; resolves when the first step's worth is in.
    async prefetch() {
        const first = Math.floor(this.next / BLOCK);
        const last = Math.min(first + AHEAD, Math.ceil(this.blob.size / BLOCK));
        for (let number = first; number < last; number++) {
            if (this.blocks.has(number) || this.asked.has(number)) continue;
            const start = number * BLOCK;
            this.asked.set(number, this.blob.slice(start, start + BLOCK).arrayBuffer().then((buffer) => {
                this.asked.delete(number);
                if (number >= Math.floor(this.next / BLOCK)) this.blocks.set(number, new Uint8Array(buffer));
            }, () => this.asked.delete(number)));
        }
        const needed = [];
        for (let number = first; number < Math.min(first + AHEAD / 2, last); number++) {
            if (this.asked.has(number)) needed.push(this.asked.get(number));
        }
        await Promise.all(needed);
    }
}

const host = {
    source_size(source) {
        const blob = sources[source];
        return blob ? blob.blob.size : -1;
    },
    source_read(source, offset, pointer, size) {
        const blob = sources[source];
        if (!blob) return -1;
        try {
            return blob.read(offset, bytesAt(pointer, size));
        } catch (error) {
            return -1;
        }
    },
    sink_write(sink, pointer, size) {
        const target = sinks[sink];
        if (!target) return -1;
        return target.take(bytesAt(pointer, size).slice()) ? 0 : -1;
    },
};

// The few calls of the C library the engine links (abort's message, the stdio it never
// opens): its text goes to the console.
const wasi = {
    fd_write(fd, iovs, count, written) {
        const view = new DataView(memory.buffer);
        let total = 0;
        let text = '';
        for (let i = 0; i < count; i++) {
            const base = view.getUint32(iovs + 8 * i, true);
            const length = view.getUint32(iovs + 8 * i + 4, true);
            text += new TextDecoder().decode(bytesAt(base, length));
            total += length;
        }
        if (text) console.log(text);
        view.setUint32(written, total, true);
        return 0;
    },
    fd_close() { return 0; },
    fd_seek() { return 70; },  // ESPIPE
};

async function start(bytes) {
    const module = await WebAssembly.compile(bytes);
    const instance = await WebAssembly.instantiate(module, {
        tolvane_host: host, wasi_snapshot_preview1: wasi,
    });
    engine = instance.exports;
    memory = engine.memory;
    engine._initialize();
    postMessage({ type: 'ready', chips: textAt(engine.tv_chips()).split('\n').filter(Boolean) });
}

function passText(text) {
    const bytes = new TextEncoder().encode(text);
    const pointer = engine.tv_buffer(bytes.length);
    bytesAt(pointer, bytes.length).set(bytes);
    return [pointer, bytes.length];
}

// A yield to the worker's messages that, unlike setTimeout, is not clamped to 4 ms.
const channel = new MessageChannel();
const waiting = [];
channel.port1.onmessage = () => waiting.shift()();
function yieldToMessages() {
    return new Promise((resolve) => { waiting.push(resolve); channel.port2.postMessage(0); });
}

// A sink that writes to a FileSystemWritableFileStream, or keeps the pieces for one Blob.
class Sink {
    constructor(writable, name) {
        this.writable = writable;
        this.name = name;
        this.pending = [];
        this.parts = [];
        this.size = 0;
        this.failed = false;
    }
    take(bytes) {
        if (this.failed) return false;
        this.pending.push(bytes);
        this.size += bytes.length;
        return true;
    }
    async flush() {
        const pending = this.pending;
        this.pending = [];
        if (!this.writable) {
            // Blobs of a few pieces each, so that the browser can keep them out of the page.
            if (pending.length) this.parts.push(new Blob(pending));
            return;
        }
        for (const bytes of pending) {
            try {
                await this.writable.write(bytes);
            } catch (error) {
                this.failed = true;
                this.error = String(error && error.message || error);
                return;
            }
        }
    }
    // The command line's line for the write that failed.
    line() {
        return `cannot write ${this.name}: ${this.error}`;
    }
    async close() {
        await this.flush();
        if (this.writable) {
            if (this.failed) {
                await this.writable.abort().catch(() => {});
            } else {
                try {
                    await this.writable.close();
                } catch (error) {
                    this.failed = true;
                    this.error = String(error && error.message || error);
                }
            }
            return null;
        }
        return new Blob(this.parts, { type: 'application/octet-stream' });
    }
    async discard() {
        if (this.writable) await this.writable.abort().catch(() => {});
    }
}

// A file that cannot be opened for writing fails as the command line's "cannot create".
async function openSinks(handles, names) {
    const opened = [];
    for (let i = 0; i < names.length; i++) {
        const handle = handles && handles[i];
        let writable = null;
        if (handle) {
            try {
                writable = await handle.createWritable();
            } catch (error) {
                for (const sink of opened) await sink.discard();
                throw new Error(`cannot create ${names[i]}: ${error && error.message || error}`);
            }
        }
        opened.push(new Sink(writable, names[i]));
    }
    return opened;
}

async function run(message) {
    const { id } = message;
    sources.length = 0;
    let job = 0;
    if (message.type === 'check') {
        sources[0] = new BlockedSource(message.file);
        sinks = [];
        const [name, size] = passText(message.name);
        job = engine.tv_check(0, name, size);
        engine.tv_release(name);
    } else if (message.type === 'pack_args') {
        sources[0] = new BlockedSource(message.file);
        sinks = [];
        const [name, size] = passText(message.name);
        job = engine.tv_pack_args(0, name, size);
        engine.tv_release(name);
    } else if (message.type === 'repack') {
        sources[0] = new BlockedSource(message.file);
        sinks = await openSinks(message.handles, message.names || ['repacked.img']);
        const [request, size] = passText(JSON.stringify(message.request));
        job = engine.tv_repack(0, request, size);
        engine.tv_release(request);
    } else if (message.type === 'unpack') {
        sources[0] = new BlockedSource(message.file);
        sinks = await openSinks(message.handles, message.names || ['boot.bin', 'firmware.img', 'md5.bin']);
        const [name, size] = passText(message.name);
        job = engine.tv_unpack(0, name, size, message.pieces);
        engine.tv_release(name);
    } else if (message.type === 'pack') {
        sources[0] = new BlockedSource(message.loader);
        sources[1] = new BlockedSource(message.osImage);
        sinks = await openSinks(message.handles, message.names || ['update.img']);
        const [request, size] = passText(JSON.stringify(message.request));
        job = engine.tv_pack(0, 1, request, size);
        engine.tv_release(request);
    }
    const began = performance.now();
    let more = true;
    while (more) {
        for (const source of sources) await source.prefetch();
        more = engine.tv_step(job) === 1;
        for (const sink of sinks) await sink.flush();
        // A report a step: a few dozen a second at most.
        postMessage({ type: 'progress', id, done: engine.tv_done(job), total: engine.tv_total(job),
                      seconds: (performance.now() - began) / 1000 });
        if (more) await yieldToMessages();
        if (cancelled.has(id)) {
            cancelled.delete(id);
            engine.tv_end(job);
            for (const sink of sinks) await sink.discard();
            postMessage({ type: 'result', id, result: { failure: 'cancelled', cancelled: true } });
            return;
        }
    }
    const result = JSON.parse(textAt(engine.tv_result(job)));
    engine.tv_end(job);
    // A write the browser refused is said as it failed, not as the engine met it after.
    const refused = sinks.find((sink) => sink.failed);
    if (refused) result.failure = refused.line();
    const blobs = [];
    for (const sink of sinks) {
        if (result.failure !== undefined) {
            await sink.discard();
        } else {
            blobs.push(await sink.close());
            if (sink.failed) result.failure = sink.line();
        }
    }
    result.seconds = (performance.now() - began) / 1000;
    result.engine_memory = memory.buffer.byteLength;
    postMessage({ type: 'result', id, result, blobs });
}

async function drain() {
    if (running) return;
    running = true;
    while (queue.length) {
        const message = queue.shift();
        if (cancelled.has(message.id)) {
            cancelled.delete(message.id);
            postMessage({ type: 'result', id: message.id, result: { failure: 'cancelled', cancelled: true } });
            continue;
        }
        try {
            await run(message);
        } catch (error) {
            postMessage({ type: 'result', id: message.id,
                          result: { failure: String(error && error.message || error) } });
        }
    }
    sources.length = 0;
    sinks = [];
    running = false;
}

onmessage = (event) => {
    const message = event.data;
    if (message.type === 'start') {
        start(message.engine).catch((error) => postMessage({ type: 'failed', reason: String(error) }));
    } else if (message.type === 'summary') {
        const line = textAt(engine.tv_summary(...message.counts));
        postMessage({ type: 'result', id: message.id, result: { line } });
    } else if (message.type === 'cancel') {
        cancelled.add(message.id);
    } else {
        queue.push(message);
        drain();
    }
};
