'use strict';
// Reads the object-store section of the server's TOML configuration, so the development peer
// uses exactly the endpoint and key pair the server signs with. Only the simple `key = value`
// lines that file uses are understood.
//
// As a command: `node settings.js <config.toml> endpoint` prints one setting.

const fs = require('fs');

const SECTION = 'objectstorage.miniostorage';

function parseValue(raw) {
  const text = raw.trim();
  const quoted = /^"((?:[^"\\]|\\.)*)"/.exec(text) || /^'([^']*)'/.exec(text);
  if (quoted) return quoted[1].replace(/\\(["\\])/g, '$1');
  const bare = text.replace(/\s+#.*$/, '');
  if (bare === 'true') return true;
  if (bare === 'false') return false;
  return bare;
}

function readSettings(configPath) {
  const lines = fs.readFileSync(configPath, 'utf8').split(/\r?\n/);
  const settings = {};
  let inSection = false;
  for (const line of lines) {
    const trimmed = line.trim();
    if (trimmed === '' || trimmed.startsWith('#')) continue;
    const header = /^\[\s*([^\]]+?)\s*\]/.exec(trimmed);
    if (header) {
      inSection = header[1].toLowerCase() === SECTION;
      continue;
    }
    if (!inSection) continue;
    const eq = trimmed.indexOf('=');
    if (eq <= 0) continue;
    settings[trimmed.slice(0, eq).trim().toLowerCase()] = parseValue(trimmed.slice(eq + 1));
  }
  for (const key of ['endpoint', 'access-key-id', 'secret-access-key']) {
    if (typeof settings[key] !== 'string' || settings[key] === '') {
      throw new Error(`${configPath}: [${SECTION}] ${key} is missing`);
    }
  }
  const endpoint = settings.endpoint;
  const colon = endpoint.lastIndexOf(':');
  return {
    endpoint,
    host: colon > 0 ? endpoint.slice(0, colon) : endpoint,
    port: colon > 0 ? Number(endpoint.slice(colon + 1)) : 80,
    accessKeyId: settings['access-key-id'],
    secretAccessKey: settings['secret-access-key'],
    region: settings.location || 'us-east-1',
    bucket: settings['bucket-name'] || '',
  };
}

module.exports = { readSettings };

if (require.main === module) {
  const [configPath, key] = process.argv.slice(2);
  const settings = readSettings(configPath);
  if (key === 'secretAccessKey') {
    console.error('settings.js: the secret is not printed');
    process.exit(2);
  }
  if (!(key in settings)) {
    console.error(`settings.js: unknown setting ${key}`);
    process.exit(2);
  }
  console.log(settings[key]);
}
