// SPDX-License-Identifier: MIT
// The page in a real browser, against the command line on the same files: the system's
// Chromium, headless, driven by puppeteer-core. Every result the page shows is compared with
// what tolvane prints or writes: info's fields and lines, verify's lines and summary, unpack's
// pieces, pack's image, and the lines for damaged images and refused inputs. The page must make
// no request once loaded. A screenshot of each view is kept in the artefacts directory.
//   node page_test.mjs PAGE TOLVANE SCRATCH ARTEFACTS
import { execFileSync, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import puppeteer from 'puppeteer-core';

const [pagePath, tolvane, scratch, artefacts] = process.argv.slice(2).map((p) => path.resolve(p));
let failures = 0;
function check(ok, what, detail) {
    if (ok) {
        console.log(`ok: ${what}`);
    } else {
        failures++;
        console.log(`FAILED: ${what}${detail ? `\n${detail}` : ''}`);
    }
}
const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);
const shown = (a, b) => `page:    ${JSON.stringify(a)}\ncommand: ${JSON.stringify(b)}`;

function run(args, cwd = scratch) {
    const result = spawnSync(tolvane, args, { cwd, encoding: 'utf8' });
    return { status: result.status, stdout: result.stdout, stderr: result.stderr };
}
// A writing command's failure: its stdout less the line that announces the start and those
// that announce each file as it is begun.
const failureOf = (result) => result.stdout.trimEnd().split('\n').slice(1)
    .filter((line) => !/^writing .*\.\.\.$/.test(line)).join('\n');

// The images: made by the command line, then compressed and damaged in the ways users meet.
fs.rmSync(scratch, { recursive: true, force: true });
fs.mkdirSync(scratch, { recursive: true });
fs.mkdirSync(artefacts, { recursive: true });
const write = (name, bytes) => fs.writeFileSync(path.join(scratch, name), bytes);
const read = (name) => fs.readFileSync(path.join(scratch, name));
const osImage = crypto.randomBytes(700 * 1024 + 13);
osImage.write('QVAF', 0, 'latin1');
osImage.writeUInt32LE(0x01020304, 132);
write('os.img', osImage);
write('loader.bin', crypto.randomBytes(20011));
write('flat.img', crypto.randomBytes(5000));
const RELEASE = '2026-05-01T10:20:30';
const packed = run(['pack', '--chip', 'QV86', '--loader', 'loader.bin', '--os_image', 'os.img',
                    '--output', 'good.img', '--release_time', RELEASE]);
if (packed.status !== 0) throw new Error(`pack failed: ${packed.stdout}${packed.stderr}`);
const good = read('good.img');
const shell = (command) => execFileSync('sh', ['-c', command], { cwd: scratch });
shell('gzip -9 -c good.img > good.img.gz; zstd -q -19 -c good.img > good.img.zst');
shell('bzip2 -c good.img > good.img.bz2; lz4 -q -c good.img > good.img.lz4');
shell('xz -c good.img > good.img.xz; xz --format=lzma -c good.img > good.img.lzma');
shell('xz -c good.img > twice.img.xz; xz -c good.img >> twice.img.xz');
const flipped = Buffer.from(good);
flipped[30000] ^= 0x40;
write('flipped.img', flipped);
write('truncated.img', good.subarray(0, good.length - 1000));
write('short.img', good.subarray(0, 50));
write('long-trailer.img', Buffer.concat([good, Buffer.from('extra')]));
const noDigest = Buffer.from(good);
noDigest.write('Z'.repeat(32), good.length - 32, 'latin1');
write('no-digest.img', noDigest);
write('not-an-image.img', crypto.randomBytes(4096));
write('empty.img', Buffer.alloc(0));
// A gzip stream cut short, its end replaced by bytes that do not decode.
write('damaged.img.gz', Buffer.concat([read('good.img.gz').subarray(0, 200000), Buffer.alloc(3000, 0xA5)]));
// Compressed images whose head does not fit what they hold: cut in the OS image, cut in the
// loader.
shell('head -c 100000 good.img | gzip -c > cut-in-os.img.gz; head -c 10000 good.img | gzip -c > cut-in-loader.img.gz');
write('damaged.img.xz', Buffer.concat([read('good.img.xz').subarray(0, 200000), Buffer.alloc(3000, 0xA5)]));
// An image of several of the worker's 4 MiB blocks, and the same with a byte flipped in its
// third: the page reads these ahead in a second worker, and repack seeks back for its copy.
write('blocks-os.img', Buffer.concat([osImage.subarray(0, 512), crypto.randomBytes(13 * 1024 * 1024 + 7)]));
const packedBlocks = run(['pack', '--chip', 'QV86', '--loader', 'loader.bin', '--os_image', 'blocks-os.img',
                          '--output', 'blocks.img', '--release_time', RELEASE]);
