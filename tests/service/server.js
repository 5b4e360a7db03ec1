#!/usr/bin/env node
'use strict';
// The local test service of the Korimo client: one TLS port on 127.0.0.1,
// routed by the first label of the Host name:
//   s3.<domain>       an embedded s3rver plus what it lacks (s3.js)
//   iam.<domain>      temporary credentials (account.js)
//   console.<domain>  invitation and account creation (account.js)
//   invitations.<domain>  the invitation too (the client's default address)
//   control.<domain>  the JSON control API for tests (control.js)
// Prints "listening <port>" when ready; exits when stdin closes or on SIGTERM.
//
// Usage: node server.js [--port N] --cert-dir DIR [--data-dir DIR [--remove-data-dir]]
//                       [--no-stdin-watch]

const fs = require('fs');
const https = require('https');
const os = require('os');
const path = require('path');

const { state, record, consume, keepAccountsIn } = require('./state');
const { send, sendXml, sendJson, sendS3Error, sendHtml, xmlEscape } = require('./reply');
const { S3Front } = require('./s3');
const { handleIam, handleConsole } = require('./account');
const { handleControl } = require('./control');

function parseArgs(argv) {
  const args = { port: 0, certDir: null, dataDir: null, watchStdin: true, removeDataDir: false };
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) fail(`${arg} needs a value`);
      return argv[++i];
    };
    if (arg === '--port') args.port = Number(value());
    else if (arg === '--cert-dir') args.certDir = value();
    else if (arg === '--data-dir') args.dataDir = value();
    else if (arg === '--no-stdin-watch') args.watchStdin = false;
    else if (arg === '--remove-data-dir') args.removeDataDir = true;
    else fail(`unknown argument ${arg}`);
  }
  if (!args.certDir) fail('--cert-dir is required');
  return args;
}

function fail(message) {
  process.stderr.write(`test service: ${message}\n`);
  process.exit(2);
}

const args = parseArgs(process.argv.slice(2));
let ownDataDir = args.removeDataDir ? args.dataDir : null;
if (!args.dataDir) {
  ownDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'korimo-test-service-'));
  args.dataDir = ownDataDir;
}
const s3Dir = path.join(args.dataDir, 's3');
fs.mkdirSync(s3Dir, { recursive: true });
// Accounts signed up or added are kept beside the buckets.
keepAccountsIn(args.dataDir);

const s3 = new S3Front(s3Dir);

function serviceOf(hostHeader) {
  const host = String(hostHeader || '')
    .replace(/:\d+$/, '')
    .toLowerCase();
  const label = host.split('.')[0];
  // The invitation service has a host of its own; the console's handler
  // (and its knobs) answer it.
  if (label === 'invitations') return 'console';
  return ['s3', 'iam', 'console', 'control'].includes(label) ? label : null;
}

// Answers the failStatus knob of the service, if it applies.
function injectedFailure(service, req, res, url) {
  const rule = (state.knobs.failStatus || {})[service];
  if (!rule || typeof rule !== 'object') return false;
  if (rule.method && rule.method.toUpperCase() !== req.method.toUpperCase()) return false;
  if (rule.pathPattern && !new RegExp(rule.pathPattern).test(decodeURIComponent(url.pathname))) return false;
  if (!consume(rule)) return false;
  const status = rule.status || 500;
  if (rule.html) sendHtml(res, status);
  else if (service === 's3') sendS3Error(res, status, rule.code || 'InternalError', rule.message || 'Injected failure');
  else if (service === 'console' && url.pathname.includes('invitation')) {
    sendJson(res, status, { inv_api_msg: rule.message || 'Injected failure' });
  } else {
    sendXml(
      res,
      status,
      `<ErrorResponse><Error><Code>${xmlEscape(rule.code || 'ServiceUnavailable')}</Code>` +
        `<Message>${xmlEscape(rule.message || 'Injected failure')}</Message></Error></ErrorResponse>`,
    );
  }
  return true;
}

// The request target split without resolving "." or ".." segments (they may
// be part of an object key).
function parseTarget(target) {
  const mark = target.indexOf('?');
  const pathname = mark === -1 ? target : target.slice(0, mark);
  const search = mark === -1 ? '' : target.slice(mark);
  return { pathname, search, searchParams: new URLSearchParams(search) };
}

async function dispatch(req, res, body) {
  const service = serviceOf(req.headers.host);
  const url = parseTarget(req.url);
  if (!service) return send(res, 404, 'text/plain', `unknown host ${req.headers.host}\n`);
  if (service === 'control') return handleControl(req, res, body, url, s3);

  const item = record(
    {
      service,
      host: req.headers.host || '',
      method: req.method.toUpperCase(),
      path: url.pathname,
      query: url.search.startsWith('?') ? url.search.slice(1) : url.search,
      headers: { ...req.headers },
    },
    body,
  );
  res.on('finish', () => {
    item.status = res.statusCode;
  });
  res.on('close', () => {
    if (item.status === null) item.status = res.writableFinished ? res.statusCode : 0;
  });

  const delay = Number((state.knobs.slowMs || {})[service]) || 0;
  if (delay > 0) await new Promise(resolve => setTimeout(resolve, delay));
  if (injectedFailure(service, req, res, url)) return;

  if (service === 's3') {
    try {
      return await s3.handle(req, res, body, url);
    } finally {
      item.handled = true;
    }
  }
  if (service === 'iam') return handleIam(req, res, body, url, s3);
  return handleConsole(req, res, body, url);
}

function onRequest(req, res) {
  // Listings are answered from sorted keys kept until a change: anything but
  // a read may change a bucket, before it answers or while it runs.
  if (req.method !== 'GET' && req.method !== 'HEAD') {
    s3.noteChange();
    res.on('close', () => s3.noteChange());
  }
  const chunks = [];
  req.on('data', chunk => chunks.push(chunk));
  req.on('end', () => {
    dispatch(req, res, Buffer.concat(chunks)).catch(err => {
      process.stderr.write(`test service: ${err.stack || err}\n`);
      if (!res.headersSent) sendS3Error(res, 500, 'InternalError', String(err.message || err));
      else res.destroy();
    });
  });
  req.on('error', () => res.destroy());
}

const server = https.createServer(
  {
    key: fs.readFileSync(path.join(args.certDir, 'server-key.pem')),
    cert: fs.readFileSync(path.join(args.certDir, 'server.pem')),
  },
  onRequest,
);
server.keepAliveTimeout = 30000;

let stopping = false;
function stop(code, why) {
  if (stopping) return;
  stopping = true;
  process.stderr.write(`test service: stopping (${why})\n`);
  if (ownDataDir) fs.rmSync(ownDataDir, { recursive: true, force: true });
  process.exit(code);
}
process.on('SIGTERM', () => stop(0, 'SIGTERM'));
process.on('SIGINT', () => stop(0, 'SIGINT'));
if (args.watchStdin) {
  process.stdin.on('end', () => stop(0, 'its input ended'));
  process.stdin.on('close', () => stop(0, 'its input closed'));
  process.stdin.on('error', err => stop(0, `its input failed: ${err.message}`));
  process.stdin.resume();
}

server.on('error', err => fail(err.message));
server.listen(args.port, '127.0.0.1', () => {
  process.stdout.write(`listening ${server.address().port}\n`);
});
