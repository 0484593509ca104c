// Calls every operation of the served API document with sample data, as a client would, and
// checks each reply against what the document declares for that operation and status: the
// status is listed, the content type is one the operation produces, and a JSON body validates
// against the declared schema (x-nullable read as "may be null").
//
//   node tests/support/check-replies.mjs http://127.0.0.1:PORT
//
// The server must run with a fresh database holding one user level (id 1) and no user: the
// check creates the first administrator, signs in through the identity server, and then makes
// the sample rows it needs through the API itself. Prints one line per failing reply and a
// closing "N passed, N failed"; exits non-zero when a reply fails or an operation was never
// called.
import Ajv from 'ajv';
import addFormats from 'ajv-formats';

const base = process.argv[2];
if (!base) {
  console.error('usage: check-replies.mjs BASE_URL');
  process.exit(2);
}

const doc = await (await fetch(`${base}/swagger/doc.json`)).json();

// ---- the document's schemas as JSON Schema ------------------------------------------------------

// Swagger 2.0 marks a value that may be null with x-nullable; JSON Schema with a "null" type.
function nullable(schema) {
  if (Array.isArray(schema)) return schema.map(nullable);
  if (!schema || typeof schema !== 'object') return schema;
  const out = {};
  for (const [k, v] of Object.entries(schema)) {
    if (k === '$ref') out[k] = v.replace('#/definitions/', 'defs#/definitions/');
    else if (k === 'properties') out[k] = Object.fromEntries(Object.entries(v).map(([p, s]) => [p, nullable(s)]));
    else if (k === 'x-nullable' || k === 'x-writeOnly' || k === 'example' || k === 'discriminator') continue;
    else out[k] = typeof v === 'object' ? nullable(v) : v;
  }
  if (out.type === 'file') return {};  // bytes, checked by content type
  if (schema['x-nullable']) {
    if (!out.type) return { anyOf: [out, { type: 'null' }] };
    out.type = [out.type, 'null'];
    if (out.enum) out.enum = [...out.enum, null];
  }
  return out;
}

const ajv = new Ajv({ strict: false, allErrors: true });
addFormats(ajv);
for (const f of ['int32', 'int64', 'double', 'float', 'password', 'binary', 'byte']) ajv.addFormat(f, true);
ajv.addSchema({ $id: 'defs', definitions: nullable(doc.definitions) });

// ---- calling ------------------------------------------------------------------------------------

const operations = new Map();  // "METHOD /path/{x}" -> the operation
for (const [path, item] of Object.entries(doc.paths))
  for (const [method, op] of Object.entries(item)) operations.set(`${method.toUpperCase()} ${path}`, op);

const called = new Set();
const failures = [];  // one line per failing reply
let replies = 0;

function mediaMatches(type, produces) {
  const [major] = type.split('/');
  return produces.some((p) => p === type || p === '*/*' || (p.endsWith('/*') && p.split('/')[0] === major));
}

const compiled = new Map();
function validator(schema) {
  const key = JSON.stringify(schema);
  if (!compiled.has(key)) compiled.set(key, ajv.compile(nullable(schema)));
  return compiled.get(key);
}

// What is wrong with one reply, by the document.
function problemsOf(op, status, type, body) {
  const problems = [];
  const response = op.responses[String(status)] ?? op.responses.default;
  const produces = op.produces ?? doc.produces ?? ['application/json'];
  if (!response) return [`status ${status} not declared`];
  if (type && !mediaMatches(type, produces)) problems.push(`content type ${type} not among ${produces.join(', ')}`);
  if (type === 'application/json') {
    if (!response.schema || response.schema.type === 'file') {
      problems.push(`JSON body but no JSON schema for ${status}`);
    } else if (body === undefined) {
      problems.push('body is not JSON');
    } else {
      const validate = validator(response.schema);
      if (!validate(body))
        for (const e of validate.errors)
          problems.push(`${e.instancePath || '/'} ${e.message}${e.params?.additionalProperty ? ` (${e.params.additionalProperty})` : ''}`);
    }
  }
  return problems;
}

