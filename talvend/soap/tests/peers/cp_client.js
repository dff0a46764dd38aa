// The central system's side of a charge-point call (npm soap client on the
// unmodified ChargePointService WSDL): one operation, its result or fault
// as one JSON line on standard output, then the raw reply.
// Usage: node cp_client.js --wsdl <file> --url <endpoint> --op <Operation>
//        [--args <json>] [--identity <chargeBoxIdentity>] [--ns <cp namespace>] [--no-wsa]
'use strict';
const path = require('path');
const crypto = require('crypto');
const soap = require(path.join(__dirname, '..', '..', '..', '..', 'node_modules', 'soap'));

const argv = process.argv.slice(2);
const opt = (name, def) => {
  const i = argv.indexOf(name);
  return i >= 0 ? argv[i + 1] : def;
};
const url = opt('--url');
const op = opt('--op');
const args = JSON.parse(opt('--args', '{}'));
const identity = opt('--identity');

(async () => {
  const client = await soap.createClientAsync(opt('--wsdl'), { forceSoap12Headers: true, endpoint: url });
  const wsa = 'xmlns:a="http://www.w3.org/2005/08/addressing"';
  if (identity !== undefined)
    client.addSoapHeader(
      `<cp:chargeBoxIdentity xmlns:cp="${opt('--ns', 'urn://Ocpp/Cp/2015/10/')}">${identity}</cp:chargeBoxIdentity>`);
  if (!argv.includes('--no-wsa')) {
    client.addSoapHeader(`<a:MessageID ${wsa}>urn:uuid:${crypto.randomUUID()}</a:MessageID>`);
    client.addSoapHeader(`<a:To ${wsa}>${url}</a:To>`);
    client.addSoapHeader(`<a:Action ${wsa}>/${op}</a:Action>`);
    client.addSoapHeader(`<a:ReplyTo ${wsa}><a:Address>http://www.w3.org/2005/08/addressing/anonymous</a:Address></a:ReplyTo>`);
  }
  try {
    const [result, raw] = await client[op + 'Async'](args);
    process.stdout.write(JSON.stringify({ ok: result }) + '\n' + raw + '\n');
  } catch (e) {
    const body = e.response && e.response.data !== undefined ? String(e.response.data) : String(e.body || e.message);
    process.stdout.write(JSON.stringify({ fault: body.slice(0, 2000) }) + '\n');
  }
})();
