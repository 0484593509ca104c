// What the contract tests share: the settings of the running development peers, read from the
// server's configuration file (DEALER_CONFIG names another one), and unique names.
import { randomBytes } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const require = createRequire(import.meta.url);
const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const toml = require(join(root, 'tools/identity/toml.js'));
const { readSettings } = require(join(root, 'tools/objectstore/settings.js'));

export const configPath = process.env.DEALER_CONFIG || join(root, 'config/toml/config.toml');

export function identitySettings() {
  const kc = toml.parse(readFileSync(configPath, 'utf8')).keycloak;
  return {
    endpoint: kc.endpoint.replace(/\/+$/, ''),
    realm: kc.realm,
    clientId: kc['client-id'],
    clientSecret: kc['client-secret'],
    adminUsername: kc['admin-username'],
    adminPassword: kc['admin-password'],
    group: kc.group,
  };
}

export function storeSettings() {
  return readSettings(configPath);
}

// A name no earlier run has used: `prefix` and 12 hexadecimal digits.
export const unique = (prefix) => `${prefix}${randomBytes(6).toString('hex')}`;
