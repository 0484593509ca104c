// What both benchmark peers share: the settings from the environment, one worker per core under
// node:cluster, the statements our server runs for the provinces routes, and the reply bytes it
// sends (the same envelope, key order and paging record).
'use strict';

const cluster = require('node:cluster');
const os = require('node:os');

const settings = {
  port: Number(process.env.PEER_PORT || 18900),
  host: process.env.PEER_HOST || '127.0.0.1',
  dsn: process.env.PEER_DSN || 'postgres://dealer:dealer@127.0.0.1:5433/dealer_bench',
  pool: Number(process.env.PEER_POOL || 8), // connections per worker
  workers: Number(process.env.PEER_WORKERS || os.availableParallelism()),
};

// Runs `start` in one worker per core; the primary only forks and reports.
function runClustered(name, start) {
  if (cluster.isPrimary) {
    let ready = 0;
    for (let i = 0; i < settings.workers; i++) {
      cluster.fork().on('message', (m) => {
        if (m === 'listening' && ++ready === settings.workers) {
          console.log(`${name}: ${settings.workers} workers on ${settings.host}:${settings.port}`);
        }
      });
    }
    cluster.on('exit', (worker, code) => {
      console.error(`${name}: worker ${worker.process.pid} exited (${code})`);
      process.exitCode = 1;
    });
    const stop = () => {
      for (const w of Object.values(cluster.workers)) w.kill();
      process.exit();
    };
    process.on('SIGTERM', stop);
    process.on('SIGINT', stop);
    return;
  }
  start(settings).then(
    () => process.send('listening'),
    (e) => {
      console.error(`${name}: ${e.stack || e}`);
      process.exit(1);
    },
  );
}

// The statements, as the server's query builder writes them.
const columns = '"provinces"."id", "provinces"."prov_name", "provinces"."location_id", "provinces"."status", "provinces"."timezone"';
const sql = {
  byId: `SELECT ${columns} FROM "provinces" WHERE (id = $1) ORDER BY "provinces"."id" LIMIT $2`,
  count: 'SELECT count(*) FROM "provinces"',
  // The page: LIMIT when the limit is not negative, OFFSET when past the first page.
  page(limit, offset) {
    let text = `SELECT ${columns} FROM "provinces" ORDER BY "provinces"."id"`;
    const values = [];
    if (limit >= 0) {
      values.push(limit);
      text += ` LIMIT $${values.length}`;
    }
    if (offset > 0) {
      values.push(offset);
      text += ` OFFSET $${values.length}`;
    }
    return { text, values, name: `page${limit >= 0 ? '-limit' : ''}${offset > 0 ? '-offset' : ''}` };
  },
};

const jsonType = 'application/json';

function province(row) {
  return {
    id: Number(row.id),
    provName: row.prov_name,
    locationId: Number(row.location_id),
    status: Number(row.status),
    timezone: row.timezone,
  };
}

function envelope(message, data, meta) {
  const body = { success: true, code: 200, messages: [message] };
  if (data !== undefined) body.data = data;
  if (meta !== undefined) body.meta = meta;
  return JSON.stringify(body);
}

function failure(code, message) {
  return JSON.stringify({ success: false, code, messages: [message] });
}

// A whole decimal number, as the server reads query numbers; otherwise `fallback`.
function intOr(text, fallback) {
  return typeof text === 'string' && /^[+-]?\d+$/.test(text) && Number.isSafeInteger(Number(text)) ? Number(text) : fallback;
}

// The paging record of a list request and the page it asks for.
function paging(query) {
  const p = { limit: intOr(query.limit, 10), page: intOr(query.page, 1) };
  if (p.page === 0) p.page = 1;
  p.sort = typeof query.sort === 'string' && query.sort !== '' ? query.sort : 'desc';
  p.sortBy = typeof query.sortBy === 'string' && query.sortBy !== '' ? query.sortBy : 'id';
  p.offset = (p.page - 1) * p.limit;
  return p;
}

// The paging record of the reply, once the matching rows are counted: only non-zero numbers.
function meta(p, count) {
  const totalPage = p.limit > 0 ? Math.ceil(count / p.limit) : 0;
  const values = {
    limit: p.limit,
    page: p.page,
    nextPage: p.page === totalPage ? p.page : p.page + 1,
    previousPage: p.page > 1 ? p.page - 1 : p.page,
    count,
    totalPage,
  };
  const out = {};
  for (const [key, value] of Object.entries(values)) if (value !== 0) out[key] = value;
  out.sort = p.sort;
  out.sortBy = p.sortBy;
  return out;
}

// The id of the path, or null when it is not a whole number.
function pathId(text) {
  return /^\d{1,15}$/.test(text) ? Number(text) : null;
}

const messages = {
  show: 'Provinces successfully retrieved',
  list: 'Provinces list successfully retrieved',
  notFound: 'record not found',
};

module.exports = { settings, runClustered, sql, jsonType, province, envelope, failure, paging, meta, pathId, messages };
