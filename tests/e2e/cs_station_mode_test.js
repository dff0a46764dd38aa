// The station mode of the test central system (tests/ocpp/cs.js --station):
// a charge point boots, its idTags are checked against the list, every
// request gets an answer that passes the strict schemas, and every frame is
// in the log, both ways. Exits 0 when all holds.
'use strict';
const path = require('path');
const fs = require('fs');
const os = require('os');
const {spawn} = require('child_process');
const readline = require('readline');
const {RPCClient} = require(path.join(process.argv[2], 'node_modules', 'ocpp-rpc'));

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'cs_station.'));
const log = path.join(dir, 'ocpp.log');
const cs = spawn(process.execPath, [path.join(process.argv[2], 'tests/ocpp/cs.js'), '--port', '0',
                                    '--station', log, '--tags', 'GOOD1,GOOD2'], {stdio: ['pipe', 'pipe', 'inherit']});
let failed = 0;
const check = (ok, what) => { if (!ok) { failed++; console.error('FAILED: ' + what); } };

readline.createInterface({input: cs.stdout}).on('line', async (line) => {
  const ev = JSON.parse(line);
  if (ev.ev !== 'listening') return;
  const cp = new RPCClient({endpoint: `ws://127.0.0.1:${ev.port}/ocpp`, identity: '7J2001000001',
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
  await new Promise((r) => setTimeout(r, 300));
  const text = fs.readFileSync(log, 'utf8');
  for (const want of ['7J2001000001 connected', '> call ', ' BootNotification {"chargePointVendor":"KORVANTA"',
                      '< result ', '"status":"Invalid"', ' StopTransaction {', ' Heartbeat {}',
                      '7J2001000001 closed']) {
    check(text.includes(want), `log holds ${want}`);
  }
  check(!text.includes('schema violation'), 'no schema violation');
  check((text.match(/ > call /g) || []).length === 10, 'ten calls logged');
  check((text.match(/ < result /g) || []).length === 10, 'ten results logged');
  if (failed) console.error(text);
  cs.kill();
  fs.rmSync(dir, {recursive: true, force: true});
  process.exit(failed ? 1 : 0);
});
