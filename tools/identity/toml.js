'use strict';
// Reads the subset of TOML our configuration file uses: [tables], [dotted.tables], and
// key = "string" | 'string' | integer | true/false | a one-line list of strings or integers,
// with # comments. Tables and keys are
// looked up without regard to case, like the server does.

function parseValue(raw, where) {
  const text = raw.trim();
  if (text.startsWith('"')) {
    const end = findClosingQuote(text);
    if (end < 0) throw new Error(`unterminated string at ${where}`);
    return JSON.parse(text.slice(0, end + 1));
  }
  if (text.startsWith("'")) {
    const end = text.indexOf("'", 1);
    if (end < 0) throw new Error(`unterminated string at ${where}`);
    return text.slice(1, end);
  }
  if (text.startsWith('[')) {
    // A list on one line holds JSON's values: double-quoted strings and integers.
    const end = text.lastIndexOf(']');
    try {
      return JSON.parse(text.slice(0, end + 1));
    } catch {
      throw new Error(`unsupported value at ${where}`);
    }
  }
  const bare = text.replace(/\s+#.*$/, '').trim();
  if (bare === 'true') return true;
  if (bare === 'false') return false;
  if (/^[+-]?\d[\d_]*$/.test(bare)) return Number(bare.replace(/_/g, ''));
  throw new Error(`unsupported value at ${where}`);
}

function findClosingQuote(text) {
  for (let i = 1; i < text.length; i++) {
    if (text[i] === '\\') i++;
    else if (text[i] === '"') return i;
  }
  return -1;
}

function parse(source) {
  const tables = {};
  let current = '';
  source.split(/\r?\n/).forEach((line, index) => {
    const trimmed = line.trim();
    if (trimmed === '' || trimmed.startsWith('#')) return;
    const header = trimmed.match(/^\[([^\]]+)\]\s*(#.*)?$/);
    if (header) {
      current = header[1].trim().toLowerCase();
      tables[current] = tables[current] || {};
      return;
    }
    const eq = trimmed.indexOf('=');
    if (eq <= 0) throw new Error(`cannot read line ${index + 1}`);
    const key = trimmed.slice(0, eq).trim().replace(/^"|"$/g, '').toLowerCase();
    tables[current] = tables[current] || {};
    tables[current][key] = parseValue(trimmed.slice(eq + 1), `line ${index + 1}`);
  });
  return tables;
}

module.exports = { parse };
