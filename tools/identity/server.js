#!/usr/bin/env node
'use strict';
// Development stand-in for the OpenID Connect identity server. It serves, with the real
// server's paths and reply shapes, exactly the calls the back end makes:
//
//   POST   /realms/{realm}/protocol/openid-connect/token     password and refresh_token grants
//   GET    /realms/{realm}/protocol/openid-connect/certs     the realm's public keys (JWKS)
//   GET    /realms/{realm}, /realms/{realm}/.well-known/openid-configuration
//   POST   /admin/realms/{realm}/users                       create (201 + Location)
//   GET    /admin/realms/{realm}/users                       search (search, username, email,
//                                                         firstName, lastName, exact, enabled,
//                                                         emailVerified, first, max)
//   GET    /admin/realms/{realm}/users/count                 the number the same filters find
//   GET    /admin/realms/{realm}/users/{id}                  read
//   PUT    /admin/realms/{realm}/users/{id}                  update (the whole profile)
//   PUT    /admin/realms/{realm}/users/{id}/reset-password   set the password
//   DELETE /admin/realms/{realm}/users/{id}                  remove
//   GET    /admin/realms/{realm}/users/{id}/groups           group membership
//
// Test hooks (administrative token only; a real server has no such paths):
//   POST   /test/realms/{realm}/keys    {"active": bool}   adds an RS256 key and publishes it;
//                                                         with active it signs tokens from now on
//   POST   /test/realms/{realm}/sign    {"payload": {...}, "header": {...}, "kid": "..."}
//                                                         signs arbitrary claims with a realm key
//
// Settings come from the [keycloak] table of the configuration file, so the stand-in and the
// back end always agree: the listening address is taken from `endpoint`; `realm`,
// `client-id`, `client-secret`, the administrative account (`admin-username`,
// `admin-password`, which may use the administrative API) and the one group `group`.
// Accounts and keys are kept in a JSON state file; passwords only as scrypt hashes.
//
// Creating and updating an account applies the default user profile of current real servers
// (see profileErrors below), so a name the real server refuses is refused here too.
//
// Usage: node tools/identity/server.js --config config/toml/config.toml --state FILE

const crypto = require('crypto');
const fs = require('fs');
const http = require('http');
const path = require('path');
const toml = require('./toml');

const ACCESS_LIFESPAN = 300; // seconds
const REFRESH_LIFESPAN = 1800;
const MAX_PUBLISHED_KEYS = 8;
const MAX_BODY = 1 << 20;

// ---------------------------------------------------------------------------------------------
// Settings and state

function argument(name, fallback) {
  const i = process.argv.indexOf(name);
  return i > 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}

const configPath = argument('--config', path.join(__dirname, '../../config/toml/config.toml'));
const statePath = argument('--state', path.join(__dirname, '../../.stack/identity/state.json'));

const kc = toml.parse(fs.readFileSync(configPath, 'utf8')).keycloak;
if (!kc) throw new Error(`${configPath} has no [keycloak] table`);
const settings = {
  endpoint: new URL(kc.endpoint),
  realm: kc.realm,
  clientId: kc['client-id'],
  clientSecret: kc['client-secret'],
  adminUsername: String(kc['admin-username'] || '').toLowerCase(),
  adminPassword: kc['admin-password'],
  group: kc.group,
};
for (const [key, value] of Object.entries(settings)) {
  if (!value) throw new Error(`[keycloak] ${key} is not set in ${configPath}`);
}

let state = loadState();

function loadState() {
  try {
    return JSON.parse(fs.readFileSync(statePath, 'utf8'));
  } catch (e) {
    if (e.code !== 'ENOENT') throw e;
    return { signingKeys: [], activeKid: null, encryptionKey: null, refreshSecret: null, groups: [], users: {} };
  }
}

function saveState() {
  fs.mkdirSync(path.dirname(statePath), { recursive: true });
  const tmp = `${statePath}.${process.pid}.tmp`;
  fs.writeFileSync(tmp, JSON.stringify(state), { mode: 0o600 });
  fs.renameSync(tmp, statePath);
}

// ---------------------------------------------------------------------------------------------
// Keys and tokens

const b64url = (buf) => Buffer.from(buf).toString('base64url');
const jsonB64 = (obj) => b64url(JSON.stringify(obj));

