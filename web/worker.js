// SPDX-License-Identifier: MIT
// The engine's worker: runs tolvane.wasm and gives it what it asks of its host, the files the
// user chose read a block at a time (by a second worker, the reader) and sinks for what it writes.
// A job advances a step at a time; between steps the worker reports progress, hears a cancel
// and writes what the sinks were given, so memory stays at a few blocks whatever the size.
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

// The file's bytes come in blocks of a few MiB, read by a second worker (the reader, below)
// into a fixed pool of buffers that pass between the two and back (transferred, never copied
// or allocated anew): the reader reads the blocks ahead while the engine digests, and the
// browser's memory stays at the pool whatever the file's size. (A fresh ArrayBuffer a block,
// from Blob.arrayBuffer or FileReaderSync, is freed only at a later collection, which a worker
// busy digesting seldom gives V8: over a few GiB the browser kept hundreds of MiB of blocks
// already digested.) A block that the engine asks for and the reader has not given (a seek, a
// reader that failed) is read there and then with FileReaderSync.
const BLOCK = 4 * 1024 * 1024;
const AHEAD = 8;  // the pool: blocks read ahead of the engine, two of its steps
let readerPort = null;
let nextKey = 1;  // tells one source's (and one seek's) blocks from another's
const openSources = new Map();  // key -> BlockedSource

function giveBack(pool, buffer) {
    readerPort.postMessage({ pool, buffer }, [buffer]);
}

class BlockedSource {
    constructor(blob) {
        this.blob = blob;
        this.blocks = new Map();    // block number -> {bytes, pooled}
        this.next = 0;              // the offset after the last read
        this.key = 0;               // the reader's current run over this file
        this.pool = nextKey++;      // the reader's buffers for this file, the same for each run
        this.given = 0;             // the block the run gives next
        this.stopped = false;       // the run gives no more (it failed: FileReaderSync says why)
        this.arrived = null;        // resolves the wait for the reader's next block
        this.lastBlock = Math.ceil(blob.size / BLOCK);
        this.readFrom(0);
    }
    readFrom(number) {
        if (!readerPort || number >= this.lastBlock) return;
        openSources.delete(this.key);
        this.key = nextKey++;
        openSources.set(this.key, this);
        this.given = number;
        this.stopped = false;
        readerPort.postMessage({ type: 'read', pool: this.pool, key: this.key, blob: this.blob, number });
    }
    take(message) {
        if (message.ended) {
            this.stopped = true;
            if (this.arrived) this.arrived();
            return;
        }
        this.given = message.number + 1;
        if (message.number >= Math.floor(this.next / BLOCK) && !this.blocks.has(message.number)) {
            this.blocks.set(message.number, { bytes: new Uint8Array(message.buffer, 0, message.length), pooled: true });
        } else {
            giveBack(this.pool, message.buffer);
        }
        if (this.arrived) this.arrived();
    }
    drop(number) {
        const block = this.blocks.get(number);
        this.blocks.delete(number);
        if (block.pooled) giveBack(this.pool, block.bytes.buffer);
    }
    block(number) {
        let block = this.blocks.get(number);
        if (!block) {
            const start = number * BLOCK;
            block = { bytes: new Uint8Array(reader.readAsArrayBuffer(this.blob.slice(start, start + BLOCK))), pooled: false };
            this.blocks.set(number, block);
        }
        return block.bytes;
    }
    read(offset, into) {
        const number = Math.floor(offset / BLOCK);
        const bytes = this.block(number);
        const from = offset - number * BLOCK;
        const count = Math.max(0, Math.min(into.length, bytes.length - from));
        into.set(bytes.subarray(from, from + count));
        this.next = offset + count;
        for (const kept of [...this.blocks.keys()]) {
            if (kept < number) this.drop(kept);
        }
        return count;
    }
    // Before a step: the blocks outside the next AHEAD go back to the pool, the reader is sent
    // where the engine now reads if it was elsewhere (a seek), and the blocks a step may touch
    // (16 MiB from anywhere in a block: five) are waited for.
    async prefetch() {
        if (!readerPort) return;
        const first = Math.floor(this.next / BLOCK);
        for (const kept of [...this.blocks.keys()]) {
            if (kept < first || kept >= first + AHEAD) this.drop(kept);
        }
        const needed = Math.min(first + AHEAD / 2 + 1, this.lastBlock);
        let wanted = first;
        while (wanted < needed && this.blocks.has(wanted)) wanted++;
        if (wanted < needed && (wanted < this.given || wanted > this.given + AHEAD)) this.readFrom(wanted);
        while (!this.stopped && this.given < needed) {
            await new Promise((resolve) => { this.arrived = resolve; });
            this.arrived = null;
        }
    }
    close() {
        for (const kept of [...this.blocks.keys()]) this.drop(kept);
        openSources.delete(this.key);
        if (readerPort) readerPort.postMessage({ type: 'stop', pool: this.pool });
    }
}

