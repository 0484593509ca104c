// The identity stand-in driven by the official clients: openid-client (discovery, the password
// and refresh grants), jose (the realm's keys) and the identity server's own admin client (the
// account calls the back end makes, the user search, and what the real server's default user
// profile refuses). A stand-in that drifts from the real protocol fails here.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import KcAdminClient from '@keycloak/keycloak-admin-client';
import { createRemoteJWKSet, jwtVerify } from 'jose';
import * as oidc from 'openid-client';

import { identitySettings, unique } from './peers.mjs';

const kc = identitySettings();
const issuer = `${kc.endpoint}/realms/${kc.realm}`;

async function adminClient() {
  const admin = new KcAdminClient({ baseUrl: kc.endpoint, realmName: kc.realm });
  await admin.auth({
    grantType: 'password',
    username: kc.adminUsername,
    password: kc.adminPassword,
    clientId: kc.clientId,
    clientSecret: kc.clientSecret,
  });
  return admin;
}

// The account as the back end creates it: both name fields hold the full name, one group.
function account(overrides = {}) {
  const username = unique('ct');
  return {
    username,
    email: `${username}@example.com`,
    firstName: 'Budi Santoso',
    lastName: 'Budi Santoso',
    enabled: true,
    emailVerified: false,
    groups: [kc.group],
    ...overrides,
  };
}

// The status and body of a refused admin call.
async function refusal(call) {
  try {
    await call();
  } catch (e) {
    assert.ok(e.response, `not an HTTP refusal: ${e}`);
    return { status: e.response.status, body: e.responseData };
  }
  assert.fail('the call was accepted');
}

describe('OpenID Connect', () => {
  let config;
  let admin;
  const user = account();
  const password = `Pw-${unique('')}`;

  before(async () => {
    config = await oidc.discovery(new URL(issuer), kc.clientId, kc.clientSecret, undefined, {
      execute: [oidc.allowInsecureRequests],
    });
    admin = await adminClient();
    const { id } = await admin.users.create(user);
    user.id = id;
    await admin.users.resetPassword({ id, credential: { type: 'password', value: password, temporary: false } });
  });
  after(async () => admin?.users.del({ id: user.id }));

  it('publishes the metadata Discovery requires', () => {
    const metadata = config.serverMetadata();
    assert.equal(metadata.issuer, issuer);
    for (const field of ['authorization_endpoint', 'token_endpoint', 'jwks_uri', 'response_types_supported',
      'subject_types_supported', 'id_token_signing_alg_values_supported']) {
      assert.ok(metadata[field], field);
    }
    assert.ok(metadata.id_token_signing_alg_values_supported.includes('RS256'));
    assert.ok(metadata.grant_types_supported.includes('password'));
  });

  it('grants tokens for a password the realm\'s keys verify, and refreshes them', async () => {
    const tokens = await oidc.genericGrantRequest(config, 'password', {
      username: user.username, password, scope: 'openid',
    });
    assert.equal(tokens.token_type.toLowerCase(), 'bearer');
    for (const key of ['access_token', 'id_token', 'refresh_token', 'expires_in', 'refresh_expires_in',
      'not-before-policy', 'session_state', 'scope']) {
      assert.ok(key in tokens, key);
    }
    const keys = createRemoteJWKSet(new URL(config.serverMetadata().jwks_uri));
    const { payload, protectedHeader } = await jwtVerify(tokens.access_token, keys, { issuer });
    assert.equal(protectedHeader.alg, 'RS256');
    assert.equal(payload.sub, user.id);
    assert.equal(payload.typ, 'Bearer');
    assert.equal(tokens.claims().sub, user.id);  // the ID token, checked by openid-client

    const refreshed = await oidc.refreshTokenGrant(config, tokens.refresh_token);
    assert.equal((await jwtVerify(refreshed.access_token, keys, { issuer })).payload.sub, user.id);
  });

  it('refuses a wrong password and a wrong client as the real server does', async () => {
    await assert.rejects(
      oidc.genericGrantRequest(config, 'password', { username: user.username, password: 'wrong' }),
      (e) => e.status === 401 && e.error === 'invalid_grant' && e.error_description === 'Invalid user credentials',
    );
    const stranger = await oidc.discovery(new URL(issuer), kc.clientId, 'not-the-secret', undefined, {
      execute: [oidc.allowInsecureRequests],
    });
    await assert.rejects(
      oidc.genericGrantRequest(stranger, 'password', { username: user.username, password }),
      (e) => e.status === 401 && e.error === 'unauthorized_client',
    );
  });
});