function newRsaKey(use) {
  const { privateKey, publicKey } = crypto.generateKeyPairSync('rsa', { modulusLength: 2048 });
  const jwk = publicKey.export({ format: 'jwk' });
  // The kid is the key's RFC 7638 thumbprint, with a prefix that keeps sig and enc keys apart.
  const thumb = b64url(crypto.createHash('sha256').update(JSON.stringify({ e: jwk.e, kty: 'RSA', n: jwk.n })).digest());
  return {
    kid: use === 'enc' ? `enc-${thumb}` : thumb,
    privateKey: privateKey.export({ format: 'pem', type: 'pkcs8' }),
    created: Date.now(),
  };
}

function addSigningKey(active) {
  const key = newRsaKey('sig');
  state.signingKeys.push(key);
  if (active || !state.activeKid) state.activeKid = key.kid;
  // Keep the published set bounded: drop the oldest passive keys.
  while (state.signingKeys.length > MAX_PUBLISHED_KEYS) {
    const i = state.signingKeys.findIndex((k) => k.kid !== state.activeKid);
    state.signingKeys.splice(i, 1);
  }
  keyCache.clear();
  saveState();
  return key.kid;
}

const keyCache = new Map(); // kid -> KeyObject (private)
function privateKeyOf(kid) {
  if (!keyCache.has(kid)) {
    const entry = state.signingKeys.find((k) => k.kid === kid);
    if (!entry) return null;
    keyCache.set(kid, crypto.createPrivateKey(entry.privateKey));
  }
  return keyCache.get(kid);
}

function publicJwk(entry, use, alg) {
  const jwk = crypto.createPublicKey(crypto.createPrivateKey(entry.privateKey)).export({ format: 'jwk' });
  return { kid: entry.kid, kty: 'RSA', alg, use, n: jwk.n, e: jwk.e };
}

function signRs256(payload, kid = state.activeKid, extraHeader = {}) {
  const key = privateKeyOf(kid);
  if (!key) throw new Error(`no signing key ${kid}`);
  const header = { alg: 'RS256', typ: 'JWT', kid, ...extraHeader };
  const input = `${jsonB64(header)}.${jsonB64(payload)}`;
  return `${input}.${b64url(crypto.sign('sha256', Buffer.from(input), key))}`;
}

function signHs256(payload) {
  const input = `${jsonB64({ alg: 'HS256', typ: 'JWT', kid: 'refresh' })}.${jsonB64(payload)}`;
  const mac = crypto.createHmac('sha256', Buffer.from(state.refreshSecret, 'base64')).update(input).digest();
  return `${input}.${b64url(mac)}`;
}

function decodeJwt(token) {
  const parts = String(token || '').split('.');
  if (parts.length !== 3) return null;
  try {
    return {
      header: JSON.parse(Buffer.from(parts[0], 'base64url').toString('utf8')),
      payload: JSON.parse(Buffer.from(parts[1], 'base64url').toString('utf8')),
      input: `${parts[0]}.${parts[1]}`,
      signature: Buffer.from(parts[2], 'base64url'),
    };
  } catch {
    return null;
  }
}

const now = () => Math.floor(Date.now() / 1000);

// Checks one of our own access tokens (used to authorise the administrative API).
function verifyAccessToken(token, issuer) {
  const jwt = decodeJwt(token);
  if (!jwt || jwt.header.alg !== 'RS256') return null;
  const key = privateKeyOf(jwt.header.kid);
  if (!key) return null;
  if (!crypto.verify('sha256', Buffer.from(jwt.input), crypto.createPublicKey(key), jwt.signature)) return null;
  const p = jwt.payload;
  if (p.iss !== issuer || p.typ !== 'Bearer' || typeof p.exp !== 'number' || p.exp <= now()) return null;
  return p;
}

function verifyRefreshToken(token, issuer) {
  const jwt = decodeJwt(token);
  if (!jwt || jwt.header.alg !== 'HS256') return null;
  const mac = crypto.createHmac('sha256', Buffer.from(state.refreshSecret, 'base64')).update(jwt.input).digest();
  if (mac.length !== jwt.signature.length || !crypto.timingSafeEqual(mac, jwt.signature)) return null;
  const p = jwt.payload;
  if (p.iss !== issuer || p.typ !== 'Refresh' || typeof p.exp !== 'number' || p.exp <= now()) return null;
  return p;
}

// ---------------------------------------------------------------------------------------------
// Accounts