if (packedBlocks.status !== 0) throw new Error(`pack failed: ${packedBlocks.stdout}${packedBlocks.stderr}`);
const blocksFlipped = read('blocks.img');
blocksFlipped[9 * 1024 * 1024 + 5] ^= 0x01;
write('blocks-flipped.img', blocksFlipped);
const images = ['good.img', 'blocks.img', 'blocks-flipped.img', 'good.img.gz', 'good.img.zst', 'good.img.bz2', 'good.img.lz4',
    'good.img.xz', 'good.img.lzma', 'twice.img.xz',
    'flipped.img', 'truncated.img', 'short.img', 'long-trailer.img', 'no-digest.img',
    'not-an-image.img', 'empty.img', 'damaged.img.gz', 'damaged.img.xz', 'cut-in-os.img.gz',
    'cut-in-loader.img.gz'];

const browserPath = execFileSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).trim();
const profile = fs.mkdtempSync(path.join(scratch, 'profile-'));
const downloads = path.join(scratch, 'downloads');
fs.mkdirSync(downloads);
const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    `--user-data-dir=${profile}`];
if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
const browser = await puppeteer.launch({ executablePath: browserPath, headless: true, args,
                                         defaultViewport: { width: 1280, height: 900 } });
const page = await browser.newPage();
const cdp = await page.createCDPSession();
const begun = [];
cdp.on('Browser.downloadWillBegin', (e) => begun.push(e.suggestedFilename));
await cdp.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: downloads,
                                                 eventsEnabled: true });
const requests = [];
await page.setRequestInterception(true);
page.on('request', (request) => {
    requests.push(request.url());
    const url = request.url();
    if (url.startsWith('file:') || url.startsWith('blob:') || url.startsWith('data:')) request.continue();
    else request.abort();
});
const pageErrors = [];
page.on('pageerror', (error) => pageErrors.push(String(error)));
page.on('console', (message) => { if (message.type() === 'error') pageErrors.push(message.text()); });
const pageUrl = `file://${pagePath}`;
await page.goto(pageUrl, { waitUntil: 'load' });
await page.waitForSelector('body[data-ready="true"]', { timeout: 20000 });
await page.click('input[name="save"][value="download"]');

