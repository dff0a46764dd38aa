// A test central system: ocpp-rpc as an OCPP 1.6J server in strict schema
// mode. Arguments: --port N [--password P] [--tls cert,key[,ca]]
// [--request-cert] [--call-timeout ms] (how long a call of ours waits for
// the station's answer, 3000 by default). Standard output: one JSON line per event ("listening",
// "connected", "refused", "call" (every frame we received as a call),
// "result", "error", "closed" (with the WebSocket close code), "strictValidationFailure", "badMessage",
// "applied" once a reply or delay command holds).
// Standard input: one JSON command a line:
//   {"reply":{"BootNotification":{"status":"Pending","interval":5}}}  canned reply
//   {"reply":{"Heartbeat":"none"}}      no reply;  "error": a CALLERROR;
//                                       "close": no reply, every connection
//                                       closed as the call arrives (then
//                                       listening again at once)
//   {"reply":{"StartTransaction":"error"},"times":1}  a canned reply for the
//                                       next call(s) only, then the default
//   {"reply":{"Heartbeat":{"$raw":"[3,\"$ID\",$NEST]","nest":9}}}  a raw reply
//                                       frame ($ID: the call's id; $NEST: n
//                                       nested empty arrays; $OPEN: n "[")
//   {"delay":{"DataTransfer":30}}       answer that action 30 ms late
//   {"call":"Reset","params":{"type":"Soft"}}  a call to every client
//   {"raw":"[2,\"1\",\"Reset\",{}]"}   a raw frame to every client ("nest": n
//                                       expands $NEST and $OPEN as above); the
//                                       answer to a raw CALL shows as
//                                       {"ev":"rawAnswer","frame":...}
//   {"close":true} / {"reopen":true}  stop / start listening (clients closed)
// --station <log file> [--tags a,b]: the simulated station's central system
// (station-mode.js): frames logged readably, idTags checked.
'use strict';
const {RPCServer, createRPCError, NOREPLY} = require('ocpp-rpc');
const fs = require('fs');
const plainHttp = require('http');
const https = require('https');
const readline = require('readline');