function hashPassword(password) {
  const salt = crypto.randomBytes(16);
  return new Promise((resolve, reject) =>
    crypto.scrypt(password, salt, 32, (err, hash) =>
      err ? reject(err) : resolve({ salt: salt.toString('base64'), hash: hash.toString('base64') })));
}

function checkPassword(credential, password) {
  return new Promise((resolve) => {
    if (!credential || typeof password !== 'string') return resolve(false);
    crypto.scrypt(password, Buffer.from(credential.salt, 'base64'), 32, (err, hash) =>
      resolve(!err && crypto.timingSafeEqual(hash, Buffer.from(credential.hash, 'base64'))));
  });
}

const users = () => Object.values(state.users);
const findByUsername = (name) => users().find((u) => u.username === String(name || '').toLowerCase());
const findByEmail = (email) => email && users().find((u) => u.email === String(email).toLowerCase());

function groupByPath(name) {
  const wanted = String(name || '').replace(/^\//, '');
  return state.groups.find((g) => g.name === wanted);
}

function representation(u) {
  return {
    id: u.id,
    createdTimestamp: u.createdTimestamp,
    username: u.username,
    enabled: u.enabled,
    totp: false,
    emailVerified: u.emailVerified,
    firstName: u.firstName,
    lastName: u.lastName,
    email: u.email,
    disableableCredentialTypes: [],
    requiredActions: u.requiredActions,
    notBefore: 0,
  };
}

async function bootstrap() {
  if (!state.refreshSecret) state.refreshSecret = crypto.randomBytes(32).toString('base64');
  if (!state.encryptionKey) state.encryptionKey = newRsaKey('enc');
  if (!groupByPath(settings.group)) {
    state.groups.push({ id: crypto.randomUUID(), name: settings.group, path: `/${settings.group}` });
  }
  let admin = findByUsername(settings.adminUsername);
  if (!admin) {
    admin = {
      id: crypto.randomUUID(), username: settings.adminUsername, email: null, firstName: 'Administrator',
      lastName: null, enabled: true, emailVerified: false, createdTimestamp: Date.now(), groups: [],
      requiredActions: [], credential: null,
    };
    state.users[admin.id] = admin;
  }
  admin.roles = ['manage-users'];
  admin.enabled = true;
  admin.requiredActions = [];
  if (!(await checkPassword(admin.credential, settings.adminPassword))) {
    admin.credential = await hashPassword(settings.adminPassword);
  }
  if (state.signingKeys.length === 0) addSigningKey(true);
  saveState();
}

// ---------------------------------------------------------------------------------------------
// HTTP plumbing

function send(res, status, body, headers = {}) {
  const text = body === undefined ? '' : JSON.stringify(body);
  res.writeHead(status, {
    ...(body === undefined ? {} : { 'Content-Type': 'application/json' }),
    'Content-Length': Buffer.byteLength(text),
    ...headers,
  });
  res.end(text);
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (chunk) => {
      size += chunk.length;
      if (size > MAX_BODY) {
        reject(Object.assign(new Error('too large'), { status: 413 }));
        req.destroy();
      } else {
        chunks.push(chunk);
      }
    });
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', reject);
  });
}

async function readJson(req) {
  const text = await readBody(req);
  try {
    return text === '' ? {} : JSON.parse(text);
  } catch {
    throw Object.assign(new Error('bad json'), { status: 400, body: { error: 'unknown_error' } });
  }
}

const baseUrl = (req) => `http://${req.headers.host || settings.endpoint.host}`;
const issuerOf = (req) => `${baseUrl(req)}/realms/${settings.realm}`;

// ---------------------------------------------------------------------------------------------
// OpenID Connect endpoints

function clientOf(req, form) {
  const auth = req.headers.authorization || '';
  if (auth.startsWith('Basic ')) {
    const decoded = Buffer.from(auth.slice(6), 'base64').toString('utf8');
    const colon = decoded.indexOf(':');
    if (colon < 0) return null;
    return { id: decodeURIComponent(decoded.slice(0, colon)), secret: decodeURIComponent(decoded.slice(colon + 1)) };
  }
  return { id: form.get('client_id'), secret: form.get('client_secret') };
}

function sameSecret(a, b) {
  const x = crypto.createHash('sha256').update(String(a)).digest();
  const y = crypto.createHash('sha256').update(String(b)).digest();
  return crypto.timingSafeEqual(x, y);
}