// Calls `method path` (a documented path; its {placeholders} filled from `params`) and checks
// the reply. `body` goes as JSON, `form` (an object; a Blob value is a file) as multipart.
async function call(method, path, { params = {}, query, body, form, token } = {}) {
  const key = `${method} ${path}`;
  const op = operations.get(key);
  if (!op) throw new Error(`not documented: ${key}`);
  called.add(key);
  let target = path.replace(/\{([^}]+)\}/g, (_, name) => {
    if (params[name] === undefined) params = { ...params, [name]: 1 };  // no row made: any id
    return name === 'path' ? String(params[name]) : encodeURIComponent(String(params[name]));
  });
  if (query) target += `?${new URLSearchParams(query)}`;
  const init = { method, headers: {} };
  if (token) init.headers.Authorization = `Bearer ${token}`;
  if (form) {
    const fd = new FormData();
    for (const [name, value] of Object.entries(form))
      for (const v of Array.isArray(value) ? value : [value]) {
        if (v instanceof Blob) fd.append(name, v, v.fileName ?? 'picture.png');
        else if (v !== undefined && v !== null) fd.append(name, String(v));
      }
    init.body = fd;
  } else if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  const res = await fetch(base + target, init);
  const bytes = Buffer.from(await res.arrayBuffer());
  const type = (res.headers.get('content-type') ?? '').split(';')[0].trim();
  let json;
  if (type === 'application/json') {
    try {
      json = JSON.parse(bytes.toString('utf8'));
    } catch {}
  }
  ++replies;
  const problems = problemsOf(op, res.status, type, json);
  if (problems.length) failures.push(`${key} -> ${res.status}: ${problems.join('; ')}`);
  if (process.env.CHECK_VERBOSE) console.log(`${key} ${target} -> ${res.status} ${bytes.toString('utf8').slice(0, 300)}`);
  return { status: res.status, json, data: json?.data, type };
}

// ---- sample values ------------------------------------------------------------------------------

const run = `${Date.now() % 1e9}`;
const png = Buffer.from(
  '89504e470d0a1a0a0000000d49484452000000010000000108060000001f15c489' +
    '0000000d49444154789c6360000002000100e5270de40000000049454e44ae426082', 'hex');
function picture(name = `picture-${run}.png`) {
  const blob = new Blob([png], { type: 'image/png' });
  blob.fileName = name;
  return blob;
}

const ids = {};  // route group ("articles") -> the id of a row made for the check

function definition(schema) {
  if (schema?.$ref) return doc.definitions[schema.$ref.split('/').pop()];
  if (schema?.allOf) return definition(schema.allOf[0]);
  return schema;
}

// A value that meets a property's documented rules; ids are those of rows made before.
function sample(key, schema) {
  schema = definition(schema) ?? {};
  if (schema.enum) return schema.enum[0];
  const idOf = { categoryId: 'article-categories', articleId: 'articles', parentId: null, userLevelId: 'user-levels',
    userRoleId: 'user-roles', provId: 'provinces', cityId: 'cities', galleryId: 'galleries', gallery_id: 'galleries',
    productId: 'products', product_id: 'products', statusId: null, typeId: null, userId: 'users',
    createdById: 'users', menuId: null, activityTypeId: null, levelNumber: null, userLevelIds: 'user-levels' };
  switch (schema.type) {
    case 'integer':
    case 'number': {
      if (key in idOf && idOf[key] && ids[idOf[key]]) return ids[idOf[key]];
      let n = schema.minimum ?? 1;
      if (n < 1 && (schema.maximum ?? 1) >= 1) n = 1;
      return n;
    }
    case 'boolean':
      return true;
    case 'array':
      return schema.items ? [sample(key, schema.items)] : [];
    case 'object':
      if (schema.properties) return sampleRecord(schema);
      return {};
    case 'string': {
      if (schema.format === 'date-time') return new Date().toISOString().replace(/\.\d+Z$/, 'Z');
      if (schema.format === 'email') return `check${run}@example.com`;
      if (schema.format === 'uuid') return '00000000-0000-4000-8000-000000000001';
      if (/(At|Date|date|Schedule)$/.test(key)) return '2030-01-01 10:00:00';  // the form those keys are read in
      let text = schema.format === 'password' ? `Pw-${run}-x` : `${key.toLowerCase()}-${run}`;
      if (schema.maxLength && text.length > schema.maxLength) text = text.slice(-schema.maxLength);
      while (schema.minLength && text.length < schema.minLength) text += 'x';
      return text;
    }
    default:
      return `${key}-${run}`;
  }
}

function sampleRecord(schema) {
  schema = definition(schema);
  const out = {};
  for (const [k, v] of Object.entries(schema?.properties ?? {})) out[k] = sample(k, v);
  return out;
}

