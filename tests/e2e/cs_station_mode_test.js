// The station mode of the test central system (tests/ocpp/cs.js --station):
// a charge point boots, its idTags are checked against the list, every
// request gets an answer that passes the strict schemas, and every frame is
// in the log, both ways. With --log-size the log is bounded: it is moved
// aside in whole lines and only the newest moved-aside files are kept.
// Exits 0 when all holds.
'use strict';
const path = require('path');
const fs = require('fs');
const os = require('os');
const {spawn} = require('child_process');
const readline = require('readline');
const {RPCClient} = require(path.join(process.argv[2], 'node_modules', 'ocpp-rpc'));

const top = fs.mkdtempSync(path.join(os.tmpdir(), 'cs_station.'));
let failed = 0;
const check = (ok, what) => { if (!ok) { failed++; console.error('FAILED: ' + what); } };

// A central system in station mode logging to <dir>/<file>; resolves with
// the process and its port once it listens.
function startCs(log, extra) {
  const cs = spawn(process.execPath, [path.join(process.argv[2], 'tests/ocpp/cs.js'), '--port', '0',
                                      '--station', log, ...extra], {stdio: ['pipe', 'pipe', 'inherit']});
  return new Promise((resolve, reject) => {
    cs.on('exit', (code) => reject(new Error(`cs.js ended (${code})`)));
    readline.createInterface({input: cs.stdout}).on('line', (line) => {
      const ev = JSON.parse(line);
      if (ev.ev === 'listening') resolve({cs, port: ev.port});
    });
  });
}

// Waits until the condition holds (the log is written as the frames come).
async function until(cond, what) {
  for (let i = 0; i < 3000 && !cond(); i++) await new Promise((r) => setTimeout(r, 20));
  check(cond(), 'in time: ' + what);
}

const read = (f) => { try { return fs.readFileSync(f, 'utf8'); } catch (e) { return ''; } };

async function answersAndLogsEveryFrame() {
  const log = path.join(top, 'ocpp.log');
  const {cs, port} = await startCs(log, ['--tags', 'GOOD1,GOOD2']);
  const cp = new RPCClient({endpoint: `ws://127.0.0.1:${port}/ocpp`, identity: '7J2001000001',
                            protocols: ['ocpp1.6'], strictMode: true});
  try {
    await cp.connect();
    const boot = await cp.call('BootNotification', {chargePointVendor: 'KORVANTA', chargePointModel: '7J'});
    check(boot.status === 'Accepted', 'boot accepted');
    const cases = [['GOOD1', 'Accepted'], ['GOOD2', 'Accepted'], ['UNKNOWN', 'Invalid']];
    for (const [tag, want] of cases) {
      const a = await cp.call('Authorize', {idTag: tag});
      check(a.idTagInfo.status === want, `Authorize ${tag}: ${a.idTagInfo.status}`);
    }
    const start = await cp.call('StartTransaction', {connectorId: 1, idTag: 'GOOD1', meterStart: 100,
                                                     timestamp: new Date().toISOString()});
    check(Number.isInteger(start.transactionId) && start.idTagInfo.status === 'Accepted', 'start accepted');
    const bad = await cp.call('StartTransaction', {connectorId: 2, idTag: 'NOPE', meterStart: 0,
                                                   timestamp: new Date().toISOString()});
    check(bad.idTagInfo.status === 'Invalid', 'start with an unknown tag refused');
    // Requests without a reply of their own get an empty one.
    await cp.call('StatusNotification', {connectorId: 1, errorCode: 'NoError', status: 'Charging'});
    await cp.call('MeterValues', {connectorId: 1, transactionId: start.transactionId,
                                  meterValue: [{timestamp: new Date().toISOString(), sampledValue: [{value: '120'}]}]});
    await cp.call('StopTransaction', {transactionId: start.transactionId, meterStop: 220,
                                      timestamp: new Date().toISOString(), idTag: 'GOOD1'});
    await cp.call('Heartbeat', {});
    await cp.close();
  } catch (e) {
    check(false, 'call failed: ' + e.message);
  }
  await until(() => read(log).includes('7J2001000001 closed'), 'the close logged');
  const text = read(log);
  for (const want of ['7J2001000001 connected', '> call ', ' BootNotification {"chargePointVendor":"KORVANTA"',
                      '< result ', '"status":"Invalid"', ' StopTransaction {', ' Heartbeat {}',
                      '7J2001000001 closed']) {
    check(text.includes(want), `log holds ${want}`);
  }
  check(!text.includes('schema violation'), 'no schema violation');
  check((text.match(/ > call /g) || []).length === 10, 'ten calls logged');
  check((text.match(/ < result /g) || []).length === 10, 'ten results logged');
  check(fs.readdirSync(top).length === 1, 'no file moved aside without --log-size');
  if (failed) console.error(text);
  cs.kill();
}