function tokenResponse(req, user, clientId, scope, sid) {
  const iat = now();
  const issuer = issuerOf(req);
  const name = [user.firstName, user.lastName].filter(Boolean).join(' ');
  const identity = {
    email_verified: user.emailVerified,
    ...(name ? { name } : {}),
    preferred_username: user.username,
    ...(user.firstName ? { given_name: user.firstName } : {}),
    ...(user.lastName ? { family_name: user.lastName } : {}),
    ...(user.email ? { email: user.email } : {}),
  };
  const access = {
    exp: iat + ACCESS_LIFESPAN, iat, jti: crypto.randomUUID(), iss: issuer, aud: 'account', sub: user.id,
    typ: 'Bearer', azp: clientId, session_state: sid, acr: '1',
    realm_access: { roles: ['default-roles-' + settings.realm, ...(user.roles || [])] },
    scope, sid, ...identity,
  };
  const refresh = {
    exp: iat + REFRESH_LIFESPAN, iat, jti: crypto.randomUUID(), iss: issuer, aud: issuer, sub: user.id,
    typ: 'Refresh', azp: clientId, session_state: sid, scope, sid,
  };
  const reply = {
    access_token: signRs256(access),
    expires_in: ACCESS_LIFESPAN,
    refresh_expires_in: REFRESH_LIFESPAN,
    refresh_token: signHs256(refresh),
    token_type: 'Bearer',
  };
  if (scope.split(' ').includes('openid')) {
    reply.id_token = signRs256({
      exp: iat + ACCESS_LIFESPAN, iat, auth_time: iat, jti: crypto.randomUUID(), iss: issuer, aud: clientId,
      sub: user.id, typ: 'ID', azp: clientId, session_state: sid, acr: '1', sid, ...identity,
    });
  }
  reply['not-before-policy'] = 0;
  reply.session_state = sid;
  reply.scope = scope;
  return reply;
}

const grantError = (status, error, description) => ({ status, body: { error, error_description: description } });

async function passwordGrant(req, form, clientId) {
  const username = form.get('username');
  const password = form.get('password');
  let user = findByUsername(username);
  if (!user && username && username.includes('@')) user = findByEmail(username);
  if (!user || !(await checkPassword(user.credential, password))) {
    return grantError(401, 'invalid_grant', 'Invalid user credentials');
  }
  if (!user.enabled) return grantError(400, 'invalid_grant', 'Account disabled');
  if (user.requiredActions.length > 0) return grantError(400, 'invalid_grant', 'Account is not fully set up');
  const requested = (form.get('scope') || '').split(' ').filter(Boolean);
  const scope = [...new Set([...requested.filter((s) => s === 'openid'), 'profile', 'email'])].join(' ');
  return { status: 200, body: tokenResponse(req, user, clientId, scope, crypto.randomUUID()) };
}

function refreshGrant(req, form, clientId) {
  const token = form.get('refresh_token');
  if (!token) return grantError(400, 'invalid_request', 'Missing parameter: refresh_token');
  const claims = verifyRefreshToken(token, issuerOf(req));
  if (!claims) return grantError(400, 'invalid_grant', 'Invalid refresh token');
  if (claims.azp !== clientId) {
    return grantError(400, 'invalid_grant', "Invalid refresh token. Token client and authorized client don't match");
  }
  const user = state.users[claims.sub];
  if (!user || !user.enabled) return grantError(400, 'invalid_grant', 'Session not active');
  return { status: 200, body: tokenResponse(req, user, clientId, claims.scope, claims.sid) };
}

async function tokenEndpoint(req, res) {
  if (req.method !== 'POST') return send(res, 405, { error: 'HTTP 405 Method Not Allowed' });
  if (!String(req.headers['content-type'] || '').startsWith('application/x-www-form-urlencoded')) {
    return send(res, 400, { error: 'invalid_request', error_description: 'Content type must be form data' });
  }
  const form = new URLSearchParams(await readBody(req));
  const client = clientOf(req, form);
  if (!client || client.id !== settings.clientId || !sameSecret(client.secret || '', settings.clientSecret)) {
    return send(res, 401, { error: 'unauthorized_client', error_description: 'Invalid client or Invalid client credentials' });
  }
  let result;
  switch (form.get('grant_type')) {
    case 'password': result = await passwordGrant(req, form, client.id); break;
    case 'refresh_token': result = refreshGrant(req, form, client.id); break;
    default: result = grantError(400, 'unsupported_grant_type', 'Unsupported grant_type');
  }
  send(res, result.status, result.body, { 'Cache-Control': 'no-store', Pragma: 'no-cache' });
}

