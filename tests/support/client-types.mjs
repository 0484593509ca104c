// Generates a client's types from the API document as a client developer would (Swagger 2.0 ->
// OpenAPI 3 with swagger2openapi -> TypeScript with openapi-typescript) and compiles, with tsc in
// strict mode, a small client that lists, shows, creates, updates and uploads through those types
// without a single cast.
//
//   node tests/support/client-types.mjs DOC.json OUT_DIR
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import openapiTS, { astToString } from 'openapi-typescript';
import swagger2openapi from 'swagger2openapi';

const [docPath, out] = process.argv.slice(2);
mkdirSync(out, { recursive: true });
const { openapi } = await swagger2openapi.convertObj(JSON.parse(readFileSync(docPath, 'utf8')), { patch: true, warnOnly: true });
writeFileSync(join(out, 'api.ts'), astToString(await openapiTS(openapi)));

// The client: every value read from a reply has the type the document gives it.
writeFileSync(join(out, 'client.ts'), `
import type { paths } from './api';

type Reply<Op> = Op extends { responses: { 200: { content: { 'application/json': infer B } } } } ? B : never;
type JsonBody<Op> = Op extends { requestBody: { content: { 'application/json': infer B } } } ? B : never;
type FormBody<Op> = Op extends { requestBody: { content: { 'multipart/form-data': infer B } } } ? B : never;

async function send<Op>(method: string, url: string, body?: BodyInit): Promise<Reply<Op>> {
  const res = await fetch(url, { method, body });
  return res.json();
}

export async function walk(base: string): Promise<string[]> {
  const seen: string[] = [];

  // list
  const list = await send<paths['/galleries']['get']>('GET', base + '/galleries?limit=5');
  for (const gallery of list.data) seen.push(gallery.title + ' ' + (gallery.thumbnail_url ?? 'no picture'));
  const pages: number | undefined = list.meta.totalPage;

  // show
  const one = await send<paths['/galleries/{id}']['get']>('GET', base + '/galleries/1');
  const id: number = one.data.id;

  // create
  const create: JsonBody<paths['/galleries']['post']> = { title: 'Showroom', description: null };
  const created = await send<paths['/galleries']['post']>('POST', base + '/galleries', JSON.stringify(create));
  const createdId: number = created.data.id;

  // update
  const change: JsonBody<paths['/galleries/{id}']['put']> = { title: 'Showroom 2' };
  const updated = await send<paths['/galleries/{id}']['put']>('PUT', base + '/galleries/' + createdId, JSON.stringify(change));
  const active: boolean | undefined = updated.data?.is_active;
  if (!updated.success) seen.push(updated.messages.join(', '));

  // multipart upload: the text fields and the picture the document declares
  const fields: FormBody<paths['/banners']['post']> = { title: 'Spring', description: 'On the front page', file: 'spring.png' };
  const form = new FormData();
  form.append('title', fields.title);
  if (fields.description) form.append('description', fields.description);
  form.append('file', new Blob([new Uint8Array([0x89, 0x50, 0x4e, 0x47])], { type: 'image/png' }), 'spring.png');
  const banner = await send<paths['/banners']['post']>('POST', base + '/banners', form);
  const bannerTitle: string | undefined = banner.data?.title;
  const picture: string | null | undefined = banner.data?.thumbnail_url;

  seen.push(String(pages), String(id), String(active), String(bannerTitle), String(picture));
  return seen;
}
`);

// tsc from the typescript package, strict, the DOM library for fetch and FormData.
const tsc = join(dirname(createRequire(import.meta.url).resolve('typescript/package.json')), 'bin', 'tsc');
try {
  execFileSync(process.execPath, [tsc, '--noEmit', '--strict', '--target', 'es2022', '--module', 'es2022',
    '--moduleResolution', 'bundler', '--lib', 'es2022,dom', join(out, 'client.ts')], { stdio: 'pipe' });
} catch (e) {
  console.error(String(e.stdout) + String(e.stderr));
  process.exit(1);
}
console.log('the generated client compiles');
