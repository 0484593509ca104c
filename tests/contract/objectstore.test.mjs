// The object-store front (signature proxy before s3rver) driven by the official S3 client:
// the calls the back end makes (bucket creation and check, object put, get, head), the rest of
// the object life (listing in pages, delete, multipart) and what S3 refuses: a missing length,
// bad digests and checksums, bad multipart parts, a foreign signature. A stand-in that drifts
// from the real protocol fails here.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import http from 'node:http';
import { createRequire } from 'node:module';
import { after, before, describe, it } from 'node:test';

import {
  AbortMultipartUploadCommand, CompleteMultipartUploadCommand, CreateBucketCommand, CreateMultipartUploadCommand,
  DeleteObjectCommand, GetObjectCommand, HeadBucketCommand, HeadObjectCommand, ListMultipartUploadsCommand,
  ListObjectsV2Command,
  PutObjectCommand, S3Client, UploadPartCommand,
} from '@aws-sdk/client-s3';

import { storeSettings, unique } from './peers.mjs';

const aws4 = createRequire(import.meta.url)('aws4');

const store = storeSettings();
const credentials = { accessKeyId: store.accessKeyId, secretAccessKey: store.secretAccessKey };
const client = new S3Client({
  endpoint: `http://${store.endpoint}`, region: store.region, forcePathStyle: true, credentials,
});
const bucket = store.bucket;
const MiB = 1024 * 1024;
const run = `${unique('contract/')}/`;  // every key of this run starts with it

// The S3 error a call is refused with: its code, HTTP status and message.
async function refusal(promise) {
  try {
    await promise;
  } catch (e) {
    assert.ok(e.$metadata, `not a refusal of the store: ${e}`);
    return { code: e.name, status: e.$metadata.httpStatusCode, message: e.message };
  }
  assert.fail('the call was accepted');
}

const put = (Key, Body, extra = {}) => client.send(new PutObjectCommand({ Bucket: bucket, Key, Body, ...extra }));
const read = async (Key) => (await client.send(new GetObjectCommand({ Bucket: bucket, Key }))).Body.transformToString();
const md5 = (data) => createHash('md5').update(data).digest('base64');

