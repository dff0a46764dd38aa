// The station mode of cs.js (--station <log file>): the central system of the
// simulated station. It accepts every charge point, authorizes the idTags of
// --tags (default below) and refuses others as "Invalid", answers every
// request, and writes every frame, both ways, as one readable line to the
// log file:
//   2026-12-14 21:03:05.123 7J2001000001 > call 1 BootNotification {...}
//   2026-12-14 21:03:05.140 7J2001000001 < result 1 {...}
// ">" is what the charge point sent, "<" what the central system sent.
// With --log-size <bytes> [--log-keep <n>] the log is bounded as the station's
// log daemon bounds a program's log: a line that would take the file past
// that size first moves it aside, in its folder, as @<TAI64N label>.s, and
// the oldest moved-aside files beyond n (default 4) are deleted.
'use strict';
const fs = require('fs');
const path = require('path');

// The simulated cards, and the tag the station's Modbus master starts its sessions with.
const DEFAULT_TAGS = 'SIM1,SIM2,SIM3,04A1B2C3D4E5F6,7E0B91C4';

module.exports = function stationMode(args) {
  const tags = new Set(String(args.tags || DEFAULT_TAGS).split(',').filter((t) => t));
  const file = args.station;
  const dir = path.dirname(file);
  const limit = Number(args['log-size'] || 0);
  const keep = args['log-keep'] === undefined ? 4 : Number(args['log-keep']);
  if (!Number.isSafeInteger(limit) || limit < 0 || !Number.isSafeInteger(keep) || keep < 0)
    throw new Error('--log-size and --log-keep take a count of bytes and of files');
  let log = fs.openSync(file, 'a');
  let size = fs.fstatSync(log).size;
  const stamp = () => new Date().toISOString().replace('T', ' ').replace('Z', '');

  // The name a file moved aside now gets: its TAI64N label, so that the
  // names sort in the order the files were moved aside.
  let lastLabel = '';
  function label() {
    const ms = Date.now();
    let l = (2n ** 62n + 10n + BigInt(Math.floor(ms / 1000))).toString(16).padStart(16, '0') +
      ((ms % 1000) * 1000000).toString(16).padStart(8, '0');
    if (l <= lastLabel) l = lastLabel.slice(0, 16) + (parseInt(lastLabel.slice(16), 16) + 1).toString(16).padStart(8, '0');
    lastLabel = l;
    return l;
  }

  function rotate() {
    fs.closeSync(log);
    fs.renameSync(file, path.join(dir, `@${label()}.s`));
    const old = fs.readdirSync(dir).filter((n) => /^@[0-9a-f]{24}\.s$/.test(n)).sort();
    for (const n of old.slice(0, Math.max(0, old.length - keep))) fs.rmSync(path.join(dir, n), {force: true});
    log = fs.openSync(file, 'a');
    size = 0;
  }

  function write(line) {
    const bytes = Buffer.from(line);
    if (limit && size > 0 && size + bytes.length > limit) rotate();
    fs.writeSync(log, bytes);
    size += bytes.length;
  }

  function frame(identity, inbound, text) {
    let line;
    try {
      const m = JSON.parse(String(text));
      if (m[0] === 2) line = `call ${m[1]} ${m[2]} ${JSON.stringify(m[3])}`;
      else if (m[0] === 3) line = `result ${m[1]} ${JSON.stringify(m[2])}`;
      else if (m[0] === 4) line = `error ${m[1]} ${m[2]} ${JSON.stringify(m[3])} ${JSON.stringify(m[4])}`;
      else line = `frame ${String(text)}`;
    } catch (e) {
      line = `unreadable ${JSON.stringify(String(text).slice(0, 500))}`;
    }
    write(`${stamp()} ${identity} ${inbound ? '>' : '<'} ${line}\n`);
  }

  function note(identity, what) { write(`${stamp()} ${identity} ${what}\n`); }

  const idTagInfo = (idTag) => ({status: tags.has(idTag) ? 'Accepted' : 'Invalid'});
  let txid = 0;
  // Replies of the station mode; requests not listed get an empty object,
  // the reply of every other charge-point request of OCPP 1.6.
  const replies = {
    BootNotification: (now) => ({status: 'Accepted', currentTime: now(), interval: 300}),
    Heartbeat: (now) => ({currentTime: now()}),
    Authorize: (now, p) => ({idTagInfo: idTagInfo(p.idTag)}),
    StartTransaction: (now, p) => ({transactionId: ++txid, idTagInfo: idTagInfo(p.idTag)}),
    StopTransaction: (now, p) => (p.idTag ? {idTagInfo: idTagInfo(p.idTag)} : {}),
    DataTransfer: () => ({status: 'Accepted'}),
    SignCertificate: () => ({status: 'Accepted'}),
  };

  return {
    // Hooks a new client's frames into the log.
    client(client) {
      note(client.identity, 'connected');
      client.on('message', (e) => frame(client.identity, !e.outbound, e.message));
      client.on('strictValidationFailure', (e) =>
        note(client.identity, `schema violation in ${e.method}: ${e.error && e.error.message}`));
      client.on('close', () => note(client.identity, 'closed'));
    },
    // The reply to a request, or undefined when the normal path answers.
    reply(method, params, now) {
      if (!txid) txid = Math.floor(Date.now() / 1000) % 1000000;
      const r = replies[method];
      return r ? r(now, params || {}) : {};
    },
  };
};
