'use strict';
// Everything the service remembers between requests: accounts, issued keys,
// invitations, recorded sub-resources, the request record and the knobs.
// One process serves one test process, so this is plain module state. The
// accounts are also kept in accounts.json of the data folder (passwords as
// salted scrypt hashes), so that a service started again on the same folder
// (scripts/run.sh) still knows the accounts signed up before.

const crypto = require('crypto');
const fs = require('fs');
const path = require('path');

const REQUEST_RECORD_LIMIT = 5000;
const BODY_RECORD_LIMIT = 4096;

function defaultKnobs() {
  return {
    // Account API
    wrongPassword: false, // every login answers "Password incorrect"
    unknownAccount: false, // every login answers "... cannot be found."
    acceptAnyAccount: false, // a login for an unknown e-mail creates it
    accountExists: false, // the invitation answers "already invited and has created an account"
    emptyInvitationCode: false, // the invitation answers an empty "inv_code"
    badInvitationCode: false, // account creation answers InvalidInvitationCode
    invitationToken: null, // when set, the invitation's Authorization header must equal it
    verificationNumber: null, // when set, account creation checks the six digits
    createAccountError: null, // {code, message}: account creation answers this error
    keyLifetimeSeconds: 3600, // validity of issued keys
    expiresFormat: 'gmt', // gmt | gmtOffset | rfc822 | isoZ | noMillis | text:<literal>
    expireKeys: false, // every key issued so far is refused by S3 as expired
    expiredKeyStatus: 403, // HTTP status of the ExpiredToken answer
    // Failures and latency (service = "s3", "iam", "console")
    slowMs: {}, // {service: ms} delay before answering
    s3GetLatencyMs: 0, // extra delay of every S3 GET
    s3PutLatency: null, // {ms, keyPattern, count, store}: matching S3 PUTs (objects, parts) wait before they are handled
    s3Hold: null, // {method, keyPattern, after}: matching S3 requests after the first `after` are never handled nor answered (a client killed meanwhile); `seen` and `held` count them
    s3Unanswered: null, // {method, keyPattern, count}: matching S3 requests are carried out and their answer is never sent
    s3PutFindsObject: null, // {keyPattern, body, count}: another client's object is stored right before a matching S3 store request
    s3DeleteFindsObject: null, // {keyPattern, body, count}: another client's object is stored right before a matching S3 DELETE of an object
    s3ListPageSize: null, // when set, no bucket listing page holds more entries
    s3ListDelayMs: 0, // delay before each bucket listing page is answered
    failStatus: {}, // {service: {status, count, method, pathPattern, html, code}}
    s3Failures: [], // [{method, bucket, keyPattern, prefixPattern, markerPattern, status, count, code}]; prefixPattern, markerPattern: listings only
    malformedXml: {}, // {service: count}: next replies are cut-off XML
    dropAfterBytes: null, // {bytes, count, keyPattern}: S3 GET object replies cut mid-body
    s3GetThrottle: null, // {bytesPerSecond, keyPattern, ranged}: S3 GET object bodies paced
    s3GetReply: null, // {mode, bytes, keyPattern, count}: S3 GET object replies altered (s3.js answerAltered)
    s3EtagStyle: null, // {style: multipart|kms|customerKey, keyPattern, partSize, noPartNumber}: matching objects show another storage's ETags (s3.js etagStyleOf)
    s3StrayReply: null, // {keyPattern, count, body, etag, status}: a second reply written on the connection after a matching GET object reply (s3.js armStrayReply)
    locations: {}, // {bucket: LocationConstraint}
  };
}

const state = {
  knobs: defaultKnobs(),
  accounts: new Map(), // email -> {email, password, accountId, firstName, lastName}
  keys: new Map(), // accessKeyId -> {secret, email, issuedAt (ms), expiresAt (ms)}
  keysExpiredBefore: 0, // keys issued before this time (ms) count as expired
  invitations: [], // {email, firstName, lastName, code, path, authorization}
  acls: new Map(), // "bucket/key" (or "bucket" for a bucket) -> canned ACL text
  compliance: new Map(), // bucket -> request body
  requests: [],
  nextRequestSeq: 1,
  requestCounts: {}, // service -> requests ever received (not trimmed like the record)
};

