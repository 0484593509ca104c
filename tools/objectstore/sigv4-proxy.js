'use strict';
// The object store's front door: checks every request's AWS Signature Version 4 (key, scope,
// signed headers, payload hash, clock skew) the way a real store does, answers a refusal with
// an S3-style XML error, and forwards what passes to s3rver on another loopback port.
// Answers stream through; a request body is spooled to a file (never held in memory) until it
// is complete and its hash checked.
//
// Usage: node sigv4-proxy.js <config.toml> <s3rver port> [spool directory]

const crypto = require('crypto');
const fs = require('fs');
const http = require('http');
const os = require('os');
const path = require('path');
const { pipeline, Transform } = require('stream');
const aws4 = require('aws4');
const { readSettings } = require('./settings');

const [configPath, backendPort, spoolArg] = process.argv.slice(2);
if (!configPath || !backendPort) {
  console.error('usage: node sigv4-proxy.js <config.toml> <s3rver port> [spool directory]');
  process.exit(2);
}
const settings = readSettings(configPath);
const spoolDir = spoolArg || os.tmpdir();
fs.mkdirSync(spoolDir, { recursive: true, mode: 0o700 });
if (spoolArg) {
  // A directory of our own: what a previous run left there is garbage.
  for (const name of fs.readdirSync(spoolDir)) fs.rmSync(path.join(spoolDir, name), { force: true });
}
let spooled = 0;
const MAX_SKEW_MS = 15 * 60 * 1000;
const EMPTY_HASH = 'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855';
const HOP_BY_HOP = new Set([
  'connection', 'keep-alive', 'proxy-connection', 'transfer-encoding', 'te', 'trailer', 'upgrade',
  'expect',
]);

class S3Error extends Error {
  constructor(status, code, message) {
    super(message);
    this.status = status;
    this.code = code;
  }
}

