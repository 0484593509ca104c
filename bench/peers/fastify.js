// The provinces routes on Fastify 5 with the `postgres` client (prepared statements), one
// worker per core. Started by bench/peers.sh; settings from PEER_* (common.js).
'use strict';

const Fastify = require('fastify');
const postgres = require('postgres');
const { runClustered, sql, jsonType, province, envelope, failure, paging, meta, pathId, messages } = require('./common');

runClustered('fastify', async (settings) => {
  const db = postgres(settings.dsn, { max: settings.pool, prepare: true });
  const app = Fastify({ logger: false });
  // Replies go out as Buffers: a string with a JSON type would get "; charset=utf-8" added.

  app.get('/provinces/:id', async (request, reply) => {
    reply.type(jsonType);
    const id = pathId(request.params.id);
    const rows = id === null ? [] : await db.unsafe(sql.byId, [id, 1], { prepare: true });
    if (rows.length === 0) return reply.code(500).send(Buffer.from(failure(500, messages.notFound)));
    return reply.send(Buffer.from(envelope(messages.show, province(rows[0]))));
  });

  app.get('/provinces', async (request, reply) => {
    const p = paging(request.query);
    const [{ count }] = await db.unsafe(sql.count, [], { prepare: true });
    const page = sql.page(p.limit, p.offset);
    const rows = await db.unsafe(page.text, page.values, { prepare: true });
    return reply.type(jsonType).send(Buffer.from(envelope(messages.list, rows.map(province), meta(p, Number(count)))));
  });

  await app.listen({ port: settings.port, host: settings.host });
});