let accountsFile = null;

function passwordHash(password, salt) {
  return crypto.scryptSync(String(password), salt, 32).toString('hex');
}

// Whether `given` is the account's password (kept in memory as given, or
// only as the hash read back from the data folder).
function passwordMatches(account, given) {
  if (typeof account.password === 'string') return account.password === given;
  if (typeof account.passwordHash !== 'string' || typeof account.salt !== 'string') return false;
  const expected = Buffer.from(account.passwordHash, 'hex');
  const actual = Buffer.from(passwordHash(given, account.salt), 'hex');
  return expected.length === actual.length && crypto.timingSafeEqual(expected, actual);
}

// Writes the accounts to the data folder (a new file renamed over the old
// one, readable by this user only); nothing without a data folder.
function saveAccounts() {
  if (!accountsFile) return;
  const stored = [...state.accounts.values()].map(account => {
    const { password, ...rest } = account;
    if (typeof password !== 'string') return rest;
    const salt = crypto.randomBytes(16).toString('hex');
    return { ...rest, salt, passwordHash: passwordHash(password, salt) };
  });
  const temporary = accountsFile + '.new';
  fs.writeFileSync(temporary, JSON.stringify(stored), { mode: 0o600 });
  fs.renameSync(temporary, accountsFile);
}

// The accounts a service before this one kept in `dataDir`; from now on
// every change of them is written there. A file that cannot be read is
// said and left as it is (the service starts with no account).
function keepAccountsIn(dataDir) {
  const file = path.join(dataDir, 'accounts.json');
  accountsFile = null;
  if (fs.existsSync(file)) {
    try {
      const stored = JSON.parse(fs.readFileSync(file, 'utf8'));
      for (const account of Array.isArray(stored) ? stored : []) {
        if (account && typeof account.email === 'string') state.accounts.set(account.email, account);
      }
    } catch (err) {
      process.stderr.write(`test service: ${file} is ignored: ${err.message}\n`);
      return;
    }
  }
  accountsFile = file;
}

function setAccount(account) {
  state.accounts.set(account.email, account);
  saveAccounts();
}

function reset() {
  state.knobs = defaultKnobs();
  state.accounts.clear();
  saveAccounts();
  state.keys.clear();
  state.keysExpiredBefore = 0;
  state.invitations = [];
  state.acls.clear();
  state.compliance.clear();
  state.requests = [];
}

// Merges {name: value} into the knobs; null puts a knob back to its default.
// Answers the names that are not knobs.
function setKnobs(values) {
  const defaults = defaultKnobs();
  const unknown = [];
  for (const [name, value] of Object.entries(values || {})) {
    if (!(name in defaults)) {
      unknown.push(name);
      continue;
    }
    state.knobs[name] = value === null ? defaults[name] : value;
    if (name === 'expireKeys' && value === true) state.keysExpiredBefore = Date.now() + 1;
  }
  return unknown;
}

function record(entry, body) {
  const bodyBuffer = body || Buffer.alloc(0);
  const item = {
    seq: state.nextRequestSeq++,
    time: new Date().toISOString(),
    ...entry,
    bodyLength: bodyBuffer.length,
    body: bodyBuffer.subarray(0, BODY_RECORD_LIMIT).toString('utf8'),
    status: null,
  };
  state.requestCounts[entry.service] = (state.requestCounts[entry.service] || 0) + 1;
  state.requests.push(item);
  if (state.requests.length > REQUEST_RECORD_LIMIT) state.requests.shift();
  return item;
}

function randomText(length, alphabet) {
  const bytes = crypto.randomBytes(length);
  let out = '';
  for (let i = 0; i < length; i++) out += alphabet[bytes[i] % alphabet.length];
  return out;
}

// The count of a one-shot rule: a number counts down, -1 or true never ends.
function consume(rule) {
  if (rule.count === undefined || rule.count === null) rule.count = 1;
  if (rule.count === true || rule.count < 0) return true;
  if (rule.count === 0) return false;
  rule.count -= 1;
  return true;
}

module.exports = {
  state,
  reset,
  setKnobs,
  record,
  randomText,
  consume,
  defaultKnobs,
  keepAccountsIn,
  setAccount,
  passwordMatches,
};