// The provider metadata, with every field OpenID Connect Discovery 1.0 (section 3) requires.
// The authorization endpoint is named as the real server names it, though this stand-in serves
// only the token grants the back end uses.
function discovery(req) {
  const issuer = issuerOf(req);
  const oidc = `${issuer}/protocol/openid-connect`;
  return {
    issuer,
    authorization_endpoint: `${oidc}/auth`,
    token_endpoint: `${oidc}/token`,
    jwks_uri: `${oidc}/certs`,
    grant_types_supported: ['password', 'refresh_token'],
    response_types_supported: ['code', 'none', 'id_token', 'token', 'id_token token', 'code id_token',
      'code token', 'code id_token token'],
    subject_types_supported: ['public'],
    id_token_signing_alg_values_supported: ['RS256'],
    token_endpoint_auth_methods_supported: ['client_secret_basic', 'client_secret_post'],
    scopes_supported: ['openid', 'profile', 'email'],
    claims_supported: ['sub', 'iss', 'aud', 'exp', 'iat', 'auth_time', 'name', 'given_name', 'family_name',
      'preferred_username', 'email', 'email_verified'],
  };
}

function certsEndpoint(req, res) {
  const keys = state.signingKeys.map((k) => publicJwk(k, 'sig', 'RS256'));
  keys.push(publicJwk(state.encryptionKey, 'enc', 'RSA-OAEP'));
  send(res, 200, { keys }, { 'Cache-Control': 'no-cache' });
}

// ---------------------------------------------------------------------------------------------
// Administrative API

function adminCaller(req) {
  const auth = req.headers.authorization || '';
  if (!auth.startsWith('Bearer ')) return { status: 401 };
  const claims = verifyAccessToken(auth.slice(7), issuerOf(req));
  const caller = claims && state.users[claims.sub];
  if (!caller || !caller.enabled) return { status: 401 };
  if (!(caller.roles || []).includes('manage-users')) return { status: 403 };
  return { caller };
}

const validEmail = (email) => /^[^\s@<>(),;:"\\]+@[^\s@<>(),;:"\\]+$/.test(email);