function xmlEscape(text) {
  return String(text).replace(/[<>&'"]/g, c => `&#${c.charCodeAt(0)};`);
}

// Answers a refusal. The request body is drained and the connection closed afterwards, so a
// client that is still sending does not confuse the next request.
function refuse(req, res, err) {
  if (!(err instanceof S3Error)) {
    console.error(`${req.method} ${req.url}: ${err.stack || err}`);
    err = new S3Error(500, 'InternalError', 'We encountered an internal error. Please try again.');
  } else {
    console.log(`${req.method} ${req.url}: ${err.status} ${err.code}`);
  }
  if (res.headersSent) {
    res.destroy();
    return;
  }
  const requestId = crypto.randomBytes(8).toString('hex').toUpperCase();
  const body =
    req.method === 'HEAD'
      ? ''
      : '<?xml version="1.0" encoding="UTF-8"?>\n' +
        `<Error><Code>${xmlEscape(err.code)}</Code><Message>${xmlEscape(err.message)}</Message>` +
        `<Resource>${xmlEscape(req.url)}</Resource><RequestId>${requestId}</RequestId></Error>`;
  res.writeHead(err.status, {
    'Content-Type': 'application/xml',
    'Content-Length': Buffer.byteLength(body),
    'x-amz-request-id': requestId,
    Connection: 'close',
  });
  res.end(body);
  if (!req.complete) req.resume();
}

function parseAuthorization(header) {
  const match = /^(\S+)\s+(.*)$/.exec(header || '');
  if (!match || match[1] !== 'AWS4-HMAC-SHA256') {
    throw new S3Error(400, 'InvalidRequest',
      'The authorization mechanism you have provided is not supported. Please use AWS4-HMAC-SHA256.');
  }
  const fields = {};
  for (const part of match[2].split(',')) {
    const eq = part.indexOf('=');
    if (eq > 0) fields[part.slice(0, eq).trim()] = part.slice(eq + 1).trim();
  }
  const { Credential: credential, SignedHeaders: signedHeaders, Signature: signature } = fields;
  const scope = (credential || '').split('/');
  if (!credential || !signedHeaders || !/^[0-9a-f]{64}$/.test(signature || '') || scope.length !== 5) {
    throw new S3Error(400, 'AuthorizationHeaderMalformed', 'The authorization header is malformed.');
  }
  const [accessKeyId, date, region, service, terminator] = scope;
  return { accessKeyId, date, region, service, terminator, signedHeaders: signedHeaders.split(';'), signature };
}

// Checks everything the signature covers; returns the declared payload hash.
function verify(req) {
  if (!req.headers.authorization) {
    const query = new URL(req.url, 'http://store').searchParams;
    if (query.has('X-Amz-Algorithm') || query.has('Signature')) {
      throw new S3Error(403, 'AccessDenied', 'Query-string authentication is not accepted by this store.');
    }
    throw new S3Error(403, 'AccessDenied', 'Access Denied');
  }
  const auth = parseAuthorization(req.headers.authorization);
  if (auth.accessKeyId !== settings.accessKeyId) {
    throw new S3Error(403, 'InvalidAccessKeyId',
      'The AWS Access Key Id you provided does not exist in our records.');
  }
  if (auth.service !== 's3' || auth.terminator !== 'aws4_request') {
    throw new S3Error(400, 'AuthorizationHeaderMalformed',
      'The authorization header is malformed; the credential scope is wrong.');
  }
  if (auth.region !== settings.region) {
    throw new S3Error(400, 'AuthorizationHeaderMalformed',
      `The authorization header is malformed; the region '${auth.region}' is wrong; expecting '${settings.region}'`);
  }
  const amzDate = req.headers['x-amz-date'] || '';
  const parts = /^(\d{4})(\d{2})(\d{2})T(\d{2})(\d{2})(\d{2})Z$/.exec(amzDate);
  if (!parts) {
    throw new S3Error(403, 'AccessDenied', 'AWS authentication requires a valid Date or x-amz-date header');
  }
  const sent = Date.UTC(+parts[1], +parts[2] - 1, +parts[3], +parts[4], +parts[5], +parts[6]);
  if (Math.abs(Date.now() - sent) > MAX_SKEW_MS) {
    throw new S3Error(403, 'RequestTimeTooSkewed',
      'The difference between the request time and the current time is too large.');
  }
  if (amzDate.slice(0, 8) !== auth.date) {
    throw new S3Error(403, 'SignatureDoesNotMatch',
      'The credential date does not match the date of the request.');
  }
  const payloadHash = req.headers['x-amz-content-sha256'];
  if (!payloadHash) {
    throw new S3Error(400, 'InvalidRequest', 'Missing required header for this request: x-amz-content-sha256');
  }
  if (payloadHash.startsWith('STREAMING-')) {
    throw new S3Error(501, 'NotImplemented', 'Chunked payload signing is not implemented by this store.');
  }
  if (payloadHash !== 'UNSIGNED-PAYLOAD' && !/^[0-9a-f]{64}$/.test(payloadHash)) {
    throw new S3Error(400, 'InvalidArgument',
      'x-amz-content-sha256 must be UNSIGNED-PAYLOAD or a valid sha256 value.');
  }
  if (!auth.signedHeaders.includes('host')) {
    throw new S3Error(403, 'AccessDenied', 'The host header must be signed.');
  }
  for (const name of Object.keys(req.headers)) {
    if (name.startsWith('x-amz-') && !auth.signedHeaders.includes(name)) {
      throw new S3Error(403, 'AccessDenied', 'There were headers present in the request which were not signed');
    }
  }
  const headers = {};
  const include = {};
  for (const name of auth.signedHeaders) {
    if (!(name in req.headers)) {
      throw new S3Error(403, 'SignatureDoesNotMatch', `The signed header ${name} is missing from the request.`);
    }
    headers[name] = req.headers[name];
    include[name] = true;
  }
  let expected;
  try {
    const signed = aws4.sign(
      { method: req.method, path: req.url, headers, service: 's3', region: settings.region,
        extraHeadersToInclude: include },
      { accessKeyId: settings.accessKeyId, secretAccessKey: settings.secretAccessKey },
    );
    expected = /Signature=([0-9a-f]{64})/.exec(signed.headers.Authorization)[1];
  } catch (err) {
    if (err instanceof URIError) throw new S3Error(400, 'InvalidURI', "Couldn't parse the specified URI.");
    throw err;
  }
  if (!crypto.timingSafeEqual(Buffer.from(expected), Buffer.from(auth.signature))) {
    throw new S3Error(403, 'SignatureDoesNotMatch',
      'The request signature we calculated does not match the signature you provided. ' +
        'Check your key and signing method.');
  }
  return payloadHash;
}

// Sends the checked request to s3rver: `body` is null for a request without one, else the
// spooled file and its size. The answer streams back as it comes.
function forward(req, res, body) {
  const headers = {};
  for (const [name, value] of Object.entries(req.headers)) {
    if (!HOP_BY_HOP.has(name)) headers[name] = value;
  }
  headers['content-length'] = body ? body.size : 0;
  const upstream = http.request(
    { host: '127.0.0.1', port: Number(backendPort), method: req.method, path: req.url, headers },
    answer => {
      const out = {};
      for (const [name, value] of Object.entries(answer.headers)) {
        if (!HOP_BY_HOP.has(name)) out[name] = value;
      }
      res.writeHead(answer.statusCode, out);
      answer.pipe(res);
      answer.on('error', () => res.destroy());
    },
  );
  upstream.on('error', err => {
    if (res.headersSent) res.destroy();
    else refuse(req, res, new S3Error(503, 'ServiceUnavailable', `The store behind this endpoint failed: ${err.message}`));
  });
  res.on('close', () => {
    if (!res.writableFinished) upstream.destroy();
  });
  if (!body) {
    upstream.end();
    return;
  }
  const file = fs.createReadStream(body.path);
  file.on('error', err => upstream.destroy(err));
  file.on('close', () => fs.rm(body.path, { force: true }, () => {}));
  file.pipe(upstream);
}

function hasBody(req) {
  return 'transfer-encoding' in req.headers || Number(req.headers['content-length'] || 0) > 0;
}

// The body goes to a spool file while its SHA-256 is computed; only a complete body whose hash
// matches the declared one reaches s3rver, which would otherwise keep whatever part of an
// interrupted upload it was given.
function spool(req, res, payloadHash) {
  const spoolPath = path.join(spoolDir, `${process.pid}-${++spooled}-${crypto.randomBytes(4).toString('hex')}`);
  const hash = crypto.createHash('sha256');
  let size = 0;
  const hasher = new Transform({
    transform(chunk, encoding, done) {
      hash.update(chunk);
      size += chunk.length;
      done(null, chunk);
    },
  });
  pipeline(req, hasher, fs.createWriteStream(spoolPath, { mode: 0o600 }), err => {
    const discard = () => fs.rm(spoolPath, { force: true }, () => {});
    if (err) {
      discard();
      if (!res.headersSent) res.destroy();
      return;
    }
    const declaredLength = req.headers['content-length'];
    if (declaredLength !== undefined && Number(declaredLength) !== size) {
      discard();
      refuse(req, res, new S3Error(400, 'IncompleteBody',
        'You did not provide the number of bytes specified by the Content-Length HTTP header.'));
      return;
    }
    if (payloadHash !== 'UNSIGNED-PAYLOAD' && hash.digest('hex') !== payloadHash) {
      discard();
      refuse(req, res, new S3Error(400, 'XAmzContentSHA256Mismatch',
        "The provided 'x-amz-content-sha256' header does not match what was computed."));
      return;
    }
    forward(req, res, { path: spoolPath, size });
  });
}

function handle(req, res, expectsContinue) {
  let payloadHash;
  try {
    payloadHash = verify(req);
  } catch (err) {
    refuse(req, res, err);
    return;
  }
  if (expectsContinue) res.writeContinue();
  if (hasBody(req)) {
    spool(req, res, payloadHash);
    return;
  }
  if (payloadHash !== 'UNSIGNED-PAYLOAD' && payloadHash !== EMPTY_HASH) {
    refuse(req, res, new S3Error(400, 'XAmzContentSHA256Mismatch',
      "The provided 'x-amz-content-sha256' header does not match what was computed."));
    return;
  }
  req.resume();
  forward(req, res, null);
}

const server = http.createServer((req, res) => handle(req, res, false));
server.on('checkContinue', (req, res) => handle(req, res, true));
server.on('clientError', (err, socket) => {
  if (socket.writable) socket.end('HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n');
});
server.listen(settings.port, settings.host, () => {
  console.log(`sigv4 proxy on ${settings.host}:${settings.port}, forwarding to 127.0.0.1:${backendPort}`);
});
for (const signal of ['SIGINT', 'SIGTERM']) {
  process.on(signal, () => {
    server.close(() => process.exit(0));
    setTimeout(() => process.exit(0), 2000).unref();
  });
}
