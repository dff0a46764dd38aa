// A central system speaking OCPP 1.6 over SOAP 1.2 (npm soap), serving the
// unmodified CentralSystemService WSDL on 127.0.0.1. Every call is logged
// on standard output as one JSON line; standard input takes JSON lines
// that script the replies:
//   {"reply":{"BootNotification":{...}}}  the reply of an operation from now on
//   {"fault":{"Authorize":2}}             the next 2 calls of it get a SOAP fault
// Usage: node cs_soap.js --wsdl <file> [--port n] [--dump dir]   (port 0: any
// free port; with --dump every request's XML is written to dir/<n>.xml and
// logged as {"ev":"received","file":...})
'use strict';
const http = require('http');
const fs = require('fs');
const path = require('path');
const readline = require('readline');
const soap = require(path.join(__dirname, '..', '..', '..', '..', 'node_modules', 'soap'));

const argv = process.argv.slice(2);
const opt = (name, def) => {
  const i = argv.indexOf(name);
  return i >= 0 ? argv[i + 1] : def;
};
const wsdl = fs.readFileSync(opt('--wsdl'), 'utf8');
const port = Number(opt('--port', '0'));
const dump = opt('--dump', '');
let received = 0;

const log = (o) => process.stdout.write(JSON.stringify(o) + '\n');
let tid = 100;
const now = () => new Date().toISOString();
const replies = {
  BootNotification: () => ({ status: 'Accepted', currentTime: now(), interval: 30 }),
  Heartbeat: () => ({ currentTime: now() }),
  Authorize: () => ({ idTagInfo: { status: 'Accepted' } }),
  StartTransaction: () => ({ transactionId: ++tid, idTagInfo: { status: 'Accepted' } }),
  StopTransaction: () => ({ idTagInfo: { status: 'Accepted' } }),
  StatusNotification: () => ({}),
  MeterValues: () => ({}),
  FirmwareStatusNotification: () => ({}),
  DiagnosticsStatusNotification: () => ({}),
  DataTransfer: () => ({ status: 'Accepted' }),
};
const faults = {};

const service = {};
for (const op of Object.keys(replies)) {
  service[op] = (args, cb, headers, req) => {
    const http = { encoding: req.headers['content-encoding'] || '', length: req.headers['content-length'] || '' };
    log({ ev: 'call', method: op, args, headers, http });
    if (faults[op] > 0) {
      faults[op] -= 1;
      throw { Fault: { Code: { Value: 'soap:Sender' }, Reason: { Text: 'scripted fault' }, statusCode: 500 } };
    }
    return replies[op]();
  };
}

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  let cmd;
  try {
    cmd = JSON.parse(line);
  } catch (e) {
    log({ ev: 'bad_command', line });
    return;
  }
  for (const [op, r] of Object.entries(cmd.reply || {})) {
    replies[op] = () => {
      const v = JSON.parse(JSON.stringify(r));
      if (v.currentTime === 'now') v.currentTime = now();
      return v;
    };
  }
  for (const [op, n] of Object.entries(cmd.fault || {})) faults[op] = n;
  log({ ev: 'command', cmd });
});

const server = http.createServer((req, res) => {
  res.statusCode = 404;
  res.end();
});
server.listen(port, '127.0.0.1', () => {
  const s = soap.listen(server, {
    path: '/Ocpp/CentralSystemService/',
    services: { CentralSystemService: { CentralSystemServiceSoap12: service } },
    xml: wsdl,
    forceSoap12Headers: true,
    enableChunkedEncoding: false,
  });
  s.log = (type, data) => {
    if (type === 'received' && dump) {
      received += 1;
      const file = path.join(dump, received + '.xml');
      fs.writeFileSync(file, String(data));
      log({ ev: 'received', file });
    }
    if (type === 'error') log({ ev: 'error', data: String(data).slice(0, 500) });
  };
  log({ ev: 'listening', port: server.address().port });
});
