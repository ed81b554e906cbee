// SPDX-License-Identifier: MIT
// info of one image in the page, in the system's Chromium: the time the worker took from the
// file's first byte to the report, and the peak resident memory of the browser's processes
// (proportional set size, sampled every 50 ms and summed over the process tree) while it ran,
// with each kind of process's share at that peak (browser, renderer, gpu-process, utility...),
// so that what grows can be told apart.
//   node web_info.mjs PAGE IMAGE RUNS    prints one JSON line
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import puppeteer from 'puppeteer-core';

const [pagePath, image, runsText] = process.argv.slice(2);
const runs = Number(runsText || 3);
const browserPath = execFileSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).trim();
const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'tolvane-bench-profile-'));
const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    `--user-data-dir=${profile}`];
if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
const browser = await puppeteer.launch({ executablePath: browserPath, headless: true, args });

// The memory of the browser and every process below it, in KiB: each process's proportional
// set size, so that pages the processes share count once; `kinds` gets each kind's sum.
function processKind(pid) {
    try {
        const words = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split(/[\0 ]/);
        const type = words.find((word) => word.startsWith('--type='));
        return type ? type.slice('--type='.length) : 'browser';
    } catch {
        return 'gone';
    }
}
function treeRss(root, kinds = {}) {
    const table = execFileSync('ps', ['-e', '-o', 'pid=,ppid='], { encoding: 'utf8' })
        .trim().split('\n').map((line) => line.trim().split(/\s+/).map(Number));
    const inTree = new Set([root]);
    let grew = true;
    while (grew) {
        grew = false;
        for (const [pid, ppid] of table) {
            if (inTree.has(ppid) && !inTree.has(pid)) { inTree.add(pid); grew = true; }
        }
    }
    let total = 0;
    for (const pid of inTree) {
        try {
            const rollup = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
            const pss = Number(/^Pss:\s+(\d+)/m.exec(rollup)[1]);
            total += pss;
            const kind = processKind(pid);
            kinds[kind] = (kinds[kind] || 0) + pss;
        } catch {
            // the process ended between ps and here
        }
    }
    return total;
}

const results = [];
try {
    const page = await browser.newPage();
    await page.goto(`file://${path.resolve(pagePath)}`, { waitUntil: 'load' });
    await page.waitForSelector('body[data-ready="true"]', { timeout: 20000 });
    const root = browser.process().pid;
    const idle = treeRss(root);
    for (let run = 0; run < runs; run++) {
        const before = await page.$$eval('tr.report', (rows) => rows.length);
        let peak = 0;
        let peakKinds = {};
        const sampler = setInterval(() => {
            const kinds = {};
            const total = treeRss(root, kinds);
            if (total > peak) { peak = total; peakKinds = kinds; }
        }, 50);
        await (await page.$('#check-files')).uploadFile(path.resolve(image));
        await page.waitForFunction((n) => document.querySelectorAll('tr.report').length > n,
                                   { timeout: 600000, polling: 50 }, before);
        clearInterval(sampler);
        const row = await page.$$eval('tr.report', (rows) => {
            const last = rows[rows.length - 1];
            return { seconds: Number(last.dataset.seconds), engine: Number(last.dataset.engineMemory),
                     checked: last.dataset.checked };
        });
        results.push({ ...row, peak_pss_kib: peak, peak_kinds_kib: peakKinds });
    }
    const best = results.reduce((a, b) => (a.seconds <= b.seconds ? a : b));
    console.log(JSON.stringify({
        image: path.basename(image), size: fs.statSync(image).size, runs,
        seconds: best.seconds, all_seconds: results.map((r) => r.seconds),
        checked: best.checked, engine_memory: best.engine, idle_pss_kib: idle,
        peak_pss_kib: Math.max(...results.map((r) => r.peak_pss_kib)),
        peak_kinds_kib: results.reduce((a, b) => (a.peak_pss_kib >= b.peak_pss_kib ? a : b)).peak_kinds_kib,
    }));
} finally {
    await browser.close();
    fs.rmSync(profile, { recursive: true, force: true });
}