// The JSON body an operation documents, filled with sample values, then `extra`.
function bodyOf(key, extra = {}) {
  const p = (operations.get(key).parameters ?? []).find((x) => x.in === 'body');
  return { ...(p ? sampleRecord(p.schema) : {}), ...extra };
}

// The multipart form an operation documents, text fields and a picture per file field.
function formOf(key, extra = {}) {
  const out = {};
  for (const p of operations.get(key).parameters ?? []) {
    if (p.in !== 'formData') continue;
    out[p.name] = p.type === 'file' ? picture() : sample(p.name, p);
  }
  return { ...out, ...extra };
}

// The group a path belongs to: "/article-files/{id}" -> "article-files".
const groupOf = (path) => path.split('/')[1];

// ---- the walk -----------------------------------------------------------------------------------

let admin;  // the first administrator's token
const as = (token) => ({ token });

// Strangers first: every route that needs a token refuses them.
for (const [key, op] of operations) {
  const [method, path] = key.split(' ');
  const secured = op.security?.length === 1 && op.responses['401'];
  if (!secured || key === 'POST /users') continue;
  const params = Object.fromEntries([...path.matchAll(/\{([^}]+)\}/g)].map(([, n]) => [n, n === 'path' ? 'x' : 1]));
  await call(method, path, { params });
}

// The first administrator, signed in through the identity server.
const adminName = `check${run}`;
const adminPassword = `Pw-${run}-secret`;
{
  const made = await call('POST', '/users', {
    body: { username: adminName, email: `${adminName}@example.com`, fullname: 'Check Admin', userLevelId: 1,
      userRoleId: 1, password: adminPassword },
  });
  ids.users = made.data?.id;
  const login = await call('POST', '/users/login', { body: { username: adminName, password: adminPassword } });
  admin = login.data?.access_token;
  if (!admin) throw new Error(`no sign-in: ${JSON.stringify(login.json)}`);
  await call('POST', '/users/login', { body: { username: adminName, password: 'wrong' } });
  await call('POST', '/users/login', { body: { refreshToken: login.data.refresh_token } });
  const pareto = await call('POST', '/users/pareto-login', { body: { username: adminName, password: adminPassword } });
  await call('POST', '/users/pareto-login', { body: { refreshToken: pareto.data?.refresh_token ?? 'x' } });
}
ids['user-levels'] = 1;

// Creates, in the order their references need.
const creates = [
  ['POST /user-levels', { aliasName: `lvl${run}`, levelNumber: 2, parentLevelId: 1 }],
  ['POST /user-roles', {}],
  ['POST /user-role-accesses', {}],
  ['POST /provinces', {}],
  ['POST /cities', {}],
  ['POST /districts', {}],
  ['POST /clients', {}],
  ['POST /article-categories', { parentId: undefined, statusId: 1 }],
  ['POST /articles', { typeId: 1, isDraft: false, isPublish: true }],
  ['POST /article-category-details', {}],
  ['POST /article-approvals', { statusId: 1 }],
  ['POST /article-comments', { parentId: undefined }],
  ['POST /custom-static-pages', {}],
  ['POST /feedbacks', {}],
  ['POST /activity-logs', { activityTypeId: 2 }],
  ['POST /galleries', {}],
];
for (const [key, extra] of creates) {
  const [method, path] = key.split(' ');
  const group = groupOf(path);
  const body = bodyOf(key, extra);
  for (const k of Object.keys(extra)) if (extra[k] === undefined) delete body[k];
  if (group === 'articles') body.categoryIds = String(ids['article-categories']);
  const r = await call(method, path, { body, token: admin });
  if (r.data?.id !== undefined) ids[group] = r.data.id;
}
// Multipart creates.
const forms = ['POST /banners', 'POST /promotions', 'POST /sales-agents', 'POST /gallery-files', 'POST /products',
  'POST /product-specifications'];
for (const key of forms) {
  const [method, path] = key.split(' ');
  const extra = {};
  if (key === 'POST /products') extra.colors = JSON.stringify([{ name: 'Red', code: '#ff0000' }]);
  const r = await call(method, path, { form: formOf(key, extra), token: admin });
  if (r.data?.id !== undefined) ids[groupOf(path)] = r.data.id;
}
await call('POST', '/banners', { form: {}, token: admin });  // refused: no title
await call('POST', '/article-files/{articleId}', { params: { articleId: ids.articles }, form: { files: picture() }, token: admin });
await call('POST', '/articles/thumbnail/{id}', { params: { id: ids.articles }, form: { files: picture() }, token: admin });
await call('POST', '/article-categories/thumbnail/{id}', { params: { id: ids['article-categories'] }, form: { files: picture() }, token: admin });

