'use strict';
// The object store's front door: checks every request's AWS Signature Version 4 (key, scope,
// signed headers, payload hash, clock skew) the way a real store does, answers a refusal with
// an S3-style XML error, and forwards what passes to s3rver on another loopback port.
// Answers stream through; a request body is spooled to a file (never held in memory) until it
// is complete and its hash checked.
//
// It also refuses what S3 refuses and s3rver lets through:
//   - a PUT of an object or part, or a chunked body, without Content-Length (411
//     MissingContentLength);
//   - a body that does not match its Content-MD5 (400 BadDigest; InvalidDigest when the header
//     is no MD5) or its x-amz-checksum-crc32|crc32c|crc64nvme|sha1|sha256 (400 BadDigest;
//     InvalidRequest for a malformed value or more than one);
//   - multipart uploads: a part number outside 1..10000, an unknown upload (404 NoSuchUpload),
//     and at completion parts out of order (InvalidPartOrder), parts never uploaded or with
//     another ETag (InvalidPart), and parts under 5 MiB other than the last (EntityTooSmall).
//     The uploads are followed here (ids from the initiation, parts from their answers), so an
//     upload started before this process is unknown to it. An abort, and the listing of the
//     uploads under way, are answered here: s3rver has neither (the parts of an aborted upload
//     stay in its directory).
// A bucket created again answers 409 BucketAlreadyOwnedByYou, as the configured store (a
// MinIO-compatible one) does for its only account, where s3rver answers BucketAlreadyExists.
//
// Usage: node sigv4-proxy.js <config.toml> <s3rver port> [spool directory]

const crypto = require('crypto');
const fs = require('fs');
const http = require('http');
const os = require('os');
const path = require('path');
const { pipeline, Transform } = require('stream');
const { Crc32, Crc32c, Crc64Nvme } = require('@aws-sdk/checksums/crc');
const aws4 = require('aws4');
const { XMLParser } = require('fast-xml-parser');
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
const HOP_BY_HOP = new Set([
  'connection', 'keep-alive', 'proxy-connection', 'transfer-encoding', 'te', 'trailer', 'upgrade',
  'expect',
]);
const MIN_PART_SIZE = 5 * 1024 * 1024; // every part but the last
const MAX_KEY_BYTES = 1024;
const MAX_PART_NUMBER = 10000;
const MAX_COMPLETE_BODY = 1024 * 1024;
const MAX_INITIATE_ANSWER = 64 * 1024;

// Each x-amz-checksum-<name> header: the digest it carries and the name S3 gives it in errors.
const CHECKSUMS = {
  crc32: { label: 'CRC32', bytes: 4, make: () => new Crc32() },
  crc32c: { label: 'CRC32C', bytes: 4, make: () => new Crc32c() },
  crc64nvme: { label: 'CRC64NVME', bytes: 8, make: () => new Crc64Nvme() },
  sha1: { label: 'SHA1', bytes: 20, make: () => crypto.createHash('sha1') },
  sha256: { label: 'SHA256', bytes: 32, make: () => crypto.createHash('sha256') },
};

// The multipart uploads in progress, by upload id: bucket, key and the parts received so far
// (part number -> { etag, size }).
const uploads = new Map();