// The bounded log: each case's central system gets `calls` DataTransfer
// calls (numbered, with `data` characters each) from one charge point.
async function boundedLogKeepsWholeLinesAndTheNewestFiles() {
  const line = /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} 7J2001000001 (connected|closed|[<>] (call|result) .*)$/;
  const earlier = '2026-12-16 09:00:00.000 7J2001000001 > call 0 Heartbeat {}\n';
  const cases = [
    {what: 'many frames, two files kept', size: 1024, keep: 2, calls: 40, data: 50},
    {what: 'the default count kept', size: 1024, keep: undefined, calls: 40, data: 50},
    {what: 'no file kept', size: 1024, keep: 0, calls: 20, data: 50},
    {what: 'a frame longer than the size', size: 1024, keep: 4, calls: 3, data: 3000},
    {what: 'an earlier log past the size', size: 1024, keep: 4, calls: 1, data: 10, before: earlier.repeat(30)},
    {what: 'an earlier log below the size', size: 4096, keep: 4, calls: 1, data: 10, before: earlier},
  ];
  for (const c of cases) {
    const dir = fs.mkdtempSync(path.join(top, 'bounded.'));
    const current = path.join(dir, 'current');
    if (c.before) fs.writeFileSync(current, c.before);
    const extra = ['--log-size', String(c.size)];
    if (c.keep !== undefined) extra.push('--log-keep', String(c.keep));
    const {cs, port} = await startCs(current, extra);
    const cp = new RPCClient({endpoint: `ws://127.0.0.1:${port}/ocpp`, identity: '7J2001000001',
                              protocols: ['ocpp1.6'], strictMode: true});
    try {
      await cp.connect();
      for (let i = 0; i < c.calls; i++)
        await cp.call('DataTransfer', {vendorId: 'sim', messageId: `m${i}`, data: 'x'.repeat(c.data)});
      await cp.close();
    } catch (e) {
      check(false, `${c.what}: call failed: ${e.message}`);
    }
    await until(() => read(current).includes('7J2001000001 closed'), `${c.what}: the close logged`);
    cs.kill();
    const aside = fs.readdirSync(dir).filter((n) => n !== 'current').sort();
    check(aside.every((n) => /^@[0-9a-f]{24}\.s$/.test(n)), `${c.what}: moved-aside names ${aside}`);
    check(aside.length <= (c.keep === undefined ? 4 : c.keep), `${c.what}: ${aside.length} files kept`);
    const files = [...aside, 'current'].map((n) => read(path.join(dir, n)));
    for (const [i, text] of files.entries()) {
      const lines = text.split('\n');
      check(lines.pop() === '', `${c.what}: file ${i} ends with a whole line`);
      // Only a file of a single line (or the earlier log, as it was) is ever past the size.
      check(text.length <= c.size || lines.length === 1 || text === c.before, `${c.what}: file ${i} has ${text.length} bytes`);
      check(lines.every((l) => l === earlier.trim() || line.test(l)), `${c.what}: file ${i} has whole lines`);
    }
    // Oldest first, the kept files hold the newest frames in order, to the last.
    const all = files.join('');
    const ids = [...all.matchAll(/ > call \S+ DataTransfer \{"vendorId":"sim","messageId":"m(\d+)"/g)].map((m) => +m[1]);
    // (Without a kept file the last call may be gone with the file it was in.)
    check((c.keep === 0 || (ids.length > 0 && ids[ids.length - 1] === c.calls - 1)) &&
          ids.every((id, i) => i === 0 || id === ids[i - 1] + 1), `${c.what}: the newest calls in order: ${ids}`);
    if (c.before && c.before.length > c.size && c.keep) {
      check(files[0] === c.before, `${c.what}: the earlier log moved aside as it was`);
      check(!files[files.length - 1].includes(earlier), `${c.what}: current starts afresh`);
    }
    if (c.before && c.before.length <= c.size) check(files[files.length - 1].startsWith(c.before), `${c.what}: appended to`);
    if (failed) console.error(c.what, aside, files.map((f) => f.length));
  }
}

(async () => {
  try {
    await answersAndLogsEveryFrame();
    await boundedLogKeepsWholeLinesAndTheNewestFiles();
  } catch (e) {
    check(false, e.stack);
  }
  fs.rmSync(top, {recursive: true, force: true});
  process.exit(failed ? 1 : 0);
})();