const args = {};
for (let i = 2; i < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
if (process.argv.includes('--request-cert')) args['request-cert'] = true;
let port = Number(args.port || 0);
const out = (o) => process.stdout.write(JSON.stringify(o) + '\n');
const station = args.station ? require('./station-mode.js')(args) : null;

let txid = 1000;
const now = () => new Date().toISOString().replace(/\.\d+Z$/, 'Z');
const canned = {};
const cannedTimes = {};  // calls a canned reply still holds for, when limited
const delays = {};
const defaults = {
  BootNotification: () => ({status: 'Accepted', currentTime: now(), interval: 300}),
  Heartbeat: () => ({currentTime: now()}),
  Authorize: () => ({idTagInfo: {status: 'Accepted'}}),
  StartTransaction: () => ({transactionId: ++txid, idTagInfo: {status: 'Accepted'}}),
  StopTransaction: () => ({idTagInfo: {status: 'Accepted'}}),
  DataTransfer: () => ({status: 'Accepted'}),
  SignCertificate: () => ({status: 'Accepted'}),
};

// A frame text with $ID, $NEST and $OPEN put in.
const expand = (text, id, n) => text.replace(/\$ID/g, id || '').replace(/\$NEST/g, '['.repeat(n || 0) + ']'.repeat(n || 0))
  .replace(/\$OPEN/g, '['.repeat(n || 0));

// Ids of the raw CALLs sent: their answers are no bad messages.
const rawIds = new Set();

let server = null;
let http = null;
const clients = new Set();

function makeServer() {
  const s = new RPCServer({protocols: ['ocpp1.6'], strictMode: true,
                           callTimeoutMs: Number(args['call-timeout'] || 3000)});
  s.auth((accept, reject, hs) => {
    const pw = hs.password ? hs.password.toString() : null;
    const info = {ev: 'connected', identity: hs.identity, endpoint: hs.endpoint, password: pw,
                  authorization: hs.headers.authorization ? 'basic' : null,
                  tls: !!(hs.request.socket && hs.request.socket.encrypted),
                  clientCert: !!(hs.request.socket && hs.request.socket.authorized &&
                                 hs.request.socket.getPeerCertificate && hs.request.socket.getPeerCertificate().subject)};
    if (args.password !== undefined && pw !== args.password) {
      out({...info, ev: 'refused'});
      reject(401);
      return;
    }
    out(info);
    accept();
  });
  s.on('client', (client) => {
    clients.add(client);
    if (station) station.client(client);
    client.on('strictValidationFailure', (e) => out({ev: 'strictValidationFailure', method: e.method,
                                                     error: String(e.error && e.error.message)}));
    client.on('badMessage', (e) => {
      const text = e.buffer.toString();
      let f = null;
      try { f = JSON.parse(text); } catch (x) { f = null; }
      if (Array.isArray(f) && (f[0] === 3 || f[0] === 4) && rawIds.has(String(f[1]))) {
        out({ev: 'rawAnswer', frame: text});
        return;
      }
      out({ev: 'badMessage', error: String(e.error && e.error.message), buffer: text.slice(0, 200)});
    });
    client.on('close', (e) => { clients.delete(client); out({ev: 'closed', identity: client.identity, code: e && e.code}); });
    client.on('callResult', (e) => { if (!e.outbound) out({ev: 'result', method: e.method, result: e.result}); });
    client.on('callError', (e) => { if (!e.outbound) out({ev: 'error', method: e.method}); });
    client.handle(async ({messageId, method, params, reply}) => {
      out({ev: 'call', identity: client.identity, method, params});
      if (delays[method]) await new Promise((r) => setTimeout(r, delays[method]));
      const c = canned[method];
      if (cannedTimes[method] !== undefined && --cannedTimes[method] <= 0) {
        delete canned[method];
        delete cannedTimes[method];
      }
      if (c === 'none') return NOREPLY;
      if (c === 'close') {
        // As {"close":true} and {"reopen":true} at once.
        setImmediate(async () => {
          await close();
          await listen();
        });
        return NOREPLY;
      }
      if (c === 'error') throw createRPCError('InternalError', 'canned error');
      if (c && typeof c === 'object' && typeof c.$raw === 'string') {
        client.sendRaw(expand(c.$raw, messageId, c.nest));
        return NOREPLY;
      }
      if (c !== undefined) return typeof c === 'object' && c.currentTime === 'now' ? {...c, currentTime: now()} : c;
      if (station) return station.reply(method, params, now);
      return defaults[method] ? defaults[method]() : {};
    });
  });
  return s;
}

async function listen() {
  server = makeServer();
  if (args.tls) {
    const [cert, key, ca] = args.tls.split(',');
    http = https.createServer({cert: fs.readFileSync(cert), key: fs.readFileSync(key),
                               ca: ca ? fs.readFileSync(ca) : undefined,
                               requestCert: !!args['request-cert'], rejectUnauthorized: !!args['request-cert']});
  } else {
    // What ocpp-rpc's own listen makes, with its failure to listen caught.
    http = plainHttp.createServer({noDelay: true}, (req, res) => {
      res.statusCode = 404;
      res.end();
    });
  }
  http.on('upgrade', server.handleUpgrade);
  await new Promise((resolve, reject) => {
    http.once('error', reject);
    http.listen(port, '127.0.0.1', () => {
      http.off('error', reject);
      resolve();
    });
  });
  // A reopened server listens on the same port.
  port = http.address().port;
  out({ev: 'listening', port});
}

async function close() {
  const s = server;
  server = null;
  if (!s) return;
  await s.close({code: 1001, force: true});
  if (http) await new Promise((r) => http.close(r));
  out({ev: 'stopped'});
}

readline.createInterface({input: process.stdin}).on('line', async (line) => {
  let cmd;
  try { cmd = JSON.parse(line); } catch (e) { out({ev: 'bad command'}); return; }
  if (cmd.reply) {
    Object.assign(canned, cmd.reply);
    for (const k of Object.keys(cmd.reply)) {
      if (cmd.times) cannedTimes[k] = cmd.times;
      else delete cannedTimes[k];
    }
  }
  if (cmd.delay) Object.assign(delays, cmd.delay);
  if (cmd.reply || cmd.delay) out({ev: 'applied'});
  if (cmd.call) for (const c of clients) c.call(cmd.call, cmd.params || {}).then(
      (r) => out({ev: 'answer', method: cmd.call, result: r}), (e) => out({ev: 'no answer', method: cmd.call, error: String(e.message)}));
  if (cmd.raw) {
    const text = expand(cmd.raw, '', cmd.nest);
    const m = /^\[\s*2\s*,\s*"((?:[^"\\]|\\.)*)"/.exec(text);
    if (m) rawIds.add(JSON.parse('"' + m[1] + '"'));
    for (const c of clients) c.sendRaw(text);
  }
  if (cmd.close) await close();
  if (cmd.reopen) await listen();
});
// A port it cannot take: one line naming it and why, exit 1.
listen().catch((e) => {
  const why = e.code === 'EADDRINUSE' ? 'address already in use' : e.message;
  process.stderr.write(`cs.js: cannot listen on 127.0.0.1:${port}: ${why}\n`);
  process.exit(1);
});