try {
    // Check: one row per image, in the order given, and verify's summary.
    const input = await page.$('#check-files');
    await input.uploadFile(...images.map((name) => path.join(scratch, name)));
    await page.waitForFunction((n) => document.querySelectorAll('tr.report').length === n,
                               { timeout: 60000 }, images.length);
    await page.waitForFunction((n) => document.querySelector('#verify-summary').textContent.startsWith(`${n} images`),
                               { timeout: 10000 }, images.length);
    const rows = await page.$$eval('tr.report', (trs) => trs.map((tr) => ({
        report: JSON.parse(tr.dataset.report), checked: tr.dataset.checked,
        lines: tr.nextElementSibling.querySelector('pre').textContent,
    })));
    images.forEach((name, i) => {
        const row = rows[i];
        const json = run(['info', '--update_image', name, '--json']);
        check(same(row.report, JSON.parse(json.stdout)), `info --json of ${name}`,
              shown(row.report, JSON.parse(json.stdout)));
        const text = run(['info', '--update_image', name]);
        const lines = (text.stdout + text.stderr).trimEnd();
        check(row.lines === lines, `info's lines of ${name}`, shown(row.lines, lines));
    });
    // info --pack_args: the words, or the line saying why no pack options rebuild the image;
    // a compressed image's when asked.
    await page.$$eval('button.read-pack-args', (buttons) => buttons.forEach((b) => b.click()));
    await page.waitForFunction((n) => document.querySelectorAll('pre.pack-args').length === n,
                               { timeout: 60000 }, images.length);
    const packArgs = await page.$$eval('pre.pack-args', (pres) => pres.map((pre) =>
        (pre.dataset.words ? JSON.parse(pre.dataset.words).join('\n') : pre.dataset.failure)));
    images.forEach((name, i) => {
        const cli = run(['info', '--update_image', name, '--pack_args']);
        const said = (cli.stdout + cli.stderr).trimEnd();
        check(packArgs[i] === said, `info --pack_args of ${name}`, shown(packArgs[i], said));
    });
    const verify = run(['verify', ...images]).stdout.trimEnd().split('\n');
    check(same(rows.map((row) => row.checked), verify.slice(0, -1)), "verify's line for each image",
          shown(rows.map((row) => row.checked), verify.slice(0, -1)));
    const summary = await page.$eval('#verify-summary', (p) => p.textContent);
    check(summary === verify.at(-1), "verify's summary", shown(summary, verify.at(-1)));
    await page.screenshot({ path: path.join(artefacts, 'check.png'), fullPage: true });
    // The README's picture (doc/web-page.png): the top of the same view.
    await page.setViewport({ width: 1380, height: 560 });
    await page.screenshot({ path: path.join(artefacts, 'readme.png') });
    await page.setViewport({ width: 1280, height: 900 });

    // A long check shows its progress with the rate and what is left, and stops on Cancel.
    {
        const big = path.join(scratch, 'big-os.img');
        fs.writeFileSync(big, osImage.subarray(0, 512));
        fs.truncateSync(big, 400 * 1024 * 1024);
        const made = run(['pack', '--chip', 'QV86', '--loader', 'loader.bin', '--os_image', 'big-os.img',
                          '--output', 'big.img', '--release_time', RELEASE]);
        fs.rmSync(big);
        check(made.status === 0, 'pack of a 400 MiB image', made.stdout);
        const rowsBefore = await page.$$eval('tr.report', (trs) => trs.length);
        await input.uploadFile(path.join(scratch, 'big.img'));
        // A report comes after each 16 MiB: Cancel is clicked within the first 100 MiB, with at
        // least 300 MiB of work left, whatever the machine's speed.
        await page.waitForFunction(() => /^Checking big\.img: (\d|[1-9]\d)\.\d MiB of 400\.0 MiB, .*MiB\/s, about \d+ s left/
            .test(document.querySelector('#progress-text').textContent), { timeout: 30000, polling: 'mutation' });
        const progress = await page.$eval('#progress-text', (p) => p.textContent);
        await page.click('#cancel');
        await page.screenshot({ path: path.join(artefacts, 'cancelled.png'), fullPage: false });
        await page.waitForFunction(() => !document.querySelector('#failure').hidden, { timeout: 30000 });
        const line = await page.$eval('#failure', (p) => p.textContent);
        const rowsAfter = await page.$$eval('tr.report', (trs) => trs.length);
        check(/^Checking big\.img: [\d.]+ (bytes|KiB|MiB) of 400\.0 MiB, /.test(progress), 'progress shows done, total, rate and time left', progress);
        check(line === 'cancelled' && rowsAfter === rowsBefore, 'Cancel stops the check with the line "cancelled"', line);
        fs.rmSync(path.join(scratch, 'big.img'));
    }

    // Take apart: each image's pieces, byte for byte, and the failure line of a damaged one.
    await page.click('.tab[data-view="unpack"]');
    // Chromium holds back some downloads a page starts after a pause since the click (its
    // limit on automatic downloads): the link stays on the page, and a user clicks it.
    const waitForDownloads = async (names, links) => {
        const asked = Date.now();
        while (!names.every((n) => begun.includes(n)) && Date.now() - asked < 3000) {
            await new Promise((r) => setTimeout(r, 50));
        }
        if (links && !names.every((n) => begun.includes(n))) {
            console.log(`(the download of ${names} did not start by itself: clicking its link)`);
            for (const link of await page.$$(links)) await link.click();
        }
        const deadline = Date.now() + 30000;
        for (;;) {
            const present = fs.readdirSync(downloads);
            if (names.every((n) => present.includes(n)) && !present.some((n) => n.endsWith('.crdownload'))) return;
            if (Date.now() > deadline) throw new Error(`downloads missing: ${names} (have ${present})`);
            await new Promise((r) => setTimeout(r, 100));
        }
    };
    const clearDownloads = () => {
        begun.length = 0;
        for (const n of fs.readdirSync(downloads)) fs.rmSync(path.join(downloads, n));
    };
    const unpackInPage = async (name, mask) => {
        clearDownloads();
        await (await page.$('#unpack-file')).uploadFile(path.join(scratch, name));
        await page.$$eval('.piece', (boxes, m) => boxes.forEach((b) => { b.checked = (m & Number(b.value)) !== 0; }), mask);
        await page.evaluate(() => { document.querySelector('#failure').hidden = true; document.querySelector('#unpack-downloads').replaceChildren(); });
        await page.click('#unpack-run');
        await page.waitForFunction(() => !document.querySelector('#failure').hidden ||
                                         document.querySelector('#unpack-downloads').children.length > 0,
                                   { timeout: 30000 });
        return page.$eval('#failure', (p) => (p.hidden ? null : p.textContent));
    };
    for (const name of ['good.img', 'good.img.zst', 'good.img.gz', 'good.img.xz', 'good.img.lzma',
                        'long-trailer.img', 'blocks.img']) {
        const out = path.join(scratch, `unpacked-${name}`);
        fs.mkdirSync(out);
        const cli = run(['unpack', '--update_image', name, '--output', out]);
        const failure = await unpackInPage(name, 7);
        if (cli.status !== 0) {
            check(failure === failureOf(cli), `unpack's failure line for ${name}`, shown(failure, failureOf(cli)));
            continue;
        }
        check(failure === null, `unpack of ${name} succeeds`, failure);
        const pieces = ['boot.bin', 'firmware.img', 'md5.bin'];
        await waitForDownloads(pieces, '#unpack-downloads a');
        for (const piece of pieces) {
            check(fs.readFileSync(path.join(downloads, piece)).equals(fs.readFileSync(path.join(out, piece))),
                  `unpack of ${name}: ${piece} is byte-identical`);
        }
    }
    {
        const failure = await unpackInPage('good.img', 2);
        check(failure === null, 'unpack of one piece succeeds', failure);
        check(await page.$eval('#work', (work) => getComputedStyle(work).display === 'none'),
              'the progress bar goes away when the work is done');
        await waitForDownloads(['firmware.img'], '#unpack-downloads a');
        check(same(fs.readdirSync(downloads), ['firmware.img']) &&
              fs.readFileSync(path.join(downloads, 'firmware.img')).equals(osImage),
              'unpack of firmware.img alone writes it alone, byte-identical');
    }
    await page.screenshot({ path: path.join(artefacts, 'unpack.png'), fullPage: true });
    for (const name of ['short.img', 'truncated.img', 'not-an-image.img', 'empty.img', 'damaged.img.gz',
                        'damaged.img.xz', 'cut-in-os.img.gz', 'cut-in-loader.img.gz']) {
        const out = path.join(scratch, `unpacked-${name}`);
        fs.mkdirSync(out);
        const cli = run(['unpack', '--update_image', name, '--output', out]);
        const failure = await unpackInPage(name, 7);
        check(cli.status !== 0 && failure === failureOf(cli), `unpack's failure line for ${name}`,
              shown(failure, failureOf(cli)));
    }
    await page.screenshot({ path: path.join(artefacts, 'unpack-failure.png'), fullPage: true });

    // Make: the image byte for byte with the same release time, and pack's refusals.
    await page.click('.tab[data-view="pack"]');
    const packInPage = async (chip, loader, os, time, nonAndroid) => {
        clearDownloads();
        await page.evaluate(() => { document.querySelector('#failure').hidden = true; document.querySelector('#pack-downloads').replaceChildren(); });
        await page.evaluate((c) => {
            const select = document.querySelector('#pack-chip');
            if (![...select.options].some((o) => o.value === c)) select.add(new Option(c, c));
            select.value = c;
        }, chip);
        await (await page.$('#pack-loader')).uploadFile(path.join(scratch, loader));
        await (await page.$('#pack-os')).uploadFile(path.join(scratch, os));
        await page.$eval('#pack-time', (field, t) => { field.value = t; }, time);
        await page.$eval('#pack-non-android', (box, v) => { box.checked = v; }, nonAndroid);
        await page.$eval('#pack-name', (field) => { field.value = 'made.img'; });
        await page.click('#pack-run');
        await page.waitForFunction(() => !document.querySelector('#failure').hidden ||
                                         document.querySelector('#pack-downloads').children.length > 0,
                                   { timeout: 30000 });
        return page.$eval('#failure', (p) => (p.hidden ? null : p.textContent));
    };
    const packCases = [
        ['QV86', 'loader.bin', 'os.img', RELEASE, false],
        ['qv86', 'loader.bin', 'os.img', '2031-12-31T23:59:59', true],
        ['QV86', 'flat.img', 'os.img', RELEASE, false],
        ['QV86', 'loader.bin', 'flat.img', RELEASE, false],
        ['QVFLAX', 'loader.bin', 'os.img', RELEASE, false],
        ['QVX', 'loader.bin', 'os.img', RELEASE, false],
        ['QV86', 'loader.bin', 'os.img', '2026-02-30T00:00:00', false],
    ];
    for (const [chip, loader, os, time, nonAndroid] of packCases) {
        const what = `pack --chip ${chip} --loader ${loader} --os_image ${os} --release_time ${time}${nonAndroid ? ' --non_android_os' : ''}`;
        const cliArgs = ['pack', '--chip', chip, '--loader', loader, '--os_image', os,
                         '--output', 'cli-made.img', '--release_time', time];
        if (nonAndroid) cliArgs.push('--non_android_os');
        fs.rmSync(path.join(scratch, 'cli-made.img'), { force: true });
        const cli = run(cliArgs);
        const failure = await packInPage(chip, loader, os, time, nonAndroid);
        if (cli.status !== 0) {
            const line = failureOf(cli) || cli.stderr.trimEnd().split('\n').at(-1).replace(/^tolvane pack: error: /, '');
            check(failure === line, `${what}: the failure line`, shown(failure, line));
            continue;
        }
        check(failure === null, `${what} succeeds`, failure);
        await waitForDownloads(['made.img'], '#pack-downloads a');
        check(fs.readFileSync(path.join(downloads, 'made.img')).equals(read('cli-made.img')),
              `${what}: the image is byte-identical`);
        if (chip === 'QV86') await page.screenshot({ path: path.join(artefacts, 'pack.png'), fullPage: true });
    }
    await page.screenshot({ path: path.join(artefacts, 'pack-failure.png'), fullPage: true });

    // Change: repack's image byte for byte, and its refusals.
    await page.click('.tab[data-view="repack"]');
    const repackInPage = async (image, chip, time, osType, accept) => {
        clearDownloads();
        await page.evaluate(() => { document.querySelector('#failure').hidden = true; document.querySelector('#repack-downloads').replaceChildren(); });
        await page.evaluate((c) => {
            const select = document.querySelector('#repack-chip');
            if (![...select.options].some((o) => o.value === c)) select.add(new Option(c, c));
            select.value = c;
        }, chip);
        await (await page.$('#repack-file')).uploadFile(path.join(scratch, image));
        await page.$eval('#repack-time', (field, t) => { field.value = t; }, time);
        await page.select('#repack-os-type', osType);
        await page.$eval('#repack-accept', (box, v) => { box.checked = v; }, accept);
        await page.$eval('#repack-name', (field) => { field.value = 'repacked.img'; });
        await page.click('#repack-run');
        await page.waitForFunction(() => !document.querySelector('#failure').hidden ||
                                         document.querySelector('#repack-downloads').children.length > 0,
                                   { timeout: 30000 });
        return page.$eval('#failure', (p) => (p.hidden ? null : p.textContent));
    };
    const repackCases = [
        // image, chip ('' keeps it), release time ('' keeps it), OS type, --accept_mismatch
        ['good.img', '', '', '', false],
        ['good.img', 'QV918A', '2031-12-31T23:59:59', 'other', false],
        ['good.img.zst', '', RELEASE, 'android', false],
        ['good.img.xz', 'qv86', '', 'other', false],
        ['flipped.img', '', '', '', false],
        ['flipped.img', '', '', '', true],
        ['blocks.img', 'QV918A', '', 'other', false],
        ['blocks-flipped.img', '', '', '', false],
        ['blocks-flipped.img', '', '', '', true],
        ['no-digest.img', '', '', '', false],
        ['good.img', 'QVFLAX', '', '', false],
        ['good.img.gz', 'QVFLAX', '', '', false],
        ['good.img', 'QVX', '', '', false],
        ['good.img', '', '2026-02-30T00:00:00', '', false],
        ['not-an-image.img', '', '', '', false],
        ['truncated.img', '', '', '', false],
        ['long-trailer.img', '', '', '', false],
        ['short.img', '', '', '', false],
        ['cut-in-os.img.gz', '', '', '', false],
        ['damaged.img.gz', '', '', '', false],
    ];
    for (const [image, chip, time, osType, accept] of repackCases) {
        const cliArgs = ['repack', '--update_image', image, '--output', 'cli-repacked.img'];
        if (chip) cliArgs.push('--chip', chip);
        if (time) cliArgs.push('--release_time', time);
        if (osType) cliArgs.push(osType === 'other' ? '--non_android_os' : '--android_os');
        if (accept) cliArgs.push('--accept_mismatch');
        const what = `tolvane ${cliArgs.join(' ')}`;
        fs.rmSync(path.join(scratch, 'cli-repacked.img'), { force: true });
        const cli = run(cliArgs);
        const failure = await repackInPage(image, chip, time, osType, accept);
        if (cli.status !== 0) {
            const line = failureOf(cli) || cli.stderr.trimEnd().split('\n').at(-1).replace(/^tolvane repack: error: /, '');
            check(failure === line, `${what}: the failure line`, shown(failure, line));
            continue;
        }
        check(failure === null, `${what} succeeds`, failure);
        await waitForDownloads(['repacked.img'], '#repack-downloads a');
        check(fs.readFileSync(path.join(downloads, 'repacked.img')).equals(read('cli-repacked.img')),
              `${what}: the image is byte-identical`);
    }
    await page.screenshot({ path: path.join(artefacts, 'repack.png'), fullPage: true });

    // Straight to disk, as Chromium's users save by default: the page served by a static web
    // server, and the file pickers answered with files of the origin's private file system,
    // which take the same writes as the files a user picks.
    {
        const server = http.createServer((request, response) => {
            if (request.url === '/') {
                response.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
                response.end(fs.readFileSync(pagePath));
            } else {
                response.writeHead(404).end();
            }
        });
        await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
        const served = `http://127.0.0.1:${server.address().port}/`;
        const disk = await browser.newPage();
        const diskRequests = [];
        await disk.setRequestInterception(true);
        disk.on('request', (request) => {
            const url = request.url();
            diskRequests.push(url);
            if (url === served || url.startsWith('blob:')) request.continue();
            else request.abort();
        });
        disk.on('pageerror', (error) => pageErrors.push(String(error)));
        await disk.goto(served, { waitUntil: 'load' });
        await disk.waitForSelector('body[data-ready="true"]', { timeout: 20000 });
        await disk.evaluate(() => {
            // As the browser's dialog does, the file is made when it is chosen.
            window.pickerCalls = 0;
            window.showSaveFilePicker = async ({ suggestedName }) => {
                window.pickerCalls++;
                return (await navigator.storage.getDirectory()).getFileHandle(suggestedName, { create: true });
            };
            window.showDirectoryPicker = async () => navigator.storage.getDirectory();
        });
        const onDisk = (names) => disk.evaluate(async (wanted) => {
            const directory = await navigator.storage.getDirectory();
            const digests = {};
            for (const name of wanted) {
                const file = await (await directory.getFileHandle(name)).getFile();
                const digest = await crypto.subtle.digest('SHA-256', await file.arrayBuffer());
                digests[name] = [...new Uint8Array(digest)].map((b) => b.toString(16).padStart(2, '0')).join('');
            }
            return digests;
        }, names);
        const sha256 = (file) => crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex');
        check(await disk.$eval('input[name="save"][value="disk"]', (r) => r.checked),
              'Chromium saves straight to disk by default');
        await disk.click('.tab[data-view="unpack"]');
        // A failure leaves no piece behind in the folder chosen.
        await (await disk.$('#unpack-file')).uploadFile(path.join(scratch, 'truncated.img'));
        await disk.click('#unpack-run');
        await disk.waitForFunction(() => !document.querySelector('#failure').hidden, { timeout: 30000 });
        await disk.waitForFunction(() => document.querySelector('#work').hidden, { timeout: 30000 });
        const left = await disk.evaluate(async () => {
            const names = [];
            for await (const name of (await navigator.storage.getDirectory()).keys()) names.push(name);
            return names;
        });
        check(left.length === 0, 'a failed unpack straight to disk leaves no file', left.join(', '));
        await (await disk.$('#unpack-file')).uploadFile(path.join(scratch, 'good.img.zst'));
        await disk.click('#unpack-run');
        await disk.waitForFunction(() => document.querySelector('#unpack-downloads').children.length === 3 ||
                                         !document.querySelector('#failure').hidden, { timeout: 30000 });
        const pieces = await onDisk(['boot.bin', 'firmware.img', 'md5.bin']);
        for (const [name, digest] of Object.entries(pieces)) {
            check(digest === sha256(path.join(scratch, 'unpacked-good.img.zst', name)),
                  `unpack straight to disk: ${name} is byte-identical`);
        }
        await disk.click('.tab[data-view="pack"]');
        await disk.select('#pack-chip', 'QV86');
        await (await disk.$('#pack-loader')).uploadFile(path.join(scratch, 'loader.bin'));
        await (await disk.$('#pack-os')).uploadFile(path.join(scratch, 'os.img'));
        await disk.$eval('#pack-time', (field, t) => { field.value = t; }, RELEASE);
        await disk.$eval('#pack-name', (field) => { field.value = 'disk.img'; });
        await disk.click('#pack-run');
        await disk.waitForFunction(() => document.querySelector('#pack-downloads').children.length > 0 ||
                                         !document.querySelector('#failure').hidden, { timeout: 30000 });
        const made = await onDisk(['disk.img']);
        check(made['disk.img'] === crypto.createHash('sha256').update(good).digest('hex'),
              'pack straight to disk: the image is byte-identical');
        await disk.screenshot({ path: path.join(artefacts, 'pack-to-disk.png'), fullPage: true });
        // A failed Make leaves the file chosen as it was: an old image untouched, no new file;
        // an image pack refuses asks for no file at all. A loader changed on disk after it was
        // chosen cannot be read: the browser's file is the one that was chosen.
        const namesOnDisk = () => disk.evaluate(async () => {
            const names = [];
            for await (const name of (await navigator.storage.getDirectory()).keys()) names.push(name);
            return names.sort();
        });
        const there = await namesOnDisk();
        const refusal = failureOf(run(['pack', '--chip', 'QVFLAX', '--loader', 'loader.bin',
                                       '--os_image', 'os.img', '--output', 'refused.img']));
        const failedMakes = [
            // chip, loader, output, the line, whether the dialog may open
            ['QVFLAX', 'loader.bin', 'refused.img', refusal, false],
            ['QV86', 'changing-loader.bin', 'disk.img', /^cannot read changing-loader\.bin: [^\n]+$/, true],
            ['QV86', 'changing-loader.bin', 'fresh.img', /^cannot read changing-loader\.bin: [^\n]+$/, true],
        ];
        for (const [chip, loader, output, said, asks] of failedMakes) {
            const what = `a failed Make of ${output} straight to disk`;
            write('changing-loader.bin', crypto.randomBytes(20011));
            await disk.evaluate(() => { document.querySelector('#failure').hidden = true; window.pickerCalls = 0; });
            await disk.evaluate((c) => {
                const select = document.querySelector('#pack-chip');
                if (![...select.options].some((o) => o.value === c)) select.add(new Option(c, c));
                select.value = c;
            }, chip);
            await (await disk.$('#pack-loader')).uploadFile(path.join(scratch, loader));
            // The browser takes the file's size and time when they are first asked for: then it
            // is changed.
            await disk.$eval('#pack-loader', (field) => field.files[0].size);
            fs.appendFileSync(path.join(scratch, 'changing-loader.bin'), 'changed');
            await disk.$eval('#pack-name', (field, name) => { field.value = name; }, output);
            await disk.evaluate(() => document.querySelector('#pack-downloads').replaceChildren());
            await disk.click('#pack-run');
            await disk.waitForFunction(() => (!document.querySelector('#failure').hidden ||
                                              document.querySelector('#pack-downloads').children.length > 0) &&
                                             document.querySelector('#work').hidden, { timeout: 30000 });
            const line = await disk.$eval('#failure', (p) => p.textContent);
            check(typeof said === 'string' ? line === said : said.test(line), `${what}: the failure line`,
                  shown(line, String(said)));
            const left = await namesOnDisk();
            check(same(left, there), `${what} leaves the files that were there, and no other`,
                  shown(left, there));
            check(asks || await disk.evaluate(() => window.pickerCalls) === 0,
                  `${what}: an image pack refuses asks for no file`);
        }
        // Cancelled while it writes, a Make leaves no file either.
        {
            const big = path.join(scratch, 'big-os.img');
            fs.writeFileSync(big, osImage.subarray(0, 512));
            fs.truncateSync(big, 400 * 1024 * 1024);
            await disk.evaluate(() => { document.querySelector('#failure').hidden = true; });
            await disk.select('#pack-chip', 'QV86');
            await (await disk.$('#pack-loader')).uploadFile(path.join(scratch, 'loader.bin'));
            await (await disk.$('#pack-os')).uploadFile(big);
            await disk.$eval('#pack-name', (field) => { field.value = 'cancelled.img'; });
            await disk.click('#pack-run');
            // A report comes after each 16 MiB: Cancel is clicked with most of the work left.
            await disk.waitForFunction(() => /^Making cancelled\.img: (\d|[1-9]\d)\.\d MiB of 400\.0 MiB/
                .test(document.querySelector('#progress-text').textContent), { timeout: 30000, polling: 'mutation' });
            await disk.click('#cancel');
            await disk.waitForFunction(() => !document.querySelector('#failure').hidden &&
                                             document.querySelector('#work').hidden, { timeout: 30000 });
            const line = await disk.$eval('#failure', (p) => p.textContent);
            const left = await namesOnDisk();
            check(line === 'cancelled' && same(left, there),
                  'a Make straight to disk cancelled while it writes leaves no file', shown(left, there));
            fs.rmSync(big);
        }
        const kept = await onDisk(['disk.img']);
        check(kept['disk.img'] === crypto.createHash('sha256').update(good).digest('hex'),
              'a failed Make onto an image leaves the old image as it was');
        const elsewhere = diskRequests.filter((url) => url !== served && !url.startsWith('blob:'));
        check(elsewhere.length === 0, 'the served page makes no request once loaded', elsewhere.join('\n'));
        await disk.close();
        server.close();
    }

    check(pageErrors.length === 0, 'the page reports no error', pageErrors.join('\n'));
    const outside = requests.filter((url) => url !== pageUrl && !url.startsWith('blob:') && !url.startsWith('data:'));
    check(outside.length === 0, 'the page makes no request once loaded', outside.join('\n'));
} finally {
    await browser.close();
}
if (failures > 0) {
    console.log(`${failures} check(s) failed`);
    process.exit(1);
}