class S3Error extends Error {
  // `extra`: further elements of the XML error, as S3 adds them ({ BucketName: ... }).
  constructor(status, code, message, extra = {}) {
    super(message);
    this.status = status;
    this.code = code;
    this.extra = extra;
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
        Object.entries(err.extra || {}).map(([name, value]) => `<${name}>${xmlEscape(value)}</${name}>`).join('') +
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

// What a request asks for, as far as the checks here need to know: its bucket and key (as
// sent), and which of the operations followed here it is (null for the others).
function operationOf(req) {
  const url = new URL(req.url, 'http://store');
  const [bucket = '', ...rest] = url.pathname.slice(1).split('/');
  const key = rest.join('/');
  const query = url.searchParams;
  let name = null;
  if (key && query.has('uploadId')) {
    name = { PUT: 'uploadPart', POST: 'complete', DELETE: 'abort' }[req.method] || null;
  } else if (key && query.has('uploads')) {
    name = req.method === 'POST' ? 'initiate' : null;
  } else if (!key && bucket && query.has('uploads') && req.method === 'GET') {
    name = 'listUploads';
  } else if (!key && bucket && req.method === 'PUT' && [...query.keys()].every(k => k === 'x-id')) {
    name = 'createBucket';
  }
  return { name, bucket, key, uploadId: query.get('uploadId'), partNumber: query.get('partNumber') };
}

function noSuchUpload(uploadId) {
  return new S3Error(404, 'NoSuchUpload',
    'The specified multipart upload does not exist. The upload ID might be invalid, or the multipart ' +
      'upload might have been aborted or completed.',
    { UploadId: uploadId || '' });
}

// What can be refused from the headers alone, before any byte of the body is taken.
function checkHeaders(req, op) {
  if (op.key) {
    // S3 counts a key's UTF-8 bytes; past 1,024 every operation on it is refused.
    let size;
    try { size = Buffer.byteLength(decodeURIComponent(op.key)); } catch { size = Buffer.byteLength(op.key); }
    if (size > MAX_KEY_BYTES) {
      throw new S3Error(400, 'KeyTooLongError', 'Your key is too long',
        { MaxSizeAllowed: String(MAX_KEY_BYTES), Size: String(size) });
    }
  }
  if (req.headers['content-length'] === undefined &&
      ((req.method === 'PUT' && op.key) || 'transfer-encoding' in req.headers)) {
    throw new S3Error(411, 'MissingContentLength', 'You must provide the Content-Length HTTP header.');
  }
  if (op.name === 'uploadPart') {
    const n = op.partNumber || '';
    if (!/^\d{1,5}$/.test(n) || Number(n) < 1 || Number(n) > MAX_PART_NUMBER) {
      throw new S3Error(400, 'InvalidArgument', 'Part number must be an integer between 1 and 10000, inclusive',
        { ArgumentName: 'partNumber', ArgumentValue: n });
    }
  }
  if (op.name === 'uploadPart' || op.name === 'complete' || op.name === 'abort') {
    const upload = uploads.get(op.uploadId);
    if (!upload || upload.bucket !== op.bucket || upload.key !== op.key) throw noSuchUpload(op.uploadId);
  }
}

// The bytes of a base64 text that holds exactly `size` of them; null for anything else.
function decodeBase64(text, size) {
  const bytes = Buffer.from(text, 'base64');
  return bytes.length === size && bytes.toString('base64') === text ? bytes : null;
}

// The digests the body must match: the signed SHA-256 (unless UNSIGNED-PAYLOAD), Content-MD5
// and one x-amz-checksum-*. A malformed header is refused here, before the body is read.
function expectedDigests(req, payloadHash) {
  const digests = [];
  if (payloadHash !== 'UNSIGNED-PAYLOAD') {
    digests.push({
      make: () => crypto.createHash('sha256'),
      expected: Buffer.from(payloadHash, 'hex'),
      error: () => new S3Error(400, 'XAmzContentSHA256Mismatch',
        "The provided 'x-amz-content-sha256' header does not match what was computed."),
    });
  }
  const md5 = req.headers['content-md5'];
  if (md5 !== undefined) {
    const expected = decodeBase64(md5, 16);
    if (!expected) {
      throw new S3Error(400, 'InvalidDigest', 'The Content-MD5 or checksum value that you specified is not valid.');
    }
    digests.push({
      make: () => crypto.createHash('md5'),
      expected,
      error: () => new S3Error(400, 'BadDigest',
        'The Content-MD5 or checksum value that you specified did not match what the server received.'),
    });
  }
  const named = Object.keys(CHECKSUMS).filter(name => `x-amz-checksum-${name}` in req.headers);
  if (named.length > 1) {
    throw new S3Error(400, 'InvalidRequest',
      'Expecting a single x-amz-checksum- header. Multiple checksum Types are not allowed.');
  }
  for (const name of named) {
    const { label, bytes, make } = CHECKSUMS[name];
    const expected = decodeBase64(req.headers[`x-amz-checksum-${name}`], bytes);
    if (!expected) throw new S3Error(400, 'InvalidRequest', `Value for x-amz-checksum-${name} header is invalid.`);
    digests.push({
      make,
      expected,
      error: () => new S3Error(400, 'BadDigest', `The ${label} you specified did not match the calculated checksum.`),
    });
  }
  return digests;
}

function malformedXml() {
  return new S3Error(400, 'MalformedXML',
    'The XML you provided was not well-formed or did not validate against our published schema.');
}

// Checks a CompleteMultipartUpload body against the parts received, as S3 does.
function checkCompletion(op, xml) {
  const upload = uploads.get(op.uploadId);
  let parts;
  try {
    const parser = new XMLParser({ parseTagValue: false, isArray: name => name === 'Part' });
    const document = parser.parse(xml, true);
    parts = document.CompleteMultipartUpload.Part.map(part => ({
      number: Number(part.PartNumber),
      etag: String(part.ETag).replace(/"/g, ''),
    }));
  } catch {
    throw malformedXml();
  }
  if (parts.length === 0 || parts.some(part => !Number.isInteger(part.number))) throw malformedXml();
  for (let i = 1; i < parts.length; i++) {
    if (parts[i].number <= parts[i - 1].number) {
      throw new S3Error(400, 'InvalidPartOrder',
        'The list of parts was not in ascending order. The parts list must be specified in order by part number.',
        { UploadId: op.uploadId });
    }
  }
  for (const part of parts) {
    const stored = upload.parts.get(part.number);
    if (!stored || stored.etag !== part.etag) {
      throw new S3Error(400, 'InvalidPart',
        'One or more of the specified parts could not be found. The part might not have been uploaded, ' +
          "or the specified entity tag might not have matched the part's entity tag.",
        { UploadId: op.uploadId, PartNumber: part.number, ETag: part.etag });
    }
  }
  for (const part of parts.slice(0, -1)) {
    const { size } = upload.parts.get(part.number);
    if (size < MIN_PART_SIZE) {
      throw new S3Error(400, 'EntityTooSmall', 'Your proposed upload is smaller than the minimum allowed object size.',
        { ProposedSize: size, MinSizeAllowed: MIN_PART_SIZE, PartNumber: part.number, ETag: part.etag });
    }
  }
}

function relayHeaders(answer) {
  const out = {};
  for (const [name, value] of Object.entries(answer.headers)) {
    if (!HOP_BY_HOP.has(name)) out[name] = value;
  }
  return out;
}

// Takes over s3rver's answer where this process follows it or S3 answers otherwise; returns
// whether it did (else the answer streams through unchanged).
function takeAnswer(op, body, answer, req, res) {
  const ok = answer.statusCode === 200;
  switch (op.name) {
    case 'createBucket':
      if (answer.statusCode !== 409) return false;
      answer.resume();
      refuse(req, res, new S3Error(409, 'BucketAlreadyOwnedByYou',
        'Your previous request to create the named bucket succeeded and you already own it.',
        { BucketName: op.bucket }));
      return true;
    case 'initiate': {
      if (!ok) return false;
      const chunks = [];
      let size = 0;
      answer.on('data', chunk => {
        size += chunk.length;
        if (size > MAX_INITIATE_ANSWER) answer.destroy(new Error('the initiation answer is too large'));
        else chunks.push(chunk);
      });
      answer.on('error', () => res.destroy());
      answer.on('end', () => {
        const text = Buffer.concat(chunks);
        const uploadId = new XMLParser({ parseTagValue: false }).parse(text)?.InitiateMultipartUploadResult?.UploadId;
        if (uploadId) uploads.set(String(uploadId), { bucket: op.bucket, key: op.key, parts: new Map() });
        res.writeHead(answer.statusCode, relayHeaders(answer));
        res.end(text);
      });
      return true;
    }
    case 'uploadPart':
      if (ok) {
        uploads.get(op.uploadId)?.parts.set(Number(op.partNumber),
          { etag: String(answer.headers.etag || '').replace(/"/g, ''), size: body ? body.size : 0 });
      }
      return false;
    case 'complete':
      if (ok) uploads.delete(op.uploadId);
      return false;
    default:
      return false;
  }
}

// Sends the checked request to s3rver: `body` is null for a request without one, else the
// spooled file and its size. The answer streams back as it comes.
function forward(req, res, op, body) {
  const headers = {};
  for (const [name, value] of Object.entries(req.headers)) {
    if (!HOP_BY_HOP.has(name)) headers[name] = value;
  }
  headers['content-length'] = body ? body.size : 0;
  const upstream = http.request(
    { host: '127.0.0.1', port: Number(backendPort), method: req.method, path: req.url, headers },
    answer => {
      if (takeAnswer(op, body, answer, req, res)) return;
      res.writeHead(answer.statusCode, relayHeaders(answer));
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

// The body goes to a spool file while its digests are computed; only a complete body whose
// digests match reaches s3rver, which would otherwise keep whatever part of an interrupted
// upload it was given. Resolves with the file, its size and the digests' state, or null when
// the client went away.
function spool(req, digests) {
  const spoolPath = path.join(spoolDir, `${process.pid}-${++spooled}-${crypto.randomBytes(4).toString('hex')}`);
  const hashers = digests.map(digest => digest.make());
  let size = 0;
  const hasher = new Transform({
    transform(chunk, encoding, done) {
      for (const h of hashers) h.update(chunk);
      size += chunk.length;
      done(null, chunk);
    },
  });
  return new Promise(resolve => {
    pipeline(req, hasher, fs.createWriteStream(spoolPath, { mode: 0o600 }), err => {
      if (err) {
        fs.rm(spoolPath, { force: true }, () => {});
        resolve(null);
      } else {
        resolve({ path: spoolPath, size, hashers });
      }
    });
  });
}

// OBJECTSTORE_LOG_REQUESTS=1 prints a line per request received, for counting them (benchmarks).
const logRequests = process.env.OBJECTSTORE_LOG_REQUESTS === '1';

async function handle(req, res, expectsContinue) {
  if (logRequests) console.log(`request ${req.method} ${req.url}`);
  let body = null;
  try {
    const payloadHash = verify(req);
    const op = operationOf(req);
    checkHeaders(req, op);
    const digests = expectedDigests(req, payloadHash);
    if (expectsContinue) res.writeContinue();
    let hashers;
    if (hasBody(req)) {
      body = await spool(req, digests);
      if (!body) {
        if (!res.headersSent) res.destroy();
        return;
      }
      const declaredLength = req.headers['content-length'];
      if (declaredLength !== undefined && Number(declaredLength) !== body.size) {
        throw new S3Error(400, 'IncompleteBody',
          'You did not provide the number of bytes specified by the Content-Length HTTP header.');
      }
      hashers = body.hashers;
    } else {
      req.resume();
      hashers = digests.map(digest => digest.make());
    }
    for (const [i, digest] of digests.entries()) {
      if (!Buffer.from(await hashers[i].digest()).equals(digest.expected)) throw digest.error();
    }
    if (op.name === 'complete') {
      if (body && body.size > MAX_COMPLETE_BODY) throw malformedXml();
      checkCompletion(op, body ? await fs.promises.readFile(body.path, 'utf8') : '');
    }
    if (op.name === 'listUploads') {
      // The uploads under way in the bucket, which s3rver cannot list (those this process follows).
      const entries = [...uploads.entries()]
        .filter(([, upload]) => upload.bucket === op.bucket)
        .map(([id, upload]) => `<Upload><Key>${xmlEscape(upload.key)}</Key><UploadId>${xmlEscape(id)}</UploadId></Upload>`);
      res.writeHead(200, { 'content-type': 'application/xml' });
      res.end('<?xml version="1.0" encoding="UTF-8"?>\n<ListMultipartUploadsResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">' +
        `<Bucket>${xmlEscape(op.bucket)}</Bucket><IsTruncated>false</IsTruncated>${entries.join('')}</ListMultipartUploadsResult>`);
      return;
    }
    if (op.name === 'abort') {
      uploads.delete(op.uploadId);
      if (body) fs.rm(body.path, { force: true }, () => {});
      res.writeHead(204, { 'x-amz-request-id': crypto.randomBytes(8).toString('hex').toUpperCase() });
      res.end();
      return;
    }
    const spooledBody = body;
    body = null; // the forwarded request removes its file
    forward(req, res, op, spooledBody);
  } catch (err) {
    if (body) fs.rm(body.path, { force: true }, () => {});
    refuse(req, res, err);
  }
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
