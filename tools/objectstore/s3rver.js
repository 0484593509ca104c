'use strict';
// Runs s3rver on a loopback port with the key pair of the server's configuration in place of
// its built-in one. s3rver does not check version 4 signatures, so clients reach it only
// through sigv4-proxy.js, which does.
//
// Usage: node s3rver.js <config.toml> <port> <data directory>

const path = require('path');
const S3rver = require('s3rver');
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
