// The provinces routes on Express 5 with the `pg` client (named, so prepared, statements), one
// worker per core. Started by bench/peers.sh; settings from PEER_* (common.js).
'use strict';

const express = require('express');
const { Pool } = require('pg');
const { runClustered, sql, jsonType, province, envelope, failure, paging, meta, pathId, messages } = require('./common');

runClustered('express', async (settings) => {
  const pool = new Pool({ connectionString: settings.dsn, max: settings.pool });
  const app = express();
  app.disable('x-powered-by');
  app.set('etag', false);

  // The type is set on the Node response and the body sent as a Buffer: res.type() and a
  // string body would both add "; charset=utf-8" to a JSON type.
  const send = (res, status, text) => {
    res.setHeader('Content-Type', jsonType);
    res.status(status).send(Buffer.from(text));
  };

  app.get('/provinces/:id', async (req, res) => {
    const id = pathId(req.params.id);
    const rows = id === null ? [] : (await pool.query({ name: 'by-id', text: sql.byId, values: [id, 1] })).rows;
    if (rows.length === 0) return send(res, 500, failure(500, messages.notFound));
    send(res, 200, envelope(messages.show, province(rows[0])));
  });

  app.get('/provinces', async (req, res) => {
    const p = paging(req.query);
    const counted = await pool.query({ name: 'count', text: sql.count });
    const page = sql.page(p.limit, p.offset);
    const rows = (await pool.query({ name: page.name, text: page.text, values: page.values })).rows;
    send(res, 200, envelope(messages.list, rows.map(province), meta(p, Number(counted.rows[0].count))));
  });

  await new Promise((resolve, reject) => {
    const server = app.listen(settings.port, settings.host, (e) => (e ? reject(e) : resolve()));
    server.keepAliveTimeout = 30_000;
  });
});