// The default user profile of the real server (since version 24, when the user profile became
// always on): https://www.keycloak.org/docs/latest/upgrading/ ("Default validations": username,
// email, firstName and lastName at most 255 characters; username at least 3, with the
// username-prohibited-characters and up-username-not-idn-homograph validators), and
// https://www.keycloak.org/docs/latest/server_admin/#_user-profile for the validators. The
// prohibited characters are the hard-coded patterns of the two validators in the server's source,
// org/keycloak/userprofile/validator/UsernameProhibitedCharactersValidator.java
//   ^[^<>&"'\s\v\h$%!#?§,;:*~/\\|^=\[\]{}()`\p{Cntrl}]+$
// and PersonNameProhibitedCharactersValidator.java
//   ^[^<>&"\v$%!#?§;*~/\\|^=\[\]{}()\p{Cntrl}]+$
// (https://github.com/keycloak/keycloak/tree/main/server-spi-private/src/main/java/org/keycloak/userprofile/validator),
// written out here with Java's classes: \s is [ \t\n\x0B\f\r], \v [\n\x0B\f\r\x85\u2028\u2029],
// \h [ \t\xA0\u1680\u180E\u2000-\u200A\u202F\u205F\u3000], \p{Cntrl} [\x00-\x1F\x7F]. The IDN
// homograph check is not modelled. Lengths count UTF-16 units of the trimmed value, as Java does;
// empty values are left to the other checks, as the server's string validators do.
const PROFILE_MAX_LENGTH = 255;
const USERNAME_MIN_LENGTH = 3;
const USERNAME_PATTERN =
  /^[^<>&"'$%!#?§,;:*~/\\|^=[\]{}()`\x00-\x20\x7F\x85\xA0\u1680\u180E\u2000-\u200A\u2028\u2029\u202F\u205F\u3000]+$/;
const PERSON_NAME_PATTERN = /^[^<>&"$%!#?§;*~/\\|^=[\]{}()\x00-\x1F\x7F\x85\u2028\u2029]+$/;

// The profile's verdict on an account about to be stored, as the server's error
// representations ({field, errorMessage, params}) in attribute order; none when it passes.
function profileErrors(profile) {
  const errors = [];
  const add = (field, errorMessage, ...params) => errors.push({ field, errorMessage, params: [field, ...params] });
  const length = (field, value, min) => {
    const n = value.trim().length;
    if (min !== undefined && (n < min || n > PROFILE_MAX_LENGTH)) {
      add(field, 'error-invalid-length', min, PROFILE_MAX_LENGTH);
    } else if (n > PROFILE_MAX_LENGTH) {
      add(field, 'error-invalid-length-too-long', PROFILE_MAX_LENGTH);
    }
  };
  const { username, email, firstName, lastName } = profile;
  length('username', username, USERNAME_MIN_LENGTH);
  if (!USERNAME_PATTERN.test(username)) add('username', 'error-username-invalid-character');
  if (email) {
    if (!validEmail(email)) add('email', 'invalidEmailMessage');
    length('email', email);
  }
  for (const [field, value] of [['firstName', firstName], ['lastName', lastName]]) {
    if (!value) continue;
    length(field, value);
    if (!PERSON_NAME_PATTERN.test(value)) add(field, 'error-person-name-invalid-character');
  }
  return errors;
}

// Answers a refused profile like the server: one error as itself, several under "errors".
function refuseProfile(res, errors) {
  return send(res, 400, errors.length === 1 ? errors[0] : { errors });
}

const textOrNull = (value) => (typeof value === 'string' && value !== '' ? value : null);

async function createUser(req, res) {
  const rep = await readJson(req);
  const username = String(rep.username || '').trim().toLowerCase();
  if (!username) return send(res, 400, { errorMessage: 'User name is missing' });
  const email = rep.email ? String(rep.email).trim().toLowerCase() : null;
  const firstName = textOrNull(rep.firstName);
  const lastName = textOrNull(rep.lastName);
  // The server reports a taken username or address before the other checks of the profile.
  if (findByUsername(username)) return send(res, 409, { errorMessage: 'User exists with same username' });
  if (email && findByEmail(email)) return send(res, 409, { errorMessage: 'User exists with same email' });
  const errors = profileErrors({ username, email, firstName, lastName });
  if (errors.length > 0) return refuseProfile(res, errors);
  const groups = [];
  for (const name of rep.groups || []) {
    const group = groupByPath(name);
    if (!group) return send(res, 400, { errorMessage: `Group ${name} not found` });
    groups.push(group.name);
  }
  const user = {
    id: crypto.randomUUID(), username, email, firstName, lastName,
    enabled: rep.enabled === true, emailVerified: rep.emailVerified === true, createdTimestamp: Date.now(),
    groups, requiredActions: Array.isArray(rep.requiredActions) ? rep.requiredActions : [], credential: null, roles: [],
  };
  for (const cred of rep.credentials || []) {
    if (cred.type === 'password' && typeof cred.value === 'string' && cred.value !== '') {
      user.credential = await hashPassword(cred.value);
      if (cred.temporary === true) user.requiredActions.push('UPDATE_PASSWORD');
    }
  }
  state.users[user.id] = user;
  saveState();
  send(res, 201, undefined, { Location: `${baseUrl(req)}/admin/realms/${settings.realm}/users/${user.id}` });
}

// Like recent servers, PUT replaces the profile: the username must be present (it cannot be
// changed), and first name, last name and e-mail left out are cleared.
async function updateUser(req, res, user) {
  const rep = await readJson(req);
  if (!rep.username) return send(res, 400, { errorMessage: 'User name is missing' });
  if (String(rep.username).toLowerCase() !== user.username) {
    return send(res, 400, { field: 'username', errorMessage: 'error-user-attribute-read-only', params: ['username'] });
  }
  const email = rep.email ? String(rep.email).trim().toLowerCase() : null;
  const firstName = textOrNull(rep.firstName);
  const lastName = textOrNull(rep.lastName);
  const other = findByEmail(email);
  if (other && other.id !== user.id) return send(res, 409, { errorMessage: 'User exists with same email' });
  const errors = profileErrors({ username: user.username, email, firstName, lastName });
  if (errors.length > 0) return refuseProfile(res, errors);
  if (email !== user.email) user.emailVerified = false;
  user.email = email;
  user.firstName = firstName;
  user.lastName = lastName;
  if (typeof rep.enabled === 'boolean') user.enabled = rep.enabled;
  if (typeof rep.emailVerified === 'boolean') user.emailVerified = rep.emailVerified;
  if (Array.isArray(rep.requiredActions)) user.requiredActions = rep.requiredActions;
  // Group membership is not changed through this call.
  saveState();
  send(res, 204);
}

async function resetPassword(req, res, user) {
  const cred = await readJson(req);
  if (cred.type !== undefined && cred.type !== 'password') {
    return send(res, 400, { error: 'invalid_request', error_description: 'Unsupported credential type' });
  }
  if (typeof cred.value !== 'string' || cred.value === '') return send(res, 400, { error: 'No password provided' });
  user.credential = await hashPassword(cred.value);
  user.requiredActions = user.requiredActions.filter((a) => a !== 'UPDATE_PASSWORD');
  if (cred.temporary === true) user.requiredActions.push('UPDATE_PASSWORD');
  saveState();
  send(res, 204);
}

// The user search of the admin API (GET .../users and .../users/count), with the server's
// semantics: `search` matches username, e-mail, first or last name, each blank-separated term
// by prefix ("foo", "foo*"), infix ("*foo*") or exactly ("\"foo\""), all terms together; or,
// without `search`, `username`, `email`, `firstName`, `lastName` each contain the value (or
// equal it with exact=true), all ignoring case; `enabled` and `emailVerified` filter too.
// Sorted by username; `first` (from 0) and `max` (100 unless given; negative for all) page it.
function searchUsers(query) {
  const flag = (name) => (query.has(name) ? query.get(name) === 'true' : undefined);
  const enabled = flag('enabled');
  const emailVerified = flag('emailVerified');
  const lower = (v) => String(v || '').toLowerCase();
  const tests = [];
  const search = query.get('search');
  if (search !== null && search.trim() !== '') {
    const value = search.trim();
    if (value.startsWith('id:')) {
      const id = value.slice(3).trim();
      tests.push((u) => u.id === id);
    } else {
      for (const term of lower(value).split(/\s+/)) {
        let match;
        if (term.length >= 2 && term.startsWith('"') && term.endsWith('"')) {
          const exact = term.slice(1, -1);
          match = (field) => field === exact;
        } else {
          const glob = term.endsWith('*') ? term : `${term}*`;
          const literal = (part) => part.replace(/[.+?^${}()|[\]\\]/g, '\\$&');
          const pattern = new RegExp(`^${glob.split('*').map(literal).join('.*')}$`, 's');
          match = (field) => pattern.test(field);
        }
        tests.push((u) => [u.username, u.email, u.firstName, u.lastName].some((f) => f && match(lower(f))));
      }
    }
  } else {
    const exact = query.get('exact') === 'true';
    for (const key of ['username', 'email', 'firstName', 'lastName']) {
      if (!query.has(key)) continue;
      const v = lower(query.get(key));
      tests.push((u) => (exact ? lower(u[key]) === v : lower(u[key]).includes(v)));
    }
  }
  if (enabled !== undefined) tests.push((u) => u.enabled === enabled);
  if (emailVerified !== undefined) tests.push((u) => u.emailVerified === emailVerified);
  const byUsername = (a, b) => (a.username < b.username ? -1 : a.username > b.username ? 1 : 0);
  return users().filter((u) => tests.every((t) => t(u))).sort(byUsername);
}

// An integer query parameter; a value that is no integer answers 404, as the server's REST
// layer does for a parameter it cannot convert.
function intParam(query, name, fallback) {
  if (!query.has(name)) return fallback;
  const text = query.get(name);
  if (!/^-?\d+$/.test(text)) {
    throw Object.assign(new Error('bad parameter'), { status: 404, body: { error: 'HTTP 404 Not Found' } });
  }
  return Number(text);
}

async function adminApi(req, res, rest, query) {
  const who = adminCaller(req);
  if (who.status === 401) return send(res, 401, { error: 'HTTP 401 Unauthorized' });
  if (who.status === 403) return send(res, 403, { error: 'HTTP 403 Forbidden' });
  if (rest.length === 1 && rest[0] === 'users' && req.method === 'POST') return createUser(req, res);
  if (rest.length === 1 && rest[0] === 'users' && req.method === 'GET') {
    const found = searchUsers(query);
    const first = Math.max(0, intParam(query, 'first', 0));
    const max = intParam(query, 'max', 100);
    return send(res, 200, found.slice(first, max < 0 ? undefined : first + max).map(representation));
  }
  if (rest.length === 2 && rest[0] === 'users' && rest[1] === 'count' && req.method === 'GET') {
    return send(res, 200, searchUsers(query).length);
  }
  if (rest[0] !== 'users' || rest.length < 2 || rest.length > 3) return notFound(res);
  const user = state.users[rest[1]];
  if (!user) return send(res, 404, { error: 'User not found' });
  const action = `${req.method} ${rest[2] || ''}`;
  switch (action) {
    case 'GET ': return send(res, 200, representation(user));
    case 'PUT ': return updateUser(req, res, user);
    case 'DELETE ':
      if (user.username === settings.adminUsername) return send(res, 400, { error: 'The administrative account stays' });
      delete state.users[user.id];
      saveState();
      return send(res, 204);
    case 'PUT reset-password': return resetPassword(req, res, user);
    case 'GET groups':
      return send(res, 200, user.groups.map(groupByPath).filter(Boolean).map((g) => ({ id: g.id, name: g.name, path: g.path, subGroups: [] })));
    default: return notFound(res);
  }
}

async function testHooks(req, res, rest) {
  const who = adminCaller(req);
  if (who.status) return send(res, who.status, { error: `HTTP ${who.status}` });
  if (req.method !== 'POST') return notFound(res);
  const body = await readJson(req);
  if (rest[0] === 'keys') return send(res, 201, { kid: addSigningKey(body.active === true) });
  if (rest[0] === 'sign') {
    const kid = body.kid || state.activeKid;
    if (!privateKeyOf(kid)) return send(res, 400, { error: 'unknown kid' });
    return send(res, 200, { token: signRs256(body.payload || {}, kid, body.header || {}) });
  }
  return notFound(res);
}

// ---------------------------------------------------------------------------------------------
// Routing

const notFound = (res) => send(res, 404, { error: 'Unable to find matching target resource method' });

async function route(req, res) {
  const url = new URL(req.url, 'http://stand-in');
  const parts = url.pathname.split('/').filter(Boolean).map(decodeURIComponent);
  const realmIs = (name) => name === settings.realm;
  if (parts[0] === 'realms' && parts.length >= 2) {
    if (!realmIs(parts[1])) return send(res, 404, { error: 'Realm does not exist' });
    const rest = parts.slice(2).join('/');
    if (rest === 'protocol/openid-connect/token') return tokenEndpoint(req, res);
    if (req.method !== 'GET') return notFound(res);
    if (rest === 'protocol/openid-connect/certs') return certsEndpoint(req, res);
    if (rest === '') {
      const active = state.signingKeys.find((k) => k.kid === state.activeKid);
      const spki = crypto.createPublicKey(crypto.createPrivateKey(active.privateKey)).export({ format: 'der', type: 'spki' });
      return send(res, 200, {
        realm: settings.realm, public_key: spki.toString('base64'),
        'token-service': `${issuerOf(req)}/protocol/openid-connect`, 'account-service': `${issuerOf(req)}/account`,
        'tokens-not-before': 0,
      });
    }
    if (rest === '.well-known/openid-configuration') return send(res, 200, discovery(req));
    return notFound(res);
  }
  if (parts[0] === 'admin' && parts[1] === 'realms' && parts.length >= 3) {
    if (!realmIs(parts[2])) return send(res, 404, { error: 'Realm not found.' });
    return adminApi(req, res, parts.slice(3), url.searchParams);
  }
  if (parts[0] === 'test' && parts[1] === 'realms' && realmIs(parts[2])) return testHooks(req, res, parts.slice(3));
  return notFound(res);
}

async function main() {
  await bootstrap();
  const server = http.createServer((req, res) => {
    const started = Date.now();
    res.on('finish', () => {
      // Paths only: bodies carry passwords and tokens.
      console.log(`${new Date().toISOString()} ${req.method} ${req.url.split('?')[0]} ${res.statusCode} ${Date.now() - started}ms`);
    });
    route(req, res).catch((e) => {
      if (!res.headersSent) send(res, e.status || 500, e.body || { error: e.status ? 'invalid_request' : 'unknown_error' });
      if (!e.status) console.error(e);
    });
  });
  server.keepAliveTimeout = 5000;
  const host = settings.endpoint.hostname.replace(/^\[|\]$/g, '');
  const port = Number(settings.endpoint.port || 80);
  server.listen(port, host, () => console.log(`identity stand-in: realm ${settings.realm} on ${host}:${port}`));
  const stop = () => server.close(() => process.exit(0));
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
