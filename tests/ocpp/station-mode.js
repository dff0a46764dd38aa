// The station mode of cs.js (--station <log file>): the central system of the
// simulated station. It accepts every charge point, authorizes the idTags of
// --tags (default below) and refuses others as "Invalid", answers every
// request, and writes every frame, both ways, as one readable line to the
// log file:
//   2026-12-14 21:03:05.123 7J2001000001 > call 1 BootNotification {...}
//   2026-12-14 21:03:05.140 7J2001000001 < result 1 {...}
// ">" is what the charge point sent, "<" what the central system sent.
'use strict';
const fs = require('fs');

// The simulated cards, and the tag the station's Modbus master starts its sessions with.
const DEFAULT_TAGS = 'SIM1,SIM2,SIM3,04A1B2C3D4E5F6,7E0B91C4';

module.exports = function stationMode(args) {
  const tags = new Set(String(args.tags || DEFAULT_TAGS).split(',').filter((t) => t));
  const log = fs.openSync(args.station, 'a');
  const stamp = () => new Date().toISOString().replace('T', ' ').replace('Z', '');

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
    fs.writeSync(log, `${stamp()} ${identity} ${inbound ? '>' : '<'} ${line}\n`);
  }

  function note(identity, what) { fs.writeSync(log, `${stamp()} ${identity} ${what}\n`); }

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