describe('admin API', () => {
  let admin;
  const made = [];
  const create = async (rep) => {
    const { id } = await admin.users.create(rep);
    made.push(id);
    return id;
  };

  before(async () => {
    admin = await adminClient();
  });
  after(async () => {
    for (const id of made) await admin.users.del({ id }).catch(() => {});
  });

  it('creates, reads, updates, sets the password of and removes an account in the group', async () => {
    const rep = account();
    const id = await create(rep);
    const stored = await admin.users.findOne({ id });
    assert.equal(stored.username, rep.username);
    assert.equal(stored.firstName, rep.firstName);
    assert.equal(stored.lastName, rep.lastName);
    assert.equal(stored.email, rep.email);
    assert.equal(stored.enabled, true);
    assert.equal(stored.emailVerified, false);
    assert.deepEqual((await admin.users.listGroups({ id })).map((g) => g.path), [`/${kc.group}`]);

    // Updated as the back end does: the account read back, with names and address changed.
    await admin.users.update({ id }, { ...stored, firstName: 'Siti Baru', lastName: 'Siti Baru',
      email: `new-${rep.email}` });
    const updated = await admin.users.findOne({ id });
    assert.equal(updated.firstName, 'Siti Baru');
    assert.equal(updated.email, `new-${rep.email}`);

    await admin.users.resetPassword({ id, credential: { type: 'password', value: 'Pw-1', temporary: false } });
    await admin.users.del({ id });
    assert.equal(await admin.users.findOne({ id }), null);  // the client's answer to a 404
  });

  it('finds accounts by username, e-mail and search, with exact matches and pages', async () => {
    const tag = unique('');
    const ids = [];
    for (const suffix of ['a', 'b', 'c']) {
      ids.push(await create(account({ username: `find${tag}${suffix}`, email: `find${tag}${suffix}@example.com`,
        firstName: `Rina ${tag}`, lastName: `Rina ${tag}` })));
    }
    const names = (list) => list.map((u) => u.username);

    assert.deepEqual(names(await admin.users.find({ username: `find${tag}a`, exact: true })), [`find${tag}a`]);
    assert.equal((await admin.users.find({ username: `FIND${tag}` })).length, 3);  // infix, any case
    assert.equal((await admin.users.find({ username: `find${tag}`, exact: true })).length, 0);
    assert.deepEqual(names(await admin.users.find({ email: `find${tag}b@example.com`, exact: true })),
      [`find${tag}b`]);
    assert.deepEqual(names(await admin.users.find({ search: `find${tag}` })),
      [`find${tag}a`, `find${tag}b`, `find${tag}c`]);  // prefix, sorted by username
    assert.equal((await admin.users.find({ search: tag })).length, 0);  // no field starts with it
    assert.equal((await admin.users.find({ search: `find${tag} rina` })).length, 3);  // each term somewhere
    assert.equal((await admin.users.find({ search: `find${tag} budi` })).length, 0);
    assert.equal((await admin.users.find({ search: `"find${tag}c"` })).length, 1);  // exact
    assert.equal((await admin.users.find({ search: `*${tag}c*` })).length, 1);  // infix
    assert.deepEqual(names(await admin.users.find({ search: `find${tag}`, first: 1, max: 1 })), [`find${tag}b`]);
    assert.equal(await admin.users.count({ search: `find${tag}` }), 3);
    assert.deepEqual((await admin.users.find({ search: `id:${ids[2]}` })).map((u) => u.id), [ids[2]]);
  });

  // The real server's default user profile, on create and on update.
  const refusedProfiles = [
    ['a username under 3 characters', { username: 'ab' },
      { field: 'username', errorMessage: 'error-invalid-length', params: ['username', 3, 255] }],
    ['a username over 255 characters', { username: `u${'x'.repeat(255)}` },
      { field: 'username', errorMessage: 'error-invalid-length', params: ['username', 3, 255] }],
    ['a username with a prohibited character', { username: unique('a/b') },
      { field: 'username', errorMessage: 'error-username-invalid-character', params: ['username'] }],
    ['a first name over 255 characters', { firstName: 'N'.repeat(256) },
      { field: 'firstName', errorMessage: 'error-invalid-length-too-long', params: ['firstName', 255] }],
    ['a last name with a prohibited character', { lastName: 'Budi (Sales)' },
      { field: 'lastName', errorMessage: 'error-person-name-invalid-character', params: ['lastName'] }],
  ];
  for (const [what, overrides, error] of refusedProfiles) {
    it(`refuses ${what} with the server's error`, async () => {
      const rep = account(overrides);
      const { status, body } = await refusal(() => create(rep));
      assert.equal(status, 400);
      assert.deepEqual(body, error);
      assert.equal((await admin.users.find({ username: rep.username, exact: true })).length, 0);
    });
  }

  it('lists every refused field, and refuses a bad name on update too', async () => {
    const full = account({ firstName: 'Rudi & Co', lastName: 'Rudi & Co' });
    const both = await refusal(() => create(full));
    assert.equal(both.status, 400);
    assert.deepEqual(both.body.errors.map((e) => [e.field, e.errorMessage]), [
      ['firstName', 'error-person-name-invalid-character'],
      ['lastName', 'error-person-name-invalid-character'],
    ]);

    const rep = account();
    const id = await create(rep);
    const stored = await admin.users.findOne({ id });
    const refused = await refusal(() => admin.users.update({ id }, { ...stored, firstName: 'Budi <b>' }));
    assert.equal(refused.status, 400);
    assert.equal(refused.body.errorMessage, 'error-person-name-invalid-character');
    assert.equal((await admin.users.findOne({ id })).firstName, rep.firstName);
  });

  it('refuses a username or address the realm holds with 409', async () => {
    const rep = account();
    await create(rep);
    const sameName = await refusal(() => create(account({ username: rep.username })));
    assert.deepEqual(sameName, { status: 409, body: { errorMessage: 'User exists with same username' } });
    const sameEmail = await refusal(() => create(account({ email: rep.email })));
    assert.deepEqual(sameEmail, { status: 409, body: { errorMessage: 'User exists with same email' } });
  });
});
