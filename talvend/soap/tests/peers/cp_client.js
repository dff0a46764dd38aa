// The central system's side of a charge-point call (npm soap client on the
// unmodified ChargePointService WSDL): one operation, its result or fault
// as one JSON line on standard output, then the raw reply.
// Usage: node cp_client.js --wsdl <file> --url <endpoint> --op <Operation>
//        [--args <json>] [--identity <chargeBoxIdentity>] [--ns <cp namespace>] [--no-wsa]
//
// Served mode, for tests that make many calls: the WSDL is read once, then
// every line of standard input is one call, a JSON object
//   {"op":..., "args":"<json text>", "url":..., "identity":<text or null>,
//    "ns":<text or null>, "wsa":true|false, "out":"<file>"}
// and what the one-shot mode prints for it is written to "out" (a temporary
// file renamed into place, so a reader sees it whole or not at all).
// Calls are taken one after the other, each on a new connection.
// Usage: node cp_client.js --wsdl <file> --serve
'use strict';
const fs = require('fs');
const http = require('http');
const path = require('path');
const readline = require('readline');
const crypto = require('crypto');
const soap = require(path.join(__dirname, '..', '..', '..', '..', 'node_modules', 'soap'));

const argv = process.argv.slice(2);
const opt = (name, def) => {
  const i = argv.indexOf(name);
  return i >= 0 ? argv[i + 1] : def;
};
const kCpNs = 'urn://Ocpp/Cp/2015/10/';

// Sets the SOAP headers of one call: the identity when given, and unless
// wsa is off the WS-Addressing headers with a new MessageID.
function setHeaders(client, { url, op, identity, ns, wsa }) {
  const a = 'xmlns:a="http://www.w3.org/2005/08/addressing"';
  client.clearSoapHeaders();
  if (identity !== undefined && identity !== null)
    client.addSoapHeader(`<cp:chargeBoxIdentity xmlns:cp="${ns || kCpNs}">${identity}</cp:chargeBoxIdentity>`);
  if (wsa) {
    client.addSoapHeader(`<a:MessageID ${a}>urn:uuid:${crypto.randomUUID()}</a:MessageID>`);
    client.addSoapHeader(`<a:To ${a}>${url}</a:To>`);
    client.addSoapHeader(`<a:Action ${a}>/${op}</a:Action>`);
    client.addSoapHeader(`<a:ReplyTo ${a}><a:Address>http://www.w3.org/2005/08/addressing/anonymous</a:Address></a:ReplyTo>`);
  }
}

// Runs one operation; the text the one-shot mode prints for it.
async function invoke(client, op, args, options) {
  try {
    const [result, raw] = await client[op + 'Async'](args, options);
    return JSON.stringify({ ok: result }) + '\n' + raw + '\n';
  } catch (e) {
    const body = e.response && e.response.data !== undefined ? String(e.response.data) : String(e.body || e.message);
    return JSON.stringify({ fault: body.slice(0, 2000) }) + '\n';
  }
}

async function oneShot() {
  const url = opt('--url');
  const op = opt('--op');
  const args = JSON.parse(opt('--args', '{}'));
  const client = await soap.createClientAsync(opt('--wsdl'), { forceSoap12Headers: true, endpoint: url });
  setHeaders(client, { url, op, identity: opt('--identity'), ns: opt('--ns'), wsa: !argv.includes('--no-wsa') });
  process.stdout.write(await invoke(client, op, args));
}

async function serve() {
  const client = await soap.createClientAsync(opt('--wsdl'), { forceSoap12Headers: true });
  let endpoint;
  const lines = readline.createInterface({ input: process.stdin, crlfDelay: Infinity });
  for await (const line of lines) {
    if (!line.trim()) continue;
    const req = JSON.parse(line);
    let text;
    try {
      if (req.url !== endpoint) {
        client.setEndpoint(req.url);
        endpoint = req.url;
      }
      setHeaders(client, req);
      // A connection of its own, as a process of its own would have: kept
      // alive like node's default, and closed after the answer.
      const agent = new http.Agent({ keepAlive: true });
      try {
        text = await invoke(client, req.op, JSON.parse(req.args || '{}'), { httpAgent: agent });
      } finally {
        agent.destroy();
      }
    } catch (e) {
      text = String(e && e.stack ? e.stack : e) + '\n';
    }
    const tmp = req.out + '.tmp';
    fs.writeFileSync(tmp, text);
    fs.renameSync(tmp, req.out);
  }
}

(argv.includes('--serve') ? serve() : oneShot()).catch((e) => {
  process.stderr.write(String(e && e.stack ? e.stack : e) + '\n');
  process.exitCode = 1;
});
