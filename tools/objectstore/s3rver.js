'use strict';
// Runs s3rver on a loopback port with the key pair of the server's configuration in place of
// its built-in one. s3rver does not check version 4 signatures, so clients reach it only
// through sigv4-proxy.js, which does.
//
// Usage: node s3rver.js <config.toml> <port> <data directory>

const crypto = require('crypto');
const path = require('path');

// s3rver seals ListObjectsV2 continuation tokens with single DES, which the OpenSSL 3 of
// current Node.js leaves to its legacy provider: every truncated listing, and every listing
// that names a token, would fail with 500. Three-key DES with the one key three times over is
// the same cipher, and the default provider has it.
for (const name of ['createCipheriv', 'createDecipheriv']) {
  const original = crypto[name];
  crypto[name] = function desAsTripleDes(algorithm, key, iv, options) {
    if (String(algorithm).toLowerCase() === 'des' && Buffer.isBuffer(key) && key.length === 8) {
      return original.call(crypto, 'des-ede3-cbc', Buffer.concat([key, key, key]), iv, options);
    }
    return original.call(crypto, algorithm, key, iv, options);
  };
}

const S3rver = require('s3rver');

// Two things S3 does that s3rver does not: a suffix range ("bytes=-500", the last 500 bytes;
// s3rver reads it as the first 501) and the validators (ETag, Last-Modified) on a 304 reply.
// Both are added around its handler, which its router looks up on every request.
const objectController = require('s3rver/lib/controllers/object');
const getObject = objectController.getObject;
objectController.getObject = async function getObjectAsS3Does(ctx) {
  let metadata;
  const described = async () => {
    if (metadata === undefined) {
      metadata = await ctx.store.getMetadata(ctx.params.bucket, ctx.params.key).catch(() => null);
    }
    return metadata;
  };
  const suffix = /^bytes=-(\d+)$/.exec(ctx.headers.range || '');
  if (suffix && (await described())) {
    const size = Number(metadata['content-length']);
    const wanted = Number(suffix[1]);
    ctx.headers.range = wanted === 0 ? `bytes=${size}-` : `bytes=${Math.max(0, size - wanted)}-${size - 1}`;
  }
  await getObject.call(this, ctx);
  if (ctx.status === 304 && (await described())) {
    ctx.set('ETag', metadata.etag);
    ctx.set('Last-Modified', metadata['last-modified']);
  }
};
const AWSAccount = require('s3rver/lib/models/account');
const { readSettings } = require('./settings');

const [configPath, port, directory] = process.argv.slice(2);
if (!configPath || !port || !directory) {
  console.error('usage: node s3rver.js <config.toml> <port> <data directory>');
  process.exit(2);
}
const settings = readSettings(configPath);

// The fixed development key pair must not open the store.
AWSAccount.DUMMY_ACCOUNT.revokeAccessKey('S3RVER');
const account = new AWSAccount(100000000001, 'dealer');
account.createKeyPair(settings.accessKeyId, settings.secretAccessKey);

const server = new S3rver({
  address: '127.0.0.1',
  port: Number(port),
  directory: path.resolve(directory),
  silent: true,
  vhostBuckets: false, // path-style addressing only
});

server.run().then(
  address => console.log(`s3rver listening on ${address.address}:${address.port}`),
  err => {
    console.error(`s3rver: ${err.message}`);
    process.exit(1);
  },
);

for (const signal of ['SIGINT', 'SIGTERM']) {
  process.on(signal, () => {
    server.close().finally(() => process.exit(0));
    setTimeout(() => process.exit(0), 2000).unref();
  });
}