// A request signed by hand, for what the client never sends (a body without Content-Length).
function rawRequest(method, path, headers, body) {
  const signed = aws4.sign({
    host: store.endpoint, method, path, service: 's3', region: store.region,
    headers: { 'x-amz-content-sha256': 'UNSIGNED-PAYLOAD', ...headers },
  }, credentials);
  return new Promise((resolve, reject) => {
    const req = http.request({ host: store.host, port: store.port, method, path, headers: signed.headers }, (res) => {
      let text = '';
      res.on('data', (chunk) => { text += chunk; });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: text }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

before(async () => {
  // The back end's first call: the bucket is created, or found to exist already (how that is
  // answered is the bucket suite's subject).
  await client.send(new CreateBucketCommand({ Bucket: bucket })).catch((e) => {
    if (e.$metadata?.httpStatusCode !== 409) throw e;
  });
});

after(async () => {
  let token;
  do {
    const page = await client.send(new ListObjectsV2Command({ Bucket: bucket, Prefix: run, ContinuationToken: token }));
    for (const { Key } of page.Contents || []) await client.send(new DeleteObjectCommand({ Bucket: bucket, Key }));
    token = page.NextContinuationToken;
  } while (token);
});

describe('bucket', () => {
  it('answers one\'s own bucket as the configured store does, and finds it', async () => {
    const again = await refusal(client.send(new CreateBucketCommand({ Bucket: bucket })));
    assert.equal(again.code, 'BucketAlreadyOwnedByYou');
    assert.equal(again.status, 409);
    const head = await client.send(new HeadBucketCommand({ Bucket: bucket }));
    assert.equal(head.$metadata.httpStatusCode, 200);
  });

  it('refuses a request signed with another secret', async () => {
    const stranger = new S3Client({
      endpoint: `http://${store.endpoint}`, region: store.region, forcePathStyle: true,
      credentials: { ...credentials, secretAccessKey: 'not-the-secret' },
    });
    const refused = await refusal(stranger.send(new GetObjectCommand({ Bucket: bucket, Key: 'any' })));
    assert.deepEqual([refused.code, refused.status], ['SignatureDoesNotMatch', 403]);
  });
});

describe('objects', () => {
  const prefix = `${run}objects/`;

  it('puts, reads, describes and deletes an object', async () => {
    const key = `${prefix}notes.txt`;
    await put(key, 'isi berkas', { ContentType: 'text/plain' });
    assert.equal(await read(key), 'isi berkas');
    const head = await client.send(new HeadObjectCommand({ Bucket: bucket, Key: key }));
    assert.equal(head.ContentLength, 10);
    assert.equal(head.ContentType, 'text/plain');
    assert.equal(head.ETag, `"${createHash('md5').update('isi berkas').digest('hex')}"`);
    await client.send(new DeleteObjectCommand({ Bucket: bucket, Key: key }));
    assert.equal((await refusal(client.send(new HeadObjectCommand({ Bucket: bucket, Key: key })))).status, 404);
  });

  it('reads ranges, a suffix among them, and answers a current copy with 304 and its validators', async () => {
    const key = `${prefix}range.txt`;
    await put(key, '0123456789');
    const part = async (Range) => {
      const reply = await client.send(new GetObjectCommand({ Bucket: bucket, Key: key, Range }));
      return [await reply.Body.transformToString(), reply.ContentRange, reply.$metadata.httpStatusCode];
    };
    assert.deepEqual(await part('bytes=2-4'), ['234', 'bytes 2-4/10', 206]);
    assert.deepEqual(await part('bytes=7-'), ['789', 'bytes 7-9/10', 206]);
    assert.deepEqual(await part('bytes=-3'), ['789', 'bytes 7-9/10', 206]);
    const past = await refusal(client.send(new GetObjectCommand({ Bucket: bucket, Key: key, Range: 'bytes=10-' })));
    assert.deepEqual([past.code, past.status], ['InvalidRange', 416]);

    const head = await client.send(new HeadObjectCommand({ Bucket: bucket, Key: key }));
    const current = await rawRequest('GET', `/${bucket}/${key}`, { 'If-None-Match': head.ETag });
    assert.equal(current.status, 304);
    assert.equal(current.headers.etag, head.ETag);
    assert.ok(current.headers['last-modified']);
  });

  it('lists the multipart uploads under way, and forgets an aborted one', async () => {
    const key = `${prefix}multipart.bin`;
    const { UploadId } = await client.send(new CreateMultipartUploadCommand({ Bucket: bucket, Key: key }));
    const under = async () => ((await client.send(new ListMultipartUploadsCommand({ Bucket: bucket }))).Uploads || [])
      .map((u) => [u.Key, u.UploadId]);
    assert.deepEqual((await under()).filter(([k]) => k === key), [[key, UploadId]]);
    await client.send(new AbortMultipartUploadCommand({ Bucket: bucket, Key: key, UploadId }));
    assert.deepEqual((await under()).filter(([k]) => k === key), []);
  });

  it('lists a prefix in pages through continuation tokens', async () => {
    const keys = ['a', 'b', 'c', 'd', 'e'].map((name) => `${prefix}list/${name}`);
    for (const key of keys) await put(key, key);
    const seen = [];
    let token;
    let pages = 0;
    do {
      const page = await client.send(new ListObjectsV2Command({
        Bucket: bucket, Prefix: `${prefix}list/`, MaxKeys: 2, ContinuationToken: token,
      }));
      seen.push(...page.Contents.map((o) => o.Key));
      token = page.NextContinuationToken;
      assert.equal(page.IsTruncated, Boolean(token));
      pages += 1;
    } while (token);
    assert.deepEqual(seen, keys);
    assert.equal(pages, 3);
  });

  it('accepts a body that matches its Content-MD5 and each kind of checksum', async () => {
    await put(`${prefix}md5`, 'dengan md5', { ContentMD5: md5('dengan md5') });
    for (const algorithm of ['CRC32', 'CRC32C', 'CRC64NVME', 'SHA1', 'SHA256']) {
      await put(`${prefix}${algorithm}`, algorithm, { ChecksumAlgorithm: algorithm });
      assert.equal(await read(`${prefix}${algorithm}`), algorithm);
    }
  });

  const refusedBodies = [
    ['a Content-MD5 of other bytes', { ContentMD5: md5('other bytes') }, 'BadDigest', 400],
    ['a Content-MD5 that is no MD5', { ContentMD5: 'bm90IGFuIG1kNQ==' }, 'InvalidDigest', 400],
    ['a SHA-256 checksum of other bytes',
      { ChecksumSHA256: createHash('sha256').update('other').digest('base64') }, 'BadDigest', 400],
    ['a CRC32 checksum of other bytes', { ChecksumCRC32: 'AAAAAA==' }, 'BadDigest', 400],
    ['a CRC32 checksum that is no CRC32', { ChecksumCRC32: 'AAAA' }, 'InvalidRequest', 400],
  ];
  for (const [what, headers, code, status] of refusedBodies) {
    it(`refuses ${what} and stores nothing`, async () => {
      const key = `${prefix}refused`;
      const refused = await refusal(put(key, 'the body', headers));
      assert.deepEqual([refused.code, refused.status], [code, status]);
      assert.equal((await refusal(client.send(new HeadObjectCommand({ Bucket: bucket, Key: key })))).status, 404);
    });
  }

  it('refuses a key over 1,024 bytes as the store does, and keeps serving', async () => {
    const long = `${prefix}${'k'.repeat(1025)}`;
    const refused = await refusal(put(long, 'the body'));
    assert.deepEqual([refused.code, refused.status], ['KeyTooLongError', 400]);
    const key = `${prefix}after-long`;
    await put(key, 'still here');
    assert.equal((await client.send(new HeadObjectCommand({ Bucket: bucket, Key: key }))).ContentLength, 10);
  });

  it('refuses a chunked upload without Content-Length', async () => {
    const reply = await rawRequest('PUT', `/${bucket}/${prefix}chunked`, { 'Transfer-Encoding': 'chunked' }, 'body');
    assert.equal(reply.status, 411);
    assert.match(reply.body, /<Code>MissingContentLength<\/Code>/);
  });
});

describe('multipart upload', () => {
  const prefix = `${run}multipart/`;
  const big = Buffer.alloc(5 * MiB, 'a');
  const start = async (key) =>
    (await client.send(new CreateMultipartUploadCommand({ Bucket: bucket, Key: key }))).UploadId;
  const part = async (key, UploadId, PartNumber, Body) => ({
    PartNumber,
    ETag: (await client.send(new UploadPartCommand({ Bucket: bucket, Key: key, UploadId, PartNumber, Body }))).ETag,
  });
  const complete = (key, UploadId, Parts) => client.send(new CompleteMultipartUploadCommand({
    Bucket: bucket, Key: key, UploadId, MultipartUpload: { Parts },
  }));

  it('assembles parts of at least 5 MiB and a smaller last one', async () => {
    const key = `${prefix}whole`;
    const id = await start(key);
    const parts = [await part(key, id, 1, big), await part(key, id, 2, 'ekor')];
    await complete(key, id, parts);
    const head = await client.send(new HeadObjectCommand({ Bucket: bucket, Key: key }));
    assert.equal(head.ContentLength, big.length + 4);
    assert.ok((await read(key)).endsWith('aaaekor'));
    // The upload is over: its id is no longer known.
    assert.equal((await refusal(part(key, id, 3, 'late'))).code, 'NoSuchUpload');
  });

  it('refuses parts too small, unknown, out of order, or of an upload that is gone', async () => {
    const key = `${prefix}refused`;
    const id = await start(key);
    const small = [await part(key, id, 1, 'satu'), await part(key, id, 2, 'dua')];
    const tooSmall = await refusal(complete(key, id, small));
    assert.deepEqual([tooSmall.code, tooSmall.status], ['EntityTooSmall', 400]);
    const wrongTag = await refusal(complete(key, id, [{ PartNumber: 1, ETag: '"0123456789abcdef0123456789abcdef"' }]));
    assert.deepEqual([wrongTag.code, wrongTag.status], ['InvalidPart', 400]);
    const missing = await refusal(complete(key, id, [small[0], { PartNumber: 7, ETag: small[1].ETag }]));
    assert.equal(missing.code, 'InvalidPart');
    const reversed = await refusal(complete(key, id, [small[1], small[0]]));
    assert.deepEqual([reversed.code, reversed.status], ['InvalidPartOrder', 400]);
    const badNumber = await refusal(part(key, id, 10001, 'x'));
    assert.deepEqual([badNumber.code, badNumber.status], ['InvalidArgument', 400]);
    assert.equal((await refusal(client.send(new HeadObjectCommand({ Bucket: bucket, Key: key })))).status, 404);

    await client.send(new AbortMultipartUploadCommand({ Bucket: bucket, Key: key, UploadId: id }));
    const gone = await refusal(part(key, id, 3, 'tiga'));
    assert.deepEqual([gone.code, gone.status], ['NoSuchUpload', 404]);
    assert.equal((await refusal(part(key, 'no-such-upload', 1, 'x'))).code, 'NoSuchUpload');
  });
});