// Every list, with its rows' ids kept for the reads below.
const rows = {};
for (const [key] of operations) {
  const [method, path] = key.split(' ');
  if (method !== 'GET' || path.includes('{') || path === '/ping') continue;
  const r = await call(method, path, { token: admin });
  if (Array.isArray(r.data)) {
    rows[groupOf(path)] = r.data;
    if (r.data[0]?.id !== undefined && ids[groupOf(path)] === undefined) ids[groupOf(path)] = r.data[0].id;
  }
}
await call('GET', '/provinces', { query: { limit: 1, page: 2, sort: 'asc', sortBy: 'id' } });
await call('GET', '/articles', {});  // the public's view

// Values of the other path parameters.
const fileName = (url) => (url ? decodeURIComponent(String(url).split('/').pop()) : 'none.png');
const article = rows.articles?.find((a) => a.id === ids.articles) ?? rows.articles?.[0] ?? {};
const articleFile = rows['article-files']?.[0] ?? {};
const params = {
  id: undefined, articleId: ids.articles, thumbnailName: 'empty-image.jpg', username: adminName,
  alias: `lvl${run}`, slug: undefined, uploadId: 'none', module_type: 'banners', module_id: ids.banners ?? 1,
  action: 'add', user_id: ids.users, role_id: 1, category_id: ids['article-categories'],
};
const filenames = {
  banners: fileName(rows.banners?.[0]?.thumbnail_url), promotions: fileName(rows.promotions?.[0]?.thumbnail_url),
  'sales-agents': fileName(rows['sales-agents']?.[0]?.profile_picture_url),
  'gallery-files': fileName(rows['gallery-files']?.[0]?.image_url),
  'product-specifications': fileName(rows['product-specifications']?.[0]?.thumbnail_url),
  'article-files': articleFile.fileName ?? 'none',
};
const slugs = { 'article-categories': rows['article-categories']?.[0]?.slug, 'custom-static-pages': rows['custom-static-pages']?.[0]?.slug };
const productPath = (() => {
  const url = rows.products?.[0]?.thumbnail_url ?? JSON.stringify(rows.products?.[0] ?? {}).match(/products\/[^"]+/)?.[0];
  const at = url ? String(url).indexOf('products/') : -1;
  return at >= 0 ? decodeURIComponent(String(url).slice(at)) : 'products/none.png';
})();
function paramsFor(path) {
  const group = groupOf(path);
  const out = { ...params, id: ids[group] ?? 1, slug: slugs[group] ?? 'none', filename: filenames[group] ?? 'none.png',
    path: productPath };
  if (path === '/article-categories/thumbnail/viewer/{id}') out.id = ids['article-categories'];
  return out;
}

// Every read by path, then each with a row that does not exist.
for (const [key] of operations) {
  const [method, path] = key.split(' ');
  if (method !== 'GET' || !path.includes('{')) continue;
  await call(method, path, { params: paramsFor(path), token: admin });
  if (path.endsWith('{id}')) await call(method, path, { params: { ...paramsFor(path), id: 2147483000 }, token: admin });
}
for (const group of ['banners', 'promotions', 'sales-agents', 'gallery-files', 'product-specifications', 'article-files'])
  await call('GET', `/${group}/viewer/{filename}`, { params: { filename: 'missing.png' } });
await call('GET', '/products/viewer/{path}', { params: { path: 'products/missing.png' } });
await call('GET', '/products/viewer/{path}', { params: { path: 'elsewhere/x.png' } });
await call('GET', '/approval-histories/{module_type}/{module_id}', { params: { module_type: 'banners', module_id: 'x' }, token: admin });
await call('GET', '/users/info', {});

// Updates: each documented body (or form) with sample values.
const skip = new Set(['PUT /users/{id}', 'PUT /client-approval-settings']);
for (const [key, op] of operations) {
  const [method, path] = key.split(' ');
  if (!['PUT', 'PATCH'].includes(method) || skip.has(key)) continue;
  const p = paramsFor(path);
  const multipart = (op.consumes ?? []).includes('multipart/form-data') && !(op.parameters ?? []).some((x) => x.in === 'body');
  if (multipart) await call(method, path, { params: p, form: formOf(key), token: admin });
  else await call(method, path, { params: p, body: bodyOf(key), token: admin });
}
await call('PUT', '/banners/{id}', { params: { id: ids.banners }, form: { title: 'No new picture' }, token: admin });
await call('PUT', '/provinces/{id}', { params: { id: ids.provinces }, body: {}, token: admin });  // 422
await call('PUT', '/users/{id}', { params: { id: ids.users }, body: { fullname: 'Check Admin Again' }, token: admin });
await call('PUT', '/articles/banner/{id}', { params: { id: ids.articles }, query: { isBanner: 'true' }, token: admin });
await call('POST', '/articles/publish-scheduling', { query: { id: ids.articles, date: '2030-01-01 10:00:00' }, token: admin });

// Approval settings of the calling client, and their exemption lists.
await call('POST', '/client-approval-settings', { body: {}, token: admin });
await call('GET', '/client-approval-settings', { token: admin });
await call('PUT', '/client-approval-settings', { body: { requiresApproval: true }, token: admin });
await call('POST', '/client-approval-settings/toggle-approval', { body: { requiresApproval: false }, token: admin });
await call('POST', '/client-approval-settings/enable-approval', { body: {}, token: admin });
await call('POST', '/client-approval-settings/disable-approval', { body: {}, token: admin });
await call('PUT', '/client-approval-settings/default-workflow', { body: {}, token: admin });
for (const list of ['users', 'roles', 'categories']) {
  const path = `/client-approval-settings/exempt-${list}/{action}/{${list.slice(0, -1).replace('categorie', 'category')}_id}`;
  const name = path.match(/\{(\w+_id)\}/)[1];
  await call('POST', path, { params: { action: 'add', [name]: 1 }, token: admin });
  await call('POST', path, { params: { action: 'remove', [name]: 1 }, token: admin });
  await call('POST', path, { params: { action: 'swap', [name]: 1 }, token: admin });
  await call('POST', path, { params: { action: 'add', [name]: 'x' }, token: admin });
}

// The users' own flows, each answered as the document says (codes are not known here).
await call('POST', '/users/save-password', { body: { password: adminPassword, confirmPassword: adminPassword }, token: admin });
await call('POST', '/users/forgot-password', { body: { username: adminName } });
await call('POST', '/users/reset-password', { body: { userId: 'x', codeRequest: 'x', password: 'Pw-1-aaaa', confirmPassword: 'Pw-1-aaaa' } });
await call('POST', '/users/otp-request', { body: { email: `otp${run}@example.com`, name: 'Otp' } });
await call('POST', '/users/otp-validation', { body: { email: `otp${run}@example.com`, otpCode: '000000' } });
await call('POST', '/users/email-validation', { body: { username: adminName, password: adminPassword } });
await call('POST', '/users/setup-email', { body: { username: adminName, password: adminPassword, oldEmail: `${adminName}@example.com`, newEmail: `new${adminName}@example.com` } });
await call('POST', '/article-comments/approval', { body: bodyOf('POST /article-comments/approval', { id: ids['article-comments'] }), token: admin });

// The rest of the operations, with sample bodies.
for (const [key, op] of operations) {
  const [method, path] = key.split(' ');
  if (called.has(key) || method === 'DELETE') continue;
  const multipart = (op.consumes ?? []).includes('multipart/form-data') && !(op.parameters ?? []).some((x) => x.in === 'body');
  const input = method === 'GET' ? {} : multipart ? { form: formOf(key) } : { body: bodyOf(key) };
  await call(method, path, { params: paramsFor(path), ...input, token: admin });
}

// Deletes last: the row made for the check, then one that does not exist.
for (const [key] of operations) {
  const [method, path] = key.split(' ');
  if (method !== 'DELETE' || path === '/users/{id}') continue;
  await call(method, path, { params: paramsFor(path), token: admin });
  if (path.endsWith('{id}')) await call(method, path, { params: { id: 2147483000 }, token: admin });
}

// ---- the verdict --------------------------------------------------------------------------------

const missed = [...operations.keys()].filter((k) => !called.has(k));
for (const f of failures) console.log(f);
for (const k of missed) console.log(`${k}: never called`);
console.log(`${replies} replies from ${called.size} of ${operations.size} operations`);
console.log(`${replies - failures.length} passed, ${failures.length} failed`);
process.exit(failures.length || missed.length ? 1 : 0);