// A block from the reader: to the source it was read for, or back to the pool when that
// source has since moved on or ended.
function fromReader(event) {
    const message = event.data;
    const source = openSources.get(message.key);
    if (source) {
        source.take(message);
    } else if (message.buffer) {
        giveBack(message.pool, message.buffer);
    }
}

// The reader: reads each file the engine's worker names from a block on, with a BYOB reader of
// Blob.stream() into that file's pool of buffers, and hands each full block over; it reads on
// while a file's pool has a free buffer. Each file has its own pool, so that the blocks read
// ahead of one (an OS image) never leave another (its loader) waiting for a buffer.
function runReader(port) {
    const pools = new Map();  // pool -> free buffers
    const runs = new Map();   // pool -> the run reading into it
    const spare = [];         // buffers of the files done with, for the next files' pools
    const SPARE = 2 * AHEAD;
    function letGo(buffer) {
        if (spare.length < SPARE) spare.push(buffer);
    }
    let pumping = false;
    function readable() {
        for (const [pool, run] of runs) {
            if (!run.ended && pools.get(pool).length) return run;
        }
        return null;
    }
    async function pump() {
        if (pumping) return;
        pumping = true;
        for (let run = readable(); run; run = readable()) {
            const free = pools.get(run.pool);
            let buffer = free.pop();
            let filled = 0;
            try {
                while (filled < BLOCK) {
                    const { done, value } = await run.stream.read(new Uint8Array(buffer, filled, BLOCK - filled));
                    buffer = value ? value.buffer : new ArrayBuffer(BLOCK);
                    if (done) { run.ended = true; break; }
                    filled += value.byteLength;
                }
            } catch (error) {
                // The read took the buffer with it.
                buffer = new ArrayBuffer(BLOCK);
                run.ended = true;
            }
            const current = runs.get(run.pool) === run;
            if (current && filled > 0) {
                port.postMessage({ pool: run.pool, key: run.key, number: run.number++, buffer, length: filled }, [buffer]);
            } else if (pools.has(run.pool)) {
                pools.get(run.pool).push(buffer);
            } else {
                letGo(buffer);
            }
            if (current && run.ended) port.postMessage({ pool: run.pool, key: run.key, ended: true });
        }
        pumping = false;
    }
    function stop(pool) {
        const run = runs.get(pool);
        if (run) run.stream.cancel().catch(() => {});
        runs.delete(pool);
    }
    port.onmessage = (event) => {
        const message = event.data;
        if (message.buffer) {
            const free = pools.get(message.pool);
            if (free) free.push(message.buffer); else letGo(message.buffer);
        } else if (message.type === 'read') {
            stop(message.pool);
            if (!pools.has(message.pool)) {
                pools.set(message.pool, Array.from({ length: AHEAD }, () => spare.pop() || new ArrayBuffer(BLOCK)));
            }
            runs.set(message.pool, {
                pool: message.pool, key: message.key, number: message.number, ended: false,
                stream: message.blob.slice(message.number * BLOCK).stream().getReader({ mode: 'byob' }),
            });
        } else if (message.type === 'stop') {
            stop(message.pool);
            for (const buffer of pools.get(message.pool) || []) letGo(buffer);
            pools.delete(message.pool);
        }
        pump();
    };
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

function closeSources() {
    for (const source of sources) source.close();
    sources.length = 0;
}

async function run(message) {
    const { id } = message;
    closeSources();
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
    closeSources();
    sinks = [];
    running = false;
}

onmessage = (event) => {
    const message = event.data;
    if (message.type === 'reader') {
        runReader(message.port);
    } else if (message.type === 'reader-port') {
        readerPort = message.port;
        readerPort.onmessage = fromReader;
    } else if (message.type === 'start') {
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
